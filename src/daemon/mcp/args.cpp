/*
 * Drives two things from one RecordSpec: the JSON Schema that describes a record, and the check of
 * arguments against it. The schema side builds a fragment for each field and assembles them into
 * objects and definitions. The reading side walks the same fields through read_fields, read_value
 * and read_base, which recurse for nested records and stop at the first error, returned as text.
 * Accepted values are copied unchanged; defaults appear in the schema but are not filled in, and
 * unknown top-level keys are dropped.
 */
#include "daemon/mcp/args.hpp"

#include "base/json_read.hpp"

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

namespace {

// ---- schema ----------------------------------------------------------------

json::json base_fragment(const FieldType& t) {
  switch (t.base) {
    case Base::String: return {{"type", "string"}};
    case Base::Bool: return {{"type", "boolean"}};
    case Base::Count: return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
    case Base::U64: return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
    case Base::F32: return {{"type", "number"}, {"format", "float"}};
    // The schema `true` accepts every value, null included.
    case Base::Any: return json::json(true);
    // The pointer resolves from the document's root, where schema_document puts each definition
    // under its name.
    case Base::Ref: return {{"$ref", "#/$defs/" + t.ref}};
  }
  return json::json(true);
}

// The list is wrapped before null is allowed, so null may replace the list but not an element. An
// optional list of strings goes from {"type":"string"} to an array of those, and then its type
// becomes ["array","null"].
json::json field_fragment(const FieldSpec& f) {
  json::json frag = base_fragment(f.type);
  if (f.type.list) frag = {{"type", "array"}, {"items", frag}};
  if (f.type.optional) {
    // A typed fragment gains "null" in its type and a reference is wrapped in anyOf. An optional
    // Any stays `true`, since that already accepts null.
    if (frag.is_object() && frag.contains("type") && frag["type"].is_string()) {
      frag["type"] = json::json::array({frag["type"], "null"});
    } else if (frag.is_object() && frag.contains("$ref")) {
      frag = {{"anyOf", json::json::array({frag, {{"type", "null"}}})}};
    }
  }
  auto add = [&frag](const char* k, json::json v) {
    // A boolean schema cannot carry keys; the empty object accepts the same values and can.
    if (frag.is_boolean()) frag = json::json::object();
    frag[k] = std::move(v);
  };
  if (!f.description.empty()) add("description", f.description);
  if (f.schema_default) add("default", *f.schema_default);
  return frag;
}

// Both "properties" and "required" are left out when they would be empty. Required keys keep the
// order of the fields.
json::json object_schema(const std::vector<FieldSpec>& fields) {
  json::json doc = {{"type", "object"}};
  json::json props = json::json::object();
  json::json required = json::json::array();
  for (const auto& f : fields) {
    props[f.key] = field_fragment(f);
    if (f.required) required.push_back(f.key);
  }
  if (!fields.empty()) doc["properties"] = std::move(props);
  if (!required.empty()) doc["required"] = std::move(required);
  return doc;
}

// ---- reading ---------------------------------------------------------------

json::Unexpected unexpected_of(const json::json& v) {
  json::Unexpected u;
  using K = json::Unexpected::Kind;
  // The unsigned test must come before the integer one, which is also true for unsigned numbers;
  // otherwise 5 would be reported as signed.
  if (v.is_null()) u.kind = K::Null;
  else if (v.is_boolean()) { u.kind = K::Bool; u.b = v.get<bool>(); }
  else if (v.is_number_unsigned()) { u.kind = K::Unsigned; u.u = v.get<std::uint64_t>(); }
  else if (v.is_number_integer()) { u.kind = K::Signed; u.i = v.get<std::int64_t>(); }
  else if (v.is_number_float()) { u.kind = K::Float; u.f = v.get<double>(); }
  else if (v.is_string()) { u.kind = K::Str; u.s = v.get<std::string>(); }
  else if (v.is_array()) u.kind = K::Seq;
  else u.kind = K::Map;
  return u;
}

std::string type_error(const json::json& v, std::string_view expected) {
  return json::invalid_type(unexpected_of(v), expected).text;
}

// The pointer leads into the record's own list, so it lasts no longer than that. Null means no
// such name, which read_base turns into an error.
const DefSpec* find_def(const RecordSpec& r, const std::string& name) {
  for (const auto& d : r.defs)
    if (d.name == name) return &d;
  return nullptr;
}

using ReadRes = Result<void, std::string>;

// Declared ahead because read_base calls it for nested records, and it reaches read_base again
// through read_value.
ReadRes read_fields(const RecordSpec& r, const std::vector<FieldSpec>& fields, const std::string& record_name,
                    const json::json& v, json::json& out);

ReadRes read_base(const RecordSpec& r, const FieldType& t, const json::json& v) {
  switch (t.base) {
    case Base::String:
      if (!v.is_string()) return tl::unexpected(type_error(v, "a string"));
      return {};
    case Base::Bool:
      if (!v.is_boolean()) return tl::unexpected(type_error(v, "a boolean"));
      return {};
    case Base::Count:
    case Base::U64: {
      const char* name = t.base == Base::Count ? "usize" : "u64";
      // "-0" is read as a signed integer, and is zero all the same.
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() == 0)) return {};
      // A negative integer such as -3 has the right type and a wrong value, while 3.0 is a float
      // and falls through to the type error.
      if (v.is_number_integer()) return tl::unexpected(json::invalid_value(unexpected_of(v), name).text);
      return tl::unexpected(type_error(v, name));
    }
    case Base::F32:
      // Integers pass as well, so 1 is accepted like 1.0.
      if (!v.is_number()) return tl::unexpected(type_error(v, "f32"));
      return {};
    case Base::Any: return {};
    case Base::Ref: {
      const DefSpec* d = find_def(r, t.ref);
      if (d == nullptr) return tl::unexpected(fmt::format("no definition `{}`", t.ref));
      if (d->is_enum()) {
        std::string name;
        // An object such as {"fast": 1} is refused because its value is not null. Whichever
        // accepted form was sent is what the caller receives, since the value is not rewritten.
        if (v.is_string()) {
          name = v.get<std::string>();
        } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
          name = v.begin().key();  // {"variant": null}
        } else {
          return tl::unexpected(type_error(v, "enum " + d->name));
        }
        for (const auto& variant : d->variants)
          if (variant == name) return {};
        return tl::unexpected(json::unknown_variant(name, d->variants).text);
      }
      // The nested record is checked but its filtered copy is discarded. The outer read_fields
      // copies the original value, so unknown keys inside a nested record survive.
      json::json ignored;
      return read_fields(r, d->fields, d->name, v, ignored);
    }
  }
  return {};
}

