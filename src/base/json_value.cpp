/*
 * Converts between nlohmann JSON values and the Source/Visitor protocol, in both directions.
 * Parsing runs a ValueVisitor over the text source, and each nested element gets a visitor of its
 * own whose result is moved into the parent. Decoding goes the other way: the value is first
 * copied into a Node tree, and a tree source over that copy is handed to the caller's body. The
 * templates are written once over J and instantiated for ordered_json, which keeps insertion
 * order, and json, which sorts its keys.
 */
#include "base/json_value.hpp"

#include "base/json_source.hpp"

namespace tamrow::json {

namespace {

template <class J>
struct ValueVisitor final : Visitor {
  J out;
  std::string expecting() const override { return "any valid JSON value"; }
  JStatus visit_null() override {
    out = nullptr;
    return {};
  }
  JStatus visit_bool(bool v) override {
    out = v;
    return {};
  }
  JStatus visit_u64(std::uint64_t v) override {
    out = v;
    return {};
  }
  JStatus visit_i64(std::int64_t v) override {
    out = v;
    return {};
  }
  JStatus visit_f64(double v) override {
    out = v;
    return {};
  }
  JStatus visit_str(std::string_view v) override {
    out = std::string(v);
    return {};
  }
  JStatus visit_seq(SeqAccess& seq) override {
    // Set before any element arrives, so an empty input array yields [] and not the null that J
    // starts as.
    out = J::array();
    return for_each_element(seq, [this](Source& e) -> JStatus {
      ValueVisitor inner;
      if (auto r = e.any(inner); !r) return r;
      out.push_back(std::move(inner.out));
      return {};
    });
  }
  JStatus visit_map(MapAccess& map) override {
    out = J::object();
    return for_each_member(map, [this](const std::string& key, Source& v) -> JStatus {
      ValueVisitor inner;
      if (auto r = v.any(inner); !r) return r;
      // Assigning by key makes the last duplicate win. In an ordered_json the key keeps its first
      // place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      out[key] = std::move(inner.out);
      return {};
    });
  }
};

template <class J>
JResult<J> parse_as(std::string_view text) {
  ValueVisitor<J> v;
  auto r = decode_text(text, [&v](Source& s) { return s.any(v); });
  if (!r) return jfail(std::move(r.error()));
  return std::move(v.out);
}

template <class J>
detail::Node to_node(const J& v) {
  using detail::Node;
  Node n;
  switch (v.type()) {
    // Both cases leave the Node at its default type, Null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::Bool;
      n.b = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::U64;
      n.u = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.template get<std::int64_t>();
      // A value built in code from a plain int is stored as signed even when it is not negative.
      // Such numbers become U64, so I64 nodes hold negatives only: 5 gives U64 5, -5 gives I64 -5.
      if (i >= 0) {
        n.type = Node::Type::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.type = Node::Type::I64;
        n.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.type = Node::Type::F64;
      n.f = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::Str;
      n.s = v.template get<std::string>();
      break;
    // Binary data is presented as an array of byte numbers, so the bytes 01 ff read as [1, 255].
    case nlohmann::json::value_t::binary:
      n.type = Node::Type::Arr;
      for (auto b : v.get_binary()) {
        Node e;
        e.type = Node::Type::U64;
        e.u = b;
        n.items.push_back(std::move(e));
      }
      break;
    case nlohmann::json::value_t::array:
      n.type = Node::Type::Arr;
      for (const auto& e : v) n.items.push_back(to_node(e));
      break;
    case nlohmann::json::value_t::object:
      n.type = Node::Type::Obj;
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(detail::NodeMember{it.key(), to_node(it.value())});
      break;
  }
  return n;
}

template <class J>
JStatus decode_tree(const J& v, const std::function<JStatus(Source&)>& body) {
  // Declared before the source because the source refers to it and must be destroyed first.
  const detail::Node n = to_node(v);
  auto src = detail::tree_source(n, detail::TreeMode::Value);
  return body(*src);
}

template <class J>
JStatus read_into(Source& s, J& out) {
  // Reading into a local visitor leaves `out` untouched when the read fails partway.
  ValueVisitor<J> v;
  if (auto r = s.any(v); !r) return r;
  out = std::move(v.out);
  return {};
}

}  // namespace

JResult<ordered_json> parse(std::string_view text) { return parse_as<ordered_json>(text); }
JResult<json> parse_sorted(std::string_view text) { return parse_as<json>(text); }

JStatus read_value(Source& s, ordered_json& out) { return read_into(s, out); }
JStatus read_value(Source& s, json& out) { return read_into(s, out); }

JStatus decode_value(const ordered_json& v, const std::function<JStatus(Source&)>& body) {
  return decode_tree(v, body);
}
JStatus decode_value(const json& v, const std::function<JStatus(Source&)>& body) { return decode_tree(v, body); }

ordered_json object(std::initializer_list<std::pair<std::string, ordered_json>> members) {
  ordered_json out = ordered_json::object();
  // A repeated key overwrites the earlier value in place.
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

ordered_json array() { return ordered_json::array(); }

}  // namespace tamrow::json
