/*
 * Turns node payloads into JSON in two forms and builds new nodes around them. Each payload struct
 * walks its own attributes through for_each_attr, and the two visitors here receive every name and
 * value, one streaming them as text and the other filling a JSON object. The streamed text is what
 * new_core_node hashes, so its key order and its nulls are part of a node's content_hash.
 */
#include "core/node.hpp"

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"

namespace tamrow::core {

std::string_view to_string(BindingStatus status) {
  switch (status) {
    case BindingStatus::Live: return "live";
    case BindingStatus::Pending: return "pending";
    case BindingStatus::Stale: return "stale";
    case BindingStatus::Broken: return "broken";
  }
  // A value outside the enum falls through to here and reads as broken.
  return "broken";
}

namespace {

// Overload resolution on the attribute's type picks the output form. A payload attribute of a new
// type needs a matching overload both here and in AttrToJson.
struct WriteAttr {
  json::Writer& w;
  void operator()(std::string_view name, const std::string& v) const { w.key(name).string(v); }
  void operator()(std::string_view name, const OptText& v) const {
    w.key(name);
    if (v) w.string(*v);
    else w.null();
  }
  void operator()(std::string_view name, std::uint32_t v) const { w.key(name).unsigned_integer(v); }
  void operator()(std::string_view name, bool v) const { w.key(name).boolean(v); }
  void operator()(std::string_view name, const nlohmann::json& v) const {
    w.key(name);
    json::write_to(w, v);
  }
  void operator()(std::string_view name, BindingStatus v) const { w.key(name).string(to_string(v)); }
};

// nlohmann::json keeps object keys sorted by default, so this form loses the declaration order and
// is no substitute for the streamed text when hashing.
struct AttrToJson {
  nlohmann::json& out;
  void operator()(std::string_view name, const std::string& v) const { out[std::string(name)] = v; }
  void operator()(std::string_view name, const OptText& v) const {
    // Both arms are wrapped as JSON values because the conditional operator needs a common type.
    out[std::string(name)] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  }
  void operator()(std::string_view name, std::uint32_t v) const { out[std::string(name)] = v; }
  void operator()(std::string_view name, bool v) const { out[std::string(name)] = v; }
  void operator()(std::string_view name, const nlohmann::json& v) const { out[std::string(name)] = v; }
  void operator()(std::string_view name, BindingStatus v) const { out[std::string(name)] = to_string(v); }
};

}  // namespace

std::string_view payload_kind(const NodePayload& payload) {
  return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kLocalName; }, payload);
}

// Changing an attribute's name, its position or the way it is written changes the hash of every
// node of that kind. A SymPyIdentityPayload with path "a.py" and no entry gives
// {"kind":"sym_py_identity","path":"a.py","entry":null}.
std::string write_node_payload_json(const NodePayload& payload) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("kind").string(payload_kind(payload));
  std::visit([&](const auto& p) { p.for_each_attr(WriteAttr{w}); }, payload);
  w.end_object();
  return out;
}

nlohmann::json payload_attrs(const NodePayload& payload) {
  nlohmann::json out = nlohmann::json::object();
  std::visit([&](const auto& p) { p.for_each_attr(AttrToJson{out}); }, payload);
  return out;
}

std::int64_t now_unix_time(const time::Clock& clock) {
  const auto now = clock.now();
  return now.secs < 0 ? 0 : now.secs;
}

CoreNode new_core_node(std::string workspace_id, std::string created_by, NodePayload payload,
                       std::vector<std::string> tags, const time::Clock& clock) {
  // The hash has to be taken before the payload is moved into the node below. It covers the
  // payload alone, so nodes with equal payloads share a content_hash even when their tags,
  // creators or workspaces differ.
  auto hash = hash::blake3_hex(write_node_payload_json(payload));
  return CoreNode{
      .id = ids::Ulid::generate(clock).to_string(),
      .workspace_id = std::move(workspace_id),
      .created_by = std::move(created_by),
      .content_hash = std::move(hash),
      .tags = std::move(tags),
      .payload = std::move(payload),
      .created_at = now_unix_time(clock),
  };
}

}  // namespace tamrow::core