// An empty list passes. A null element fails unless the base is Any, because `optional` applies to
// the whole field.
ReadRes read_value(const RecordSpec& r, const FieldType& t, const json::json& v) {
  if (!t.list) return read_base(r, t, v);
  if (!v.is_array()) return tl::unexpected(type_error(v, "a sequence"));
  for (const auto& e : v)
    if (auto ok = read_base(r, t, e); !ok) return ok;
  return {};
}

ReadRes read_fields(const RecordSpec& r, const std::vector<FieldSpec>& fields, const std::string& record_name,
                    const json::json& v, json::json& out) {
  // After a failure this holds the fields accepted so far, so callers must look at the result
  // before using it.
  out = json::json::object();
  if (v.is_array()) {
    // A record may also be written as the array of its fields in order.
    if (v.size() != fields.size())
      return tl::unexpected(
          json::invalid_length(v.size(), fmt::format("struct {} with {} elements", record_name, fields.size())).text);
    // Optional fields need a place too. For a string, a count and an optional third field, ["a",
    // 2, null] passes and leaves the third key out, whereas ["a", 2] has already failed on its
    // length.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = fields[i];
      if (v[i].is_null() && f.type.optional) continue;
      if (auto ok = read_value(r, f.type, v[i]); !ok) return ok;
      out[f.key] = v[i];
    }
    return {};
  }
  if (!v.is_object()) return tl::unexpected(type_error(v, "struct " + record_name));
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    // An absent field that is not required, or a null for an optional one, leaves its key out of
    // the output. A field both required and optional must be present and not null. Null for a
    // field that is not optional goes on to read_value, where just Any accepts it.
    if (it == v.end() || (it->is_null() && f.type.optional)) {
      if (it == v.end() && f.required) return tl::unexpected(json::missing_field(f.key).text);
      if (it != v.end() && f.required) return tl::unexpected(type_error(*it, "a value"));
      continue;
    }
    if (auto ok = read_value(r, f.type, *it); !ok) return ok;
    out[f.key] = *it;
  }
  return {};
}

}  // namespace

json::json schema_document(const RecordSpec& record) {
  json::json doc = object_schema(record.fields);
  if (record.description) doc["description"] = *record.description;
  doc["title"] = record.name;
  doc["$schema"] = kSchemaDialect;
  if (!record.defs.empty()) {
    json::json defs = json::json::object();
    for (const auto& d : record.defs) {
      json::json def;
      // The schema offers an enum as a plain string; the single-key object that read_base also
      // takes is not advertised.
      if (d.is_enum()) {
        def = {{"type", "string"}, {"enum", d.variants}};
      } else {
        def = object_schema(d.fields);
      }
      if (!d.description.empty()) def["description"] = d.description;
      defs[d.name] = std::move(def);
    }
    doc["$defs"] = std::move(defs);
  }
  return doc;
}

// A null pointer reads as an empty object, so a record without required fields can be called with
// no arguments.
Result<json::json, std::string> read_arguments(const RecordSpec& record, const json::json* arguments) {
  static const json::json empty = json::json::object();
  const json::json& v = arguments ? *arguments : empty;
  json::json out;
  // Checked here because read_fields would also accept an array, a form meant to pass for nested
  // records but not for the arguments themselves.
  if (!v.is_object()) return tl::unexpected(type_error(v, "struct " + record.name));
  if (auto ok = read_fields(record, record.fields, record.name, v, out); !ok) return tl::unexpected(ok.error());
  return out;
}

}  // namespace tamrow::daemon::mcp
