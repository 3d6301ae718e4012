#pragma once
// Internals of the JSON layer shared by its source files: the buffered value
// tree that keeps every member (duplicates included) and the visitors that
// skip or buffer a value. Not for use outside base/json_*.cpp.

#include "base/json_read.hpp"

#include <memory>

namespace tamrow::json::detail {

struct NodeMember;

struct Node {
  enum class Type { Null, Bool, U64, I64, F64, Str, Arr, Obj };
  Type type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  // A separate record rather than a pair: a pair of a type still being
  // defined is not allowed, and clang's library checks refuse it.
  std::vector<NodeMember> members;
};

struct NodeMember {
  std::string key;
  Node value;
};

// Reads and discards any value.
struct IgnoreVisitor final : Visitor {
  std::string expecting() const override { return "any value"; }
  JStatus visit_null() override { return {}; }
  JStatus visit_bool(bool) override { return {}; }
  JStatus visit_u64(std::uint64_t) override { return {}; }
  JStatus visit_i64(std::int64_t) override { return {}; }
  JStatus visit_f64(double) override { return {}; }
  JStatus visit_str(std::string_view) override { return {}; }
  JStatus visit_seq(SeqAccess& seq) override;
  JStatus visit_map(MapAccess& map) override;
};

// Buffers any value as a Node, keeping repeated keys.
struct ContentVisitor final : Visitor {
  Node out;
  std::string expecting() const override { return "any value"; }
  JStatus visit_null() override { return {}; }
  JStatus visit_bool(bool v) override {
    out.type = Node::Type::Bool;
    out.b = v;
    return {};
  }
  JStatus visit_u64(std::uint64_t v) override {
    out.type = Node::Type::U64;
    out.u = v;
    return {};
  }
  JStatus visit_i64(std::int64_t v) override {
    out.type = Node::Type::I64;
    out.i = v;
    return {};
  }
  JStatus visit_f64(double v) override {
    out.type = Node::Type::F64;
    out.f = v;
    return {};
  }
  JStatus visit_str(std::string_view v) override {
    out.type = Node::Type::Str;
    out.s = std::string(v);
    return {};
  }
  JStatus visit_seq(SeqAccess& seq) override;
  JStatus visit_map(MapAccess& map) override;
};

// How a tree source words the structural errors that differ between a
// value parsed beforehand and a value buffered while reading text.
enum class TreeMode {
  Value,    // a parsed document: "fewer elements in array", enum "string or map"
  Content,  // buffered text: "N elements in sequence"
};

// A source over a tree; `node` must outlive it.
std::unique_ptr<Source> tree_source(const Node& node, TreeMode mode);

}  // namespace tamrow::json::detail
