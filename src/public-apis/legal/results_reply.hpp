#pragma once
// The reply shape the court-opinion and human-rights-court lookups read: an
// object whose only member of interest is `results`, a list of items. A
// missing `results` is an empty list, other members are skipped, and a
// second `results` or one of another type makes the reply unreadable.

#include "base/json_read.hpp"

#include <string>
#include <vector>

namespace tamrow::public_apis::legal {

template <class Item>
struct ResultsReply {
  std::vector<Item> results;
};

}  // namespace tamrow::public_apis::legal

namespace tamrow::json {

template <class Item>
struct Decode<public_apis::legal::ResultsReply<Item>> {
  struct V final : Visitor {
    public_apis::legal::ResultsReply<Item>& out;
    explicit V(public_apis::legal::ResultsReply<Item>& o) : out(o) {}
    std::string expecting() const override { return "struct ResponseShape"; }
    JStatus visit_map(MapAccess& map) override {
      bool seen = false;
      std::string key;
      for (;;) {
        auto more = map.next_key(key);
        if (!more) return jfail(more.error());
        if (!*more) return {};
        const bool is_results = key == "results";
        if (is_results && seen) return jfail(duplicate_field("results"));
        auto value = map.value();
        if (!value) return jfail(value.error());
        if (auto r = is_results ? decode(**value, out.results) : (*value)->skip(); !r) return r;
        seen = seen || is_results;
      }
    }
  };
  static JStatus read(Source& s, public_apis::legal::ResultsReply<Item>& out) {
    V v(out);
    return s.map(v);
  }
};

}  // namespace tamrow::json
