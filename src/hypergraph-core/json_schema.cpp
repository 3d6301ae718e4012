/*
 * Compiles a JSON Schema document into a form that validates JSON instances and reports each
 * violation as text. Compilation copies the document, walks its subschemas to record base URIs,
 * anchors and regexes, then resolves the references collected on the way and refuses schemas whose
 * references loop in place. Validation recurses from the root through `check` and
 * `check_keywords`, which hand type-specific keywords to helpers for objects, arrays, strings and
 * numbers. The lookup tables are keyed by the addresses of nodes in the copied document, so that
 * copy must stay put and unchanged once compiled. A null error list turns validation into a yes/no
 * test that stops at the first violation.
 */
#include "hypergraph-core/json_schema.hpp"

#include "base/base64.hpp"

#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/json_schema_detail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

namespace tamrow::hypergraph {

using njson = nlohmann::json;
using schema_detail::SchemaRegex;

namespace {

// The base URI of a schema document without an identifier of its own.
constexpr std::string_view kDefaultBase = "json-schema:///";

// A schema that refers to itself without descending into the instance would
// otherwise recurse for ever; deeper than this is reported as a schema error.
constexpr int kMaxDepth = 256;

// Ids are stored without a trailing '#', because `detect_schema_draft` strips it before comparing.
struct DraftId {
  std::string_view id;
  SchemaDraft draft;
};
constexpr DraftId kDraftIds[] = {
    {"http://json-schema.org/draft-04/schema", SchemaDraft::Draft4},
    {"http://json-schema.org/draft-06/schema", SchemaDraft::Draft6},
    {"http://json-schema.org/draft-07/schema", SchemaDraft::Draft7},
    {"https://json-schema.org/draft/2019-09/schema", SchemaDraft::Draft201909},
    {"https://json-schema.org/draft/2020-12/schema", SchemaDraft::Draft202012},
};

// Error messages quote values in canonical form, so a string shows up with its JSON quotes.
std::string text_of(const njson& value) { return canonical_json(value); }

// Picks an ending by count: n = 1 with "y" and "ies" gives "property", while 0 or 2 gives
// "properties".
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// Boolean schemas are accepted whatever the draft, Draft 4 included.
bool is_schema(const njson& v) { return v.is_object() || v.is_boolean(); }

// Number of Unicode code points in UTF-8 text.
uint64_t code_points(const std::string& s) {
  uint64_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as 1. The
    // text is not checked for being well-formed UTF-8.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Exact comparison of two JSON numbers: -1, 0 or 1.
int compare_numbers(const njson& a, const njson& b) {
  if (!a.is_number_float() && !b.is_number_float()) {
    // `is_number_integer` is also true for unsigned values, so these are ruled out before reading
    // as int64; otherwise 18446744073709551615 would read as -1 and compare below 0.
    const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (a_neg) {
      auto x = a.get<int64_t>(), y = b.get<int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Neither side is negative here, so both fit uint64 whichever integer type they are stored as.
    auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // With a float on either side both are widened, so 1 and 1.0 compare as equal.
  const long double x = a.get<long double>(), y = b.get<long double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Tells whether `value` is a whole multiple of `divisor`. Two unsigned integers use the remainder;
// other pairs are divided and the quotient must be whole, so -6 by 3 gives -2 and passes, while
// 5.0 by 2 gives 2.5 and fails.
bool is_multiple_of(const njson& value, const njson& divisor) {
  if (!value.is_number_float() && !divisor.is_number_float()) {
    if (value.is_number_unsigned() && divisor.is_number_unsigned()) {
      auto d = divisor.get<uint64_t>();
      // The zero test must come first, as a remainder by zero is undefined; nothing is a multiple
      // of 0.
      return d != 0 && value.get<uint64_t>() % d == 0;
    }
    const long double q = value.get<long double>() / divisor.get<long double>();
    return std::isfinite(q) && q == std::floor(q);
  }
  const double q = value.get<double>() / divisor.get<double>();
  // A zero divisor yields infinity or NaN, which is refused like the integer case.
  if (!std::isfinite(q)) return false;
  return q == std::floor(q);
}

// Count keywords (maxLength, minItems, ...) are non-negative integers, but a schema may
// write them as floats such as 1e20, beyond what a 64-bit count holds; converting that
// directly is undefined, so it saturates: no string or array can be that long anyway.
uint64_t count_bound(const njson& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v.get<int64_t>());
  const double d = v.get<double>();
  // Written as a negation so that NaN ends up here too and not in the cast below.
  if (!(d > 0)) return 0;
  // The constant is 2^64, the first double that no longer fits the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// Whether a number counts as an integer. Draft 4 goes by how the number is stored, so 1.0 is not
// one; the later drafts go by value, so 1.0 is and 1.5 is not.
bool is_integral(const njson& v, SchemaDraft draft) {
  if (v.is_number_integer()) return true;
  if (draft == SchemaDraft::Draft4 || !v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d);
}

// An unknown type name matches nothing, but `check_shapes` refuses such names at compile time. A
// name added here must be added to `is_known_type` as well.
bool type_matches(const njson& v, std::string_view type, SchemaDraft draft) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return is_integral(v, draft);
  return false;
}

// Must list the same names as `type_matches`: a name found only here would compile and then reject
// every instance.
bool is_known_type(std::string_view t) {
  return t == "null" || t == "boolean" || t == "object" || t == "array" || t == "string" ||
         t == "number" || t == "integer";
}

// Which properties and items of the current instance some keyword has
// looked at; what unevaluatedProperties/unevaluatedItems leave alone.
struct Annotations {
  std::set<std::string> props;
  std::set<size_t> items;
  // Set when a keyword has covered all the remaining elements, which spares listing each index in
  // `items`.
  bool all_items = false;

  // Takes the union of both sides. Callers merge only the annotations of subschemas that passed,
  // since a failing one must not hide members from the unevaluated keywords.
  void merge(const Annotations& other) {
    props.insert(other.props.begin(), other.props.end());
    items.insert(other.items.begin(), other.items.end());
    all_items = all_items || other.all_items;
  }
};

using Errors = std::vector<std::string>;

}  // namespace

// The compiled state behind `CompiledSchema`. `walk` and `resolve_ref` fill the tables during
// `compile`; the validating methods are const and only read them. Node pointers refer into `doc`,
// so an Impl must not be copied or moved after compiling; it lives on the heap, and moving the
// owner leaves the addresses alone.
struct CompiledSchema::Impl {
  // The schema's own copy of the document; the caller's original may go away after compiling.
  njson doc;
  SchemaDraft draft = SchemaDraft::Draft7;
  // The base URI of each walked schema node. It doubles as the visited mark: a node found here is
  // not walked again.
  std::unordered_map<const njson*, std::string> base_of;
  // Roots of schema resources, keyed by URI without fragment.
  std::unordered_map<std::string, const njson*> resources;
  // Plain-name targets, keyed as the base URI, '#' and the name.
  std::unordered_map<std::string, const njson*> anchors;
  // The "$dynamicAnchor" entries once more, apart from `anchors`, so that `resolve_dynamic` does
  // not take a plain "$anchor" of the same name.
  std::unordered_map<std::string, const njson*> dynamic_anchors;
  // Maps the schema object holding the keyword to its resolved target.
  std::unordered_map<const njson*, const njson*> refs;          // "$ref"
  std::unordered_map<const njson*, const njson*> dynamic_refs;  // "$dynamicRef" / "$recursiveRef"
  // Keyed by pattern text, so a pattern used in several places is compiled once.
  std::unordered_map<std::string, std::unique_ptr<SchemaRegex>> regexes;
  // References met by `walk` and not yet resolved. They wait because the target may stand later in
  // the document, where its id or anchor is still unknown.
  std::vector<std::pair<const njson*, std::string>> pending_refs;  // holder, keyword

  // This and the next test rely on the enumerators of `SchemaDraft` being ordered from oldest to
  // newest.
  bool modern() const { return draft >= SchemaDraft::Draft201909; }
  bool ref_overrides_siblings() const { return draft <= SchemaDraft::Draft7; }

  // ---- compiling -------------------------------------------------------

  Result<void, std::string> add_regex(const std::string& pattern) {
    if (regexes.count(pattern)) return {};
    auto re = SchemaRegex::compile(pattern);
    if (!re) return tl::unexpected(fmt::format("Error compiling regex: {}", re.error()));
    regexes.emplace(pattern, std::move(*re));
    return {};
  }

  // Registers a schema node and everything below it. Only keywords that hold schemas are followed,
  // so a "$ref" inside an "enum" or "const" value stays plain data. `base` is passed by value
  // because an identifier changes it for this node and its subtree alone.
  Result<void, std::string> walk(const njson& node, std::string base) {
    if (!node.is_object()) {
      // A boolean schema has nothing to descend into, but it is given a base so that it counts as
      // visited. Values of other types are passed over.
      if (node.is_boolean()) base_of.emplace(&node, base);
      return {};
    }
    if (base_of.count(&node)) return {};
    const char* id_key = draft == SchemaDraft::Draft4 ? "id" : "$id";
    auto id_it = node.find(id_key);
    // Up to Draft 7 a "$ref" hides its siblings, so an identifier beside it must not move the base
    // the reference is resolved against.
    const bool id_ignored = ref_overrides_siblings() && node.contains("$ref");
    if (id_it != node.end() && id_it->is_string() && !id_ignored) {
      const auto& id = id_it->get_ref<const std::string&>();
      auto resolved = schema_detail::resolve_uri(base, id);
      auto [uri, fragment] = schema_detail::split_fragment(resolved);
      // An identifier such as "#item" only names a spot within the current resource: it becomes an
      // anchor below, and the base stays as it was. Any other identifier starts a new resource.
      if (!(id.size() > 0 && id[0] == '#')) {
        base = uri;
        resources[uri] = &node;
      }
      // A fragment starting with '/' is a JSON pointer, which `follow_pointer` resolves without a
      // table.
      if (!fragment.empty() && fragment[0] != '/') anchors[uri + "#" + fragment] = &node;
    }
    // Recorded after the identifier has been applied, so the node's own references resolve against
    // its own id.
    base_of.emplace(&node, base);
    if (modern()) {
      if (auto a = node.find("$anchor"); a != node.end() && a->is_string())
        anchors[base + "#" + a->get<std::string>()] = &node;
      // Entered in both tables, since an ordinary "$ref" may also name a dynamic anchor.
      if (auto a = node.find("$dynamicAnchor");
          draft == SchemaDraft::Draft202012 && a != node.end() && a->is_string()) {
        anchors[base + "#" + a->get<std::string>()] = &node;
        dynamic_anchors[base + "#" + a->get<std::string>()] = &node;
      }
    }
    if (node.contains("$ref")) pending_refs.emplace_back(&node, "$ref");
    if (draft == SchemaDraft::Draft201909 && node.contains("$recursiveRef"))
      pending_refs.emplace_back(&node, "$recursiveRef");
    if (draft == SchemaDraft::Draft202012 && node.contains("$dynamicRef"))
      pending_refs.emplace_back(&node, "$dynamicRef");

    // Must pass before the references are resolved or anything is validated: later code reads
    // these keyword values as strings or arrays without testing them again.
    if (auto r = check_shapes(node); !r) return r;

    auto walk_one = [&](const char* key) -> Result<void, std::string> {
      if (auto it = node.find(key); it != node.end()) return walk(*it, base);
      return {};
    };
    // Elements that are not schemas go unnoticed here, because `walk` ignores them.
    auto walk_array = [&](const char* key) -> Result<void, std::string> {
      if (auto it = node.find(key); it != node.end() && it->is_array())
        for (const auto& sub : *it)
          if (auto r = walk(sub, base); !r) return r;
      return {};
    };
    auto walk_map = [&](const char* key) -> Result<void, std::string> {
      if (auto it = node.find(key); it != node.end() && it->is_object())
        for (const auto& [name, sub] : it->items())
          if (auto r = walk(sub, base); !r) return r;
      return {};
    };
    // These lists do not depend on the draft. A keyword the draft does not know is walked too, so
    // a malformed schema beneath it still makes compilation fail.
    for (const char* key : {"additionalItems", "additionalProperties", "contains", "propertyNames",
                            "not", "if", "then", "else", "unevaluatedItems",
                            "unevaluatedProperties", "contentSchema"})
      if (auto r = walk_one(key); !r) return r;
    for (const char* key : {"allOf", "anyOf", "oneOf", "prefixItems"})
      if (auto r = walk_array(key); !r) return r;
    for (const char* key :
         {"properties", "patternProperties", "definitions", "$defs", "dependentSchemas"})
      if (auto r = walk_map(key); !r) return r;
    // "items" holds either one schema or an array with one schema per position.
    if (auto it = node.find("items"); it != node.end()) {
      if (it->is_array()) {
        if (auto r = walk_array("items"); !r) return r;
      } else if (auto r = walk(*it, base); !r) {
        return r;
      }
    }
    // A "dependencies" member may also be an array of property names, which is no schema and is
    // skipped.
    if (auto it = node.find("dependencies"); it != node.end() && it->is_object())
      for (const auto& [name, sub] : it->items())
        if (is_schema(sub))
          if (auto r = walk(sub, base); !r) return r;
    return {};
  }

  // Keyword values of the wrong shape make the schema unusable. The error
  // names the keyword and where it stands, so that its author can fix it.
  Result<void, std::string> check_shapes(const njson& node) {
    auto bad = [&](const char* key, std::string_view should) {
      return tl::unexpected(fmt::format("Schema error: keyword \"{}\" at \"{}\" must be {}", key,
                                        keyword_pointer(node, key), should));
    };
    // `check_keywords` reads the type names as strings unchecked, so every entry is verified here.
    if (auto it = node.find("type"); it != node.end()) {
      constexpr std::string_view kTypes = "a type name or an array of type names";
      if (it->is_string()) {
        if (!is_known_type(it->get_ref<const std::string&>())) return bad("type", kTypes);
      } else if (it->is_array()) {
        for (const auto& t : *it)
          if (!t.is_string() || !is_known_type(t.get_ref<const std::string&>())) return bad("type", kTypes);
      } else {
        return bad("type", kTypes);
      }
    }
    for (const char* key : {"minLength", "maxLength", "minItems", "maxItems", "minProperties",
                            "maxProperties", "minContains", "maxContains"}) {
      // Passing Draft7 lets a whole float such as 3.0 through under every draft, Draft 4 included.
      // The integral test also shields the conversion to double, which would throw on a string.
      if (auto it = node.find(key);
          it != node.end() && (!is_integral(*it, SchemaDraft::Draft7) || it->get<double>() < 0))
        return bad(key, "a non-negative integer");
    }
    for (const char* key : {"minimum", "maximum", "multipleOf"})
      if (auto it = node.find(key); it != node.end() && !it->is_number()) return bad(key, "a number");
    // Only the outer shape is checked; entries that are not strings are skipped when validating.
    if (auto it = node.find("required"); it != node.end() && !it->is_array()) return bad("required", "an array");
    if (auto it = node.find("enum"); it != node.end() && !it->is_array()) return bad("enum", "an array");
    for (const char* key : {"allOf", "anyOf", "oneOf"})
      if (auto it = node.find(key); it != node.end() && (!it->is_array() || it->empty()))
        return bad(key, "a non-empty array");
    // Compiling the pattern now reports a bad one with its place in the schema, and guarantees
    // `matches_pattern` an entry to look up.
    if (auto it = node.find("pattern"); it != node.end()) {
      if (!it->is_string()) return bad("pattern", "a string");
      if (auto r = add_regex(it->get<std::string>()); !r)
        return tl::unexpected(fmt::format("{} (keyword \"pattern\" at \"{}\")", r.error(), keyword_pointer(node, "pattern")));
    }
    if (auto it = node.find("patternProperties"); it != node.end()) {
      if (!it->is_object()) return bad("patternProperties", "an object");
      for (const auto& [pattern, sub] : it->items())
        if (auto r = add_regex(pattern); !r)
          return tl::unexpected(fmt::format("{} (keyword \"patternProperties\" at \"{}\")", r.error(),
                                            keyword_pointer(node, "patternProperties")));
    }
    // `compile` reads these through `get_ref`, which throws for a value that is not a string.
    for (const char* key : {"$ref", "$dynamicRef", "$recursiveRef"})
      if (auto it = node.find(key); it != node.end() && !it->is_string()) return bad(key, "a string");
    return {};
  }

  // The JSON pointer of `key` in `holder`, a node of the document.
  std::string keyword_pointer(const njson& holder, std::string_view key) const {
    // Finds the holder by searching the whole document, so nothing has to track paths during the
    // walk. For "type" in the schema of property "a" the result is "/properties/a/type".
    std::string path;
    if (!pointer_to(doc, &holder, path)) path = "?";
    return path + "/" + pointer_token(key);
  }

  // Escapes one pointer token as JSON Pointer asks: "a/b" becomes "a~1b" and "m~n" becomes "m~0n".
  static std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  // Appends the pointer from `node` to `target` to `path`; false when
  // `target` is not inside `node`. Only asked when a schema is refused.
  static bool pointer_to(const njson& node, const njson* target, std::string& path) {
    // Compares addresses, not values, because equal subschemas may occur in several places.
    if (&node == target) return true;
    const std::size_t at = path.size();
    if (node.is_object()) {
      for (const auto& [name, sub] : node.items()) {
        path += "/" + pointer_token(name);
        if (pointer_to(sub, target, path)) return true;
        // Drops the token of the branch that led nowhere before the next one is tried.
        path.resize(at);
      }
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) {
        path += "/" + std::to_string(i);
        if (pointer_to(node[i], target, path)) return true;
        path.resize(at);
      }
    }
    return false;
  }

  // The node a JSON pointer names inside `root`, or null.
  static const njson* follow_pointer(const njson* root, const std::string& pointer) {
    // The empty pointer names the root itself. Otherwise the loop takes one token per round:
    // "/properties/a~1b" steps into "properties" and then into the member "a/b".
    if (pointer.empty()) return root;
    if (pointer[0] != '/') return nullptr;
    const njson* cur = root;
    size_t pos = 1;
    while (true) {
      size_t next = pointer.find('/', pos);
      std::string token = pointer.substr(pos, next == std::string::npos ? std::string::npos
                                                                         : next - pos);
      std::string unescaped;
      for (size_t i = 0; i < token.size(); ++i) {
        // Both escapes are undone in a single pass. "~01" gives "~1"; replacing "~0" first and
        // "~1" afterwards would wrongly give "/".
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          unescaped.push_back(token[i]);
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(unescaped);
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else if (cur->is_array()) {
        // Array tokens must be digits only: `std::stoul` throws on text without a number and would
        // accept a sign.
        if (unescaped.empty() || unescaped.find_first_not_of("0123456789") != std::string::npos)
          return nullptr;
        size_t idx = std::stoul(unescaped);
        if (idx >= cur->size()) return nullptr;
        cur = &(*cur)[idx];
      } else {
        // The pointer goes on, but a scalar has nothing to step into.
        return nullptr;
      }
      if (next == std::string::npos) return cur;
      pos = next + 1;
    }
  }

  // Finds the schema node that `ref` names, as seen from `holder`. The reference is made absolute
  // with the holder's base, its URI picks the resource, and the fragment picks the node within:
  // "#/definitions/x" is followed as a pointer, "#x" is looked up as an anchor.
  Result<const njson*, std::string> resolve_ref(const njson& holder, const std::string& key, const std::string& ref) {
    auto where = [&] { return fmt::format(" (keyword \"{}\" at \"{}\")", key, keyword_pointer(holder, key)); };
    // The entry exists for every holder, because `walk` records the base before it queues the
    // reference.
    const std::string& base = base_of.at(&holder);
    auto full = schema_detail::resolve_uri(base, ref);
    auto [uri, fragment] = schema_detail::split_fragment(full);
    auto res = resources.find(uri);
    if (res == resources.end()) {
      // Only the document itself is ever consulted: another document would
      // have to be fetched, which a kind schema must never cause.
      return tl::unexpected(fmt::format(
          "failed to resolve {}: only references within the schema document are supported{}", uri, where()));
    }
    const njson* target = nullptr;
    std::string target_base = uri;
    if (fragment.empty() || fragment[0] == '/') {
      target = follow_pointer(res->second, fragment);
    } else if (auto a = anchors.find(uri + "#" + fragment); a != anchors.end()) {
      target = a->second;
    }
    if (target == nullptr || !is_schema(*target))
      return tl::unexpected(fmt::format("Invalid reference: {}{}", ref, where()));
    // A pointer may lead to a place that `walk` does not reach by itself, such as a schema under
    // an unknown keyword. It is walked now, which may queue further references; `compile` goes on
    // until the queue is empty.
    if (!base_of.count(target)) {
      if (auto r = walk(*target, target_base); !r) return tl::unexpected(r.error());
    }
    return target;
  }

  // Walks the document, resolves references until none are pending, and then looks for loops. The
  // first error ends the work, and the half-filled Impl is then of no use.
  Result<void, std::string> compile() {
    std::string root_base(kDefaultBase);
    // Registered before the walk so that "#/..." resolves in a document without an identifier. If
    // the root has its own id, `walk` adds that URI as a second entry.
    resources[root_base] = &doc;
    if (auto r = walk(doc, root_base); !r) return r;
    while (!pending_refs.empty()) {
      // Copies the pair before popping it; `resolve_ref` may append to the vector, and a reference
      // into it could dangle.
      auto [holder, key] = pending_refs.back();
      pending_refs.pop_back();
      const auto& ref = (*holder)[key].get_ref<const std::string&>();
      auto target = resolve_ref(*holder, key, ref);
      if (!target) return tl::unexpected(target.error());
      (key == "$ref" ? refs : dynamic_refs)[holder] = *target;
    }
    // Has to come last, since the loop search reads the finished `refs` and `dynamic_refs`.
    return check_reference_loops();
  }

  // A step of the validator from one schema to another at the same place in
  // the instance: a reference or an in-place applicator.
  struct InPlace {
    const njson* from;
    const char* key;
    const njson* to;
  };

  // Lists where `check_keywords` may go from `node` while staying on the same instance value.
  // "properties", "items" and their like are left out because they descend into the instance,
  // which is finite. A new in-place keyword in `check_keywords` must be added here too, or its
  // loops go undetected.
  std::vector<InPlace> in_place_steps(const njson& node) const {
    std::vector<InPlace> out;
    if (!node.is_object()) return out;
    if (auto r = refs.find(&node); r != refs.end()) {
      out.push_back({&node, "$ref", r->second});
      if (ref_overrides_siblings()) return out;  // the siblings are never looked at
    }
    // Only the statically resolved target is known here. `resolve_dynamic` may choose another one
    // while validating, and for that the depth limit in `check` remains.
    if (auto r = dynamic_refs.find(&node); r != dynamic_refs.end())
      out.push_back({&node, node.contains("$dynamicRef") ? "$dynamicRef" : "$recursiveRef", r->second});
    for (const char* key : {"allOf", "anyOf", "oneOf"})
      if (auto it = node.find(key); it != node.end() && it->is_array())
        for (const auto& sub : *it)
          if (is_schema(sub)) out.push_back({&node, key, &sub});
    for (const char* key : {"not", "if", "then", "else"})
      if (auto it = node.find(key); it != node.end() && is_schema(*it)) out.push_back({&node, key, &*it});
    for (const char* key : {"dependentSchemas", "dependencies"})
      if (auto it = node.find(key); it != node.end() && it->is_object())
        for (const auto& [name, sub] : it->items())
          if (is_schema(sub)) out.push_back({&node, key, &sub});
    return out;
  }

  // References that lead back to a schema already being applied, without
  // the validator moving into the instance, would make every validation
  // recurse until it gives up: such a schema is refused, naming the
  // reference that closes the loop.
  Result<void, std::string> check_reference_loops() const {
    // Open marks a node on the current search path, Done one whose steps have all been followed
    // without finding a loop.
    enum class Mark : std::uint8_t { Open, Done };
    // One level of the depth-first search. `next` is advanced as a step is taken, so `steps[next -
    // 1]` is the step that leads to the frame above.
    struct Frame {
      const njson* node;
      std::vector<InPlace> steps;
      std::size_t next = 0;
    };
    std::unordered_map<const njson*, Mark> marks;
    std::vector<const njson*> starts = {&doc};
    // The root alone is not enough: a schema reached only through "properties" or "items" may have
    // a loop of its own.
    for (const auto& [node, base] : base_of) starts.push_back(node);
    for (const njson* start : starts) {
      if (marks.count(start)) continue;
      std::vector<Frame> stack;
      marks[start] = Mark::Open;
      stack.push_back({start, in_place_steps(*start)});
      // An explicit stack replaces recursion, so a long chain of references does not use up the
      // call stack.
      while (!stack.empty()) {
        if (stack.back().next == stack.back().steps.size()) {
          marks[stack.back().node] = Mark::Done;
          stack.pop_back();
          continue;
        }
        const InPlace step = stack.back().steps[stack.back().next++];
        auto mark = marks.find(step.to);
        if (mark == marks.end()) {
          marks[step.to] = Mark::Open;
          stack.push_back({step.to, in_place_steps(*step.to)});
          continue;
        }
        // Reaching a finished node again is no loop; two references may share one target.
        if (mark->second == Mark::Done) continue;
        // The loop runs from the frame of `step.to` to the top and back: the
        // reference named is the first on it (one always is: without one
        // the schema is a tree).
        std::vector<InPlace> loop;
        bool on_loop = false;
        for (const auto& f : stack) {
          on_loop = on_loop || f.node == step.to;
          // With frames A, B, C and a step from C back to B, this collects B to C; the closing
          // step C to B is added after the loop. A only leads to the loop and is left out.
          if (on_loop && &f != &stack.back()) loop.push_back(f.steps[f.next - 1]);
        }
        loop.push_back(step);
        const InPlace* named = &loop.back();
        for (const auto& s : loop) {
          if (s.key[0] == '$') {  // "$ref", "$dynamicRef", "$recursiveRef"
            named = &s;
            break;
          }
        }
        return tl::unexpected(fmt::format(
            "Schema error: keyword \"{}\" at \"{}\" leads back to a schema it is applied from, without moving into "
            "the instance, so validation would never end",
            named->key, keyword_pointer(*named->from, named->key)));
      }
    }
    return {};
  }

  // ---- validating ------------------------------------------------------

  struct Ctx {
    // Read by `resolve_dynamic`, which searches from the front for the outermost match.
    std::vector<std::string> scope;  // resource URIs entered, outermost first
    int depth = 0;
  };

  // Checks `inst` against `schema`. With `out` set every violation is
  // appended; without, the walk stops at the first one. Annotations of a
  // schema that fails are worthless to the caller and are left half-filled.
  bool check(const njson& schema, const njson& inst, Ctx& ctx, Annotations& ann, Errors* out) const {
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return true;
      if (out) out->push_back(fmt::format("False schema does not allow {}", text_of(inst)));
      return false;
    }
    if (!schema.is_object()) return true;
    // Counts nested schema applications, including those that descend into the instance, so a very
    // deeply nested instance can reach the limit as well.
    if (ctx.depth >= kMaxDepth) {
      if (out) out->push_back("Schema error");
      return false;
    }
    auto base_it = base_of.find(&schema);
    // A resource is entered only when the base differs from the innermost one, so steps within one
    // resource do not lengthen the scope. It is pushed before the keywords run, because a dynamic
    // reference among them must see the current resource.
    const bool pushed = base_it != base_of.end() &&
                        (ctx.scope.empty() || ctx.scope.back() != base_it->second);
    if (pushed) ctx.scope.push_back(base_it->second);
    ++ctx.depth;
    bool ok = check_keywords(schema, inst, ctx, ann, out);
    --ctx.depth;
    if (pushed) ctx.scope.pop_back();
    return ok;
  }

  // Tests a schema whose failure is not itself an error, as "not", "if", "anyOf", "oneOf" and
  // "contains" need. No error texts are gathered, so the check ends at the first violation, and
  // `ann` gains something only if the schema passed.
  bool valid_alone(const njson& schema, const njson& inst, Ctx& ctx, Annotations* ann = nullptr) const {
    Annotations local;
    bool ok = check(schema, inst, ctx, local, nullptr);
    if (ok && ann) ann->merge(local);
    return ok;
  }

  // Chooses the target of a dynamic reference from the resources entered so far, and falls back to
  // the target found at compile time. A generic tree schema can thus recurse into the schema that
  // extends it.
  const njson* resolve_dynamic(const njson& holder, const Ctx& ctx) const {
    const njson* resolved = dynamic_refs.at(&holder);
    auto anchored_recursive = [](const njson* s) {
      if (!s->is_object()) return false;
      auto it = s->find("$recursiveAnchor");
      return it != s->end() && it->is_boolean() && it->get<bool>();
    };
    if (draft == SchemaDraft::Draft201909) {
      // "$recursiveRef" acts like a plain "$ref" unless its target has "$recursiveAnchor": true.
      // If it does, the outermost resource in scope whose root has it too is taken.
      if (!anchored_recursive(resolved)) return resolved;
      for (const auto& uri : ctx.scope) {
        auto res = resources.find(uri);
        if (res != resources.end() && anchored_recursive(res->second)) return res->second;
      }
      return resolved;
    }
    // "$dynamicRef": when the statically resolved target carries a dynamic
    // anchor of the fragment's name, the outermost resource in scope with the
    // same dynamic anchor wins.
    const auto& ref = holder["$dynamicRef"].get_ref<const std::string&>();
    auto hash = ref.find('#');
    if (hash == std::string::npos) return resolved;
    std::string name = ref.substr(hash + 1);
    // Without a plain name, as in "#" or "#/$defs/x", the reference behaves like an ordinary
    // "$ref".
    if (name.empty() || name[0] == '/') return resolved;
    auto da = resolved->is_object() ? resolved->find("$dynamicAnchor") : resolved->end();
    if (!resolved->is_object() || da == resolved->end() || *da != name) return resolved;
    for (const auto& uri : ctx.scope) {
      auto it = dynamic_anchors.find(uri + "#" + name);
      if (it != dynamic_anchors.end()) return it->second;
    }
    return resolved;
  }

  // Applies one schema object to `inst`: references first, then the other keywords, and the
  // unevaluated ones last, since they depend on the annotations gathered before. Returns whether
  // everything passed; with `out` set it carries on after a failure to collect the rest.
  bool check_keywords(const njson& s, const njson& inst, Ctx& ctx, Annotations& ann, Errors* out) const {
    bool ok = true;
    auto fail = [&](std::string text) {
      ok = false;
      if (out) out->push_back(std::move(text));
    };
    // True once the answer is settled and nobody collects errors. Each early return depends on
    // this test, so a run with `out` set is not cut short.
    auto stop = [&] { return !ok && !out; };

    if (auto it = s.find("$ref"); it != s.end()) {
      Annotations sub;
      if (!check(*refs.at(&s), inst, ctx, sub, out)) ok = false;
      else ann.merge(sub);
      // Up to Draft 7 nothing beside "$ref" counts, so the result is final here.
      if (ref_overrides_siblings() || stop()) return ok;
    }
    if (dynamic_refs.count(&s)) {
      Annotations sub;
      if (!check(*resolve_dynamic(s, ctx), inst, ctx, sub, out)) ok = false;
      else ann.merge(sub);
      if (stop()) return ok;
    }

    // nlohmann::json keeps object keys sorted, so errors come in alphabetical order of keyword and
    // not in the order the schema was written. A keyword that depends on a sibling must look it up
    // in `s` and not rely on its having run.
    for (const auto& [key, value] : s.items()) {
      if (stop()) return ok;
      if (key == "type") {
        if (value.is_string()) {
          if (!type_matches(inst, value.get_ref<const std::string&>(), draft))
            fail(fmt::format("{} is not of type \"{}\"", text_of(inst), value.get<std::string>()));
        } else if (value.is_array()) {
          bool any = false;
          std::string names;
          for (const auto& t : value) {
            if (type_matches(inst, t.get_ref<const std::string&>(), draft)) any = true;
            if (!names.empty()) names += ", ";
            names += text_of(t);
          }
          if (!any) {
            // A list of one type reads like a plain type. For ["string","null"] and the instance 1
            // the text is: 1 is not of types "string", "null".
            if (value.size() == 1)
              fail(fmt::format("{} is not of type \"{}\"", text_of(inst), value[0].get<std::string>()));
            else
              fail(fmt::format("{} is not of types {}", text_of(inst), names));
          }
        }
      } else if (key == "enum") {
        bool found = false;
        // The library's equality compares numbers by value, so 1 matches an option written 1.0.
        for (const auto& option : value) found = found || option == inst;
        if (!found) fail(fmt::format("{} is not one of {}", text_of(inst), text_of(value)));
      } else if (key == "const" && draft >= SchemaDraft::Draft6) {
        if (!(value == inst)) fail(fmt::format("{} was expected", text_of(value)));
      } else if (key == "not") {
        if (valid_alone(value, inst, ctx))
          fail(fmt::format("{} is not allowed for {}", text_of(value), text_of(inst)));
      } else if (key == "allOf") {
        // The subschemas add their own errors to `out`; "allOf" has no message of its own.
        for (const auto& sub : value) {
          Annotations a;
          if (check(sub, inst, ctx, a, out)) ann.merge(a);
          else ok = false;
          if (stop()) return ok;
        }
      } else if (key == "anyOf") {
        bool any = false;
        for (const auto& sub : value) {
          // The errors of the alternatives are dropped; if none passes, one message stands for
          // them all.
          if (valid_alone(sub, inst, ctx, &ann)) {
            any = true;
            if (!modern()) break;  // only later drafts need every match's annotations
          }
        }
        if (!any)
          fail(fmt::format("{} is not valid under any of the schemas listed in the 'anyOf' keyword",
                           text_of(inst)));
      } else if (key == "oneOf") {
        int matches = 0;
        // Kept aside until the count is known, because annotations may be passed on only when
        // exactly one subschema matched.
        Annotations first;
        for (const auto& sub : value) {
          Annotations a;
          if (valid_alone(sub, inst, ctx, &a)) {
            if (++matches == 1) first = std::move(a);
          }
        }
        if (matches == 0)
          fail(fmt::format("{} is not valid under any of the schemas listed in the 'oneOf' keyword",
                           text_of(inst)));
        else if (matches > 1)
          fail(fmt::format(
              "{} is valid under more than one of the schemas listed in the 'oneOf' keyword",
              text_of(inst)));
        else
          ann.merge(first);
      } else if (key == "if" && draft >= SchemaDraft::Draft7) {
        // The outcome of "if" only picks the branch and is no violation in itself. "then" and
        // "else" are read here, so without an "if" they have no effect.
        Annotations a;
        if (valid_alone(value, inst, ctx, &a)) {
          ann.merge(a);
          if (auto then = s.find("then"); then != s.end()) {
            Annotations t;
            if (check(*then, inst, ctx, t, out)) ann.merge(t);
            else ok = false;
          }
        } else if (auto els = s.find("else"); els != s.end()) {
          Annotations e;
          if (check(*els, inst, ctx, e, out)) ann.merge(e);
          else ok = false;
        }
      } else if (inst.is_object()) {
        // From here on the type of the instance decides: a keyword for another type is ignored, so
        // "minLength" says nothing about a number.
        check_object_keyword(s, key, value, inst, ctx, ann, out, ok);
      } else if (inst.is_array()) {
        check_array_keyword(s, key, value, inst, ctx, ann, out, ok);
      } else if (inst.is_string()) {
        check_string_keyword(s, key, value, inst, out, ok);
      } else if (inst.is_number()) {
        check_number_keyword(s, key, value, inst, out, ok);
      }
    }
    if (stop()) return ok;

    // Unevaluated keywords see what every other keyword of this schema
    // object, and of the subschemas that passed, has looked at.
    if (modern() && inst.is_object()) {
      if (auto it = s.find("unevaluatedProperties"); it != s.end()) {
        std::vector<std::string> unexpected;
        for (const auto& [name, member] : inst.items()) {
          if (ann.props.count(name)) continue;
          // With `false`, the names are gathered into one message instead of one error per member.
          if (it->is_boolean() && !it->get<bool>()) {
            unexpected.push_back(name);
            continue;
          }
          Annotations a;
          if (!check(*it, member, ctx, a, out)) {
            ok = false;
            if (stop()) return ok;
          }
        }
        if (!unexpected.empty()) {
          ok = false;
          if (out) out->push_back(fmt::format("Unevaluated properties are not allowed ({})",
                                              quoted_names(unexpected)));
        }
        // Every member now counts as looked at, so an enclosing schema's own
        // "unevaluatedProperties" does not object to it again.
        for (const auto& [name, member] : inst.items()) ann.props.insert(name);
      }
    }
    if (modern() && inst.is_array()) {
      if (auto it = s.find("unevaluatedItems"); it != s.end()) {
        for (size_t i = 0; i < inst.size(); ++i) {
          if (ann.all_items || ann.items.count(i)) continue;
          Annotations a;
          if (!check(*it, inst[i], ctx, a, out)) {
            ok = false;
            if (stop()) return ok;
          }
        }
        // As with properties, an enclosing "unevaluatedItems" has nothing left to judge.
        ann.all_items = true;
      }
    }
    return ok;
  }

  // Builds the end of a message: "'a' was unexpected" for one name, "'a', 'b' were unexpected" for
  // two. Callers pass at least one name.
  static std::string quoted_names(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) {
      if (!list.empty()) list += ", ";
      list += "'" + n + "'";
    }
    return fmt::format("{} {} unexpected", list, names.size() == 1 ? "was" : "were");
  }

  // Returns false both for text that does not match and for a search that failed. Only the failure
  // fills `error`, so a caller tells the two apart by whether its string is still empty. The
  // pattern must have been registered by `add_regex`, since `at` throws otherwise.
  bool matches_pattern(const std::string& pattern, const std::string& text, std::string* error) const {
    auto r = regexes.at(pattern)->search(text);
    if (!r) {
      if (error) *error = r.error();
      return false;
    }
    return *r;
  }

  // Handles the keywords that concern objects. `ok` is the caller's own flag: it is set to false
  // on a violation and never back to true.
  void check_object_keyword(const njson& s, const std::string& key, const njson& value,
                            const njson& inst, Ctx& ctx, Annotations& ann, Errors* out,
                            bool& ok) const {
    auto fail = [&](std::string text) {
      ok = false;
      if (out) out->push_back(std::move(text));
    };
    // The annotations of a member are discarded: they describe the member's own properties, not
    // those of `inst`.
    auto sub = [&](const njson& schema, const njson& member) {
      Annotations a;
      if (!check(schema, member, ctx, a, out)) ok = false;
    };
    if (key == "required" && value.is_array()) {
      for (const auto& name : value)
        if (name.is_string() && !inst.contains(name.get_ref<const std::string&>()))
          fail(fmt::format("{} is a required property", text_of(name)));
    } else if (key == "properties" && value.is_object()) {
      for (const auto& [name, schema] : value.items()) {
        auto it = inst.find(name);
        // An absent property is no violation here; demanding it is up to "required".
        if (it == inst.end()) continue;
        sub(schema, *it);
        ann.props.insert(name);
        if (!ok && !out) return;
      }
    } else if (key == "patternProperties" && value.is_object()) {
      for (const auto& [pattern, schema] : value.items()) {
        // A member is checked under each pattern its name matches, not just the first.
        for (const auto& [name, member] : inst.items()) {
          std::string err;
          if (matches_pattern(pattern, name, &err)) {
            sub(schema, member);
            ann.props.insert(name);
          } else if (!err.empty()) {
            fail(fmt::format("Error executing regex: {}", err));
          }
          if (!ok && !out) return;
        }
      }
    } else if (key == "additionalProperties") {
      // The siblings are consulted directly instead of `ann`: this keyword sorts before
      // "properties" and "patternProperties", whose annotations do not exist yet.
      const auto props = s.find("properties");
      const auto patterns = s.find("patternProperties");
      std::vector<std::string> unexpected;
      for (const auto& [name, member] : inst.items()) {
        if (props != s.end() && props->is_object() && props->contains(name)) continue;
        // A search that fails counts as no match here; its error is reported by
        // "patternProperties".
        bool matched = false;
        if (patterns != s.end() && patterns->is_object())
          for (const auto& [pattern, schema] : patterns->items())
            matched = matched || matches_pattern(pattern, name, nullptr);
        if (matched) continue;
        ann.props.insert(name);
        if (value.is_boolean() && !value.get<bool>()) {
          unexpected.push_back(name);
        } else {
          sub(value, member);
          if (!ok && !out) return;
        }
      }
      if (!unexpected.empty())
        fail(fmt::format("Additional properties are not allowed ({})", quoted_names(unexpected)));
    } else if (key == "propertyNames" && draft >= SchemaDraft::Draft6) {
      for (const auto& [name, member] : inst.items()) {
        // The name is wrapped as a JSON string so that "pattern", "maxLength" and the like can be
        // applied to it.
        sub(value, njson(name));
        if (!ok && !out) return;
      }
    } else if ((key == "dependencies" && !modern()) ||
               (modern() && (key == "dependentRequired" || key == "dependentSchemas"))) {
      if (!value.is_object()) return;
      for (const auto& [name, dep] : value.items()) {
        if (!inst.contains(name)) continue;
        // An array lists properties that must be present along with `name`. A schema is applied to
        // the whole object instead, which is why its annotations are merged when it passes.
        if (dep.is_array()) {
          for (const auto& needed : dep)
            if (needed.is_string() && !inst.contains(needed.get_ref<const std::string&>()))
              fail(fmt::format("{} is a required property", text_of(needed)));
        } else if (is_schema(dep)) {
          Annotations a;
          if (check(dep, inst, ctx, a, out)) ann.merge(a);
          else ok = false;
        }
        if (!ok && !out) return;
      }
    } else if (key == "minProperties" && value.is_number()) {
      const auto n = count_bound(value);
      if (inst.size() < n)
        fail(fmt::format("{} has less than {} propert{}", text_of(inst), n, plural(n, "y", "ies")));
    } else if (key == "maxProperties" && value.is_number()) {
      const auto n = count_bound(value);
      if (inst.size() > n)
        fail(fmt::format("{} has more than {} propert{}", text_of(inst), n, plural(n, "y", "ies")));
    }
  }

  // Handles the keywords that concern arrays, with the same `ok` and early-return rules as
  // `check_object_keyword`.
  void check_array_keyword(const njson& s, const std::string& key, const njson& value,
                           const njson& inst, Ctx& ctx, Annotations& ann, Errors* out,
                           bool& ok) const {
    auto fail = [&](std::string text) {
      ok = false;
      if (out) out->push_back(std::move(text));
    };
    auto sub = [&](const njson& schema, const njson& element) {
      Annotations a;
      if (!check(schema, element, ctx, a, out)) ok = false;
    };
    const bool d2020 = draft == SchemaDraft::Draft202012;
    if (key == "items") {
      // The array form pairs schemas and elements by position. Elements beyond the list are left
      // to "additionalItems", and a shorter instance is fine.
      if (value.is_array() && !d2020) {
        for (size_t i = 0; i < inst.size() && i < value.size(); ++i) {
          sub(value[i], inst[i]);
          ann.items.insert(i);
          if (!ok && !out) return;
        }
      } else if (is_schema(value)) {
        // In Draft 2020-12 "items" starts where "prefixItems" ends: with two prefix schemas the
        // first element checked is at index 2.
        size_t start = 0;
        if (d2020)
          if (auto p = s.find("prefixItems"); p != s.end() && p->is_array()) start = p->size();
        for (size_t i = start; i < inst.size(); ++i) {
          sub(value, inst[i]);
          if (!ok && !out) return;
        }
        ann.all_items = true;
      }
    } else if (key == "prefixItems" && d2020 && value.is_array()) {
      for (size_t i = 0; i < inst.size() && i < value.size(); ++i) {
        sub(value[i], inst[i]);
        ann.items.insert(i);
        if (!ok && !out) return;
      }
    } else if (key == "additionalItems" && !d2020) {
      auto items = s.find("items");
      // Has a meaning only beside the array form of "items"; a single schema there already covers
      // every element.
      if (items == s.end() || !items->is_array()) return;
      if (value.is_boolean() && !value.get<bool>()) {
        if (inst.size() > items->size()) {
          std::string list;
          // With two schemas in "items" and the instance [1,2,3,4], the list reads "3, 4" and the
          // verb is "were".
          for (size_t i = items->size(); i < inst.size(); ++i) {
            if (!list.empty()) list += ", ";
            list += text_of(inst[i]);
          }
          fail(fmt::format("Additional items are not allowed ({} {} unexpected)", list,
                           inst.size() - items->size() == 1 ? "was" : "were"));
        }
      } else {
        for (size_t i = items->size(); i < inst.size(); ++i) {
          sub(value, inst[i]);
          if (!ok && !out) return;
        }
      }
      ann.all_items = true;
    } else if (key == "contains" && draft >= SchemaDraft::Draft6) {
      uint64_t count = 0;
      for (size_t i = 0; i < inst.size(); ++i) {
        if (valid_alone(value, inst[i], ctx)) {
          ++count;
          ann.items.insert(i);
        }
      }
      // One match is enough by default. "minContains" of 0 lets an array without any match pass.
      // Both limits are read only here, so without "contains" they do nothing.
      uint64_t min = 1;
      if (modern())
        if (auto m = s.find("minContains"); m != s.end() && m->is_number()) min = count_bound(*m);
      bool too_many = false;
      if (modern())
        if (auto m = s.find("maxContains"); m != s.end() && m->is_number())
          too_many = count > count_bound(*m);
      if (count < min || too_many)
        fail(fmt::format("None of {} are valid under the given schema", text_of(inst)));
    } else if (key == "minItems" && value.is_number()) {
      const auto n = count_bound(value);
      if (inst.size() < n)
        fail(fmt::format("{} has less than {} item{}", text_of(inst), n, plural(n, "", "s")));
    } else if (key == "maxItems" && value.is_number()) {
      const auto n = count_bound(value);
      if (inst.size() > n)
        fail(fmt::format("{} has more than {} item{}", text_of(inst), n, plural(n, "", "s")));
    } else if (key == "uniqueItems" && value.is_boolean() && value.get<bool>()) {
      // Compares every pair, so the cost grows with the square of the length: 1000 distinct
      // elements take 499500 comparisons. The first equal pair ends the search, giving one error
      // per array.
      for (size_t i = 0; i < inst.size(); ++i)
        for (size_t j = i + 1; j < inst.size(); ++j)
          if (inst[i] == inst[j]) {
            fail(fmt::format("{} has non-unique elements", text_of(inst)));
            return;
          }
    }
  }

  // Handles the keywords that concern strings. None of them leads to a subschema, so neither a
  // context nor annotations are needed.
  void check_string_keyword(const njson& s, const std::string& key, const njson& value,
                            const njson& inst, Errors* out, bool& ok) const {
    auto fail = [&](std::string text) {
      ok = false;
      if (out) out->push_back(std::move(text));
    };
    const auto& str = inst.get_ref<const std::string&>();
    if (key == "minLength" && value.is_number()) {
      const auto n = count_bound(value);
      // Length is counted in code points, not bytes: "é" satisfies a "maxLength" of 1.
      if (code_points(str) < n)
        fail(fmt::format("{} is shorter than {} character{}", text_of(inst), n, plural(n, "", "s")));
    } else if (key == "maxLength" && value.is_number()) {
      const auto n = count_bound(value);
      if (code_points(str) > n)
        fail(fmt::format("{} is longer than {} character{}", text_of(inst), n, plural(n, "", "s")));
    } else if (key == "pattern" && value.is_string()) {
      std::string err;
      if (!matches_pattern(value.get<std::string>(), str, &err)) {
        // Text in `err` means the search itself failed, which is reported differently from a plain
        // mismatch.
        if (!err.empty()) fail(fmt::format("Error executing regex: {}", err));
        else fail(fmt::format("{} does not match \"{}\"", text_of(inst), value.get<std::string>()));
      }
    } else if (key == "format" && value.is_string()) {
      // "format" is enforced and not merely noted: a negative answer from `check_format` is a
      // violation.
      if (!schema_detail::check_format(value.get<std::string>(), str, draft))
        fail(fmt::format("{} is not a \"{}\"", text_of(inst), value.get<std::string>()));
    } else if (key == "contentEncoding" && draft == SchemaDraft::Draft7 && value == "base64") {
      if (!base64::decode(str))
        fail(fmt::format("{} is not compliant with \"{}\" content encoding", text_of(inst), "base64"));
    } else if (key == "contentMediaType" && draft == SchemaDraft::Draft7 &&
               value == "application/json") {
      // The text to parse is the string itself, or its decoded bytes when "contentEncoding" is
      // "base64".
      std::optional<std::string> decoded = str;
      if (auto enc = s.find("contentEncoding"); enc != s.end() && *enc == "base64") {
        auto bytes = base64::decode(str);
        decoded = bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
      }
      // Undecodable content is already reported by contentEncoding.
      if (decoded && !njson::accept(*decoded))
        fail(fmt::format("{} is not compliant with \"{}\" media type", text_of(inst),
                         "application/json"));
    }
  }

  void check_number_keyword(const njson& s, const std::string& key, const njson& value,
                            const njson& inst, Errors* out, bool& ok) const {
    auto fail = [&](std::string text) {
      ok = false;
      if (out) out->push_back(std::move(text));
    };
    // In Draft 4 the exclusive keywords are flags that sharpen "minimum" and "maximum": with
    // "minimum" 5 and "exclusiveMinimum" true, 5 itself fails. From Draft 6 on they are limits of
    // their own, handled further down.
    auto exclusive4 = [&](const char* flag) {
      auto it = s.find(flag);
      return draft == SchemaDraft::Draft4 && it != s.end() && it->is_boolean() && it->get<bool>();
    };
    // The values of the two exclusive keywords are not checked at compile time and may be
    // booleans, so their branches test for a number themselves.
    if (!value.is_number() && !(key == "exclusiveMinimum" || key == "exclusiveMaximum")) return;
    if (key == "minimum") {
      if (exclusive4("exclusiveMinimum")) {
        if (compare_numbers(inst, value) <= 0)
          fail(fmt::format("{} is less than or equal to the minimum of {}", text_of(inst), text_of(value)));
      } else if (compare_numbers(inst, value) < 0) {
        fail(fmt::format("{} is less than the minimum of {}", text_of(inst), text_of(value)));
      }
    } else if (key == "maximum") {
      if (exclusive4("exclusiveMaximum")) {
        if (compare_numbers(inst, value) >= 0)
          fail(fmt::format("{} is greater than or equal to the maximum of {}", text_of(inst), text_of(value)));
      } else if (compare_numbers(inst, value) > 0) {
        fail(fmt::format("{} is greater than the maximum of {}", text_of(inst), text_of(value)));
      }
    } else if (key == "exclusiveMinimum" && draft >= SchemaDraft::Draft6 && value.is_number()) {
      if (compare_numbers(inst, value) <= 0)
        fail(fmt::format("{} is less than or equal to the minimum of {}", text_of(inst), text_of(value)));
    } else if (key == "exclusiveMaximum" && draft >= SchemaDraft::Draft6 && value.is_number()) {
      if (compare_numbers(inst, value) >= 0)
        fail(fmt::format("{} is greater than or equal to the maximum of {}", text_of(inst), text_of(value)));
    } else if (key == "multipleOf") {
      if (!is_multiple_of(inst, value))
        fail(fmt::format("{} is not a multiple of {}", text_of(inst), text_of(value)));
    }
  }
};

// Reads the draft from "$schema". A missing, non-string or unknown identifier falls back to Draft
// 7, as does a boolean document. Trailing '#' characters are ignored, so both common spellings of
// an identifier match.
SchemaDraft detect_schema_draft(const njson& document) {
  if (!document.is_object()) return SchemaDraft::Draft7;
  auto it = document.find("$schema");
  if (it == document.end() || !it->is_string()) return SchemaDraft::Draft7;
  std::string_view id = it->get_ref<const std::string&>();
  while (!id.empty() && id.back() == '#') id.remove_suffix(1);
  for (const auto& known : kDraftIds)
    if (known.id == id) return known.draft;
  return SchemaDraft::Draft7;
}

// The constructor, moves and destructor are defined here because destroying the `unique_ptr` needs
// the complete Impl. A moved-from object holds no Impl, so it may only be assigned to or
// destroyed.
CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;
CompiledSchema::~CompiledSchema() = default;

SchemaDraft CompiledSchema::draft() const { return impl_->draft; }

// Returns all violations found; an empty list means the instance is valid. Context and annotations
// start afresh on each call.
std::vector<std::string> CompiledSchema::validate(const njson& instance) const {
  std::vector<std::string> errors;
  Impl::Ctx ctx;
  Annotations ann;
  impl_->check(impl_->doc, instance, ctx, ann, &errors);
  return errors;
}

// Gives the same verdict as an empty list from `validate`, but stops at the first violation and
// builds no messages.
bool CompiledSchema::is_valid(const njson& instance) const {
  Impl::Ctx ctx;
  Annotations ann;
  return impl_->check(impl_->doc, instance, ctx, ann, nullptr);
}

Result<CompiledSchema, std::string> compile_json_schema(const njson& document) {
  if (!is_schema(document))
    return tl::unexpected(fmt::format("Schema error: the document at \"\" must be an object or a boolean, not {}",
                                      document.type_name()));
  auto impl = std::make_unique<CompiledSchema::Impl>();
  // The copy must be in place before compiling, because the tables store addresses inside it. The
  // draft must be set as well, since `walk` reads it to choose its keywords.
  impl->doc = document;
  impl->draft = detect_schema_draft(document);
  if (auto r = impl->compile(); !r) return tl::unexpected(r.error());
  return CompiledSchema(std::move(impl));
}

}  // namespace tamrow::hypergraph
