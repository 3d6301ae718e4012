/*
 * Turns one crate's rustdoc index into node and edge drafts for the code graph. walk_crate first
 * works out a canonical path, attributes and a derived id for each local item that gets a node,
 * and then emits the nodes with their ownership, containment, type, impl, documentation and
 * citation edges. The two passes are needed because edges name their targets by id, and a target
 * may come later in the index. The helpers append to one shared WalkState, whose emit check keeps
 * external declarations and citation nodes from being written again for each mention. Ids are
 * derived from paths and attributes, so no counter or lookup in the store is involved.
 */
#include "rust-indexer/walk.hpp"

#include "base/text.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/render.hpp"

#include <algorithm>

namespace tamrow::rust_indexer {

using hypergraph::NodeId;
using rustdoc::ItemKind;

namespace {

// An empty result means the item gets no node, and pass 1 uses it as its filter; pass 2 may
// therefore dereference the result unchecked.
std::optional<std::string_view> node_kind_of(ItemKind k) {
  switch (k) {
    case ItemKind::Module: return kind::module;
    case ItemKind::Union: return kind::union_;
    case ItemKind::Struct: return kind::struct_;
    case ItemKind::StructField: return kind::field;
    case ItemKind::Enum: return kind::enum_;
    case ItemKind::Variant: return kind::variant;
    case ItemKind::Function: return kind::fn;
    case ItemKind::Trait: return kind::trait;
    case ItemKind::TraitAlias: return kind::trait_alias;
    case ItemKind::Impl: return kind::impl;
    case ItemKind::TypeAlias: return kind::type_alias;
    case ItemKind::Constant: return kind::constant;
    case ItemKind::Static: return kind::static_;
    case ItemKind::Macro: return kind::macro;
    case ItemKind::ProcMacro: return kind::proc_macro;
    case ItemKind::AssocConst: return kind::assoc_const;
    case ItemKind::AssocType: return kind::assoc_type;
    case ItemKind::ExternCrate:
    case ItemKind::Use:
    case ItemKind::ExternType:
    case ItemKind::Primitive:
      return std::nullopt;
  }
  // The switch has no default, so compilers can warn when an enumerator is added without a case;
  // this return serves values outside the enumeration.
  return std::nullopt;
}

// Only these kinds are recorded as parents. A struct field or enum variant that crate.paths does
// not list therefore gets a path of the crate name and its own name.
bool is_container(ItemKind k) { return k == ItemKind::Module || k == ItemKind::Trait || k == ItemKind::Impl; }

// An impl keeps its children in its own record, the other containers in the item. The empty list
// is static because a reference to it is returned.
const std::vector<rustdoc::Id>& children_of(const rustdoc::Item& item) {
  static const std::vector<rustdoc::Id> none;
  if (item.kind == ItemKind::Impl) return item.impl ? item.impl->items : none;
  return item.items;
}

// An impl's own segment: "<T as Trait>" or "T", T being "_" for a type
// without a plain name (no looking through pointers here).
std::string impl_segment(const rustdoc::Impl& impl) {
  using F = rustdoc::Type::Form;
  const auto& t = impl.for_type;
  const std::string name =
      (t.form == F::ResolvedPath || t.form == F::Generic || t.form == F::Primitive) ? t.text : std::string("_");
  if (impl.trait) return "<" + name + " as " + impl.trait->path + ">";
  return name;
}

// The id is passed in and not derived here, so edges can name the node before or after its draft
// is pushed.
hypergraph::NodeDraft node_draft(const WalkState& st, const NodeId& id, std::string_view k, nlohmann::json attrs) {
  hypergraph::NodeDraft d{std::nullopt, st.workspace_id, static_kind(k), kCodeSchemaVersion,
                          std::move(attrs), {}, st.creator_id, std::nullopt};
  d.id = id;
  return d;
}

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
// A key may contain `_` and `-` but not begin with them; upper-case letters are not accepted
// anywhere.
bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Both the prefix and the attributes feed the id, so an item whose attributes change is derived
// from different input even when its path stays the same.
NodeId code_node_id(std::string_view prefix, const nlohmann::json& attrs) {
  return hypergraph::derive_node_id(prefix, hypergraph::canonical_json(attrs));
}

// Each `::` becomes one underscore, so `std::fmt::Display` gives the prefix `std_fmt_Display`. The
// untouched path goes into the attributes, which keeps `a::b` and `a_b` distinct inputs although
// their prefixes are equal.
NodeId trait_node_id(std::string_view trait_path) {
  std::string key;
  for (std::size_t i = 0; i < trait_path.size(); ++i) {
    if (trait_path.compare(i, 2, "::") == 0) {
      key += '_';
      // Skips the second colon of the pair; the loop's own increment steps past the first.
      ++i;
    } else {
      key += trait_path[i];
    }
  }
  return code_node_id(key, nlohmann::json{{"trait_path", trait_path}});
}

std::string crate_ident(std::string_view crate_name) {
  std::string s(crate_name);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

ParentMap build_parent_map(const rustdoc::Crate& crate) {
  ParentMap parents;
  for (const auto& item : crate.index) {
    if (!is_container(item.kind)) continue;
    // If two containers list the same child, the one later in the index wins.
    for (rustdoc::Id child : children_of(item)) parents[child] = item.id;
  }
  return parents;
}

std::optional<std::string> item_canonical_path(const rustdoc::Crate& crate, rustdoc::Id id,
                                               std::string_view crate_name) {
  // This form builds the parent map on every call; code that asks for many paths should build it
  // once and use the other overload, as walk_crate does.
  return item_canonical_path(crate, build_parent_map(crate), id, crate_name);
}

// A path recorded by rustdoc is used as it is; otherwise the containers are climbed until one has
// a recorded path or no parent. For a method `len` in an impl of `Foo` inside a module recorded as
// `my_crate::m`, the segments gather as len, Foo, m, my_crate and are reversed into
// `my_crate::m::Foo::len`.
std::optional<std::string> item_canonical_path(const rustdoc::Crate& crate, const ParentMap& parents,
                                               rustdoc::Id id, std::string_view crate_name) {
  auto join = [](const std::vector<std::string>& segs) {
    std::string out;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (i > 0) out += "::";
      out += segs[i];
    }
    return out;
  };
  if (auto p = crate.paths.find(id); p != crate.paths.end()) return join(p->second.path);
  const rustdoc::Item* current = crate.find(id);
  if (current == nullptr) return std::nullopt;

  std::vector<std::string> segments;  // innermost first
  std::set<rustdoc::Id> visited;
  while (true) {
    if (!visited.insert(current->id).second) return std::nullopt;  // containers listing each other
    if (auto p = crate.paths.find(current->id); p != crate.paths.end()) {
      // The recorded path runs outermost first, so it is appended backwards to match the
      // innermost-first list; it is complete, so the climb ends here.
      segments.insert(segments.end(), p->second.path.rbegin(), p->second.path.rend());
      break;
    }
    // An item that is neither an impl nor named adds no segment, but the climb goes on through its
    // parent.
    if (current->kind == ItemKind::Impl && current->impl)
      segments.push_back(impl_segment(*current->impl));
    else if (current->name)
      segments.push_back(*current->name);
    auto parent = parents.find(current->id);
    if (parent == parents.end()) break;
    current = crate.find(parent->second);
    if (current == nullptr) return std::nullopt;
  }
  if (segments.empty()) return std::nullopt;
  std::reverse(segments.begin(), segments.end());
  const std::string ident = crate_ident(crate_name);
  // A climb that ended without a recorded path may lack the crate name. The comparison uses the
  // underscored form, so `my-crate` is not put in front of a path already starting with
  // `my_crate`.
  if (segments.front() != ident) segments.insert(segments.begin(), ident);
  return join(segments);
}

void push_code_edge(WalkState& st, std::string_view k, const NodeId& source, const NodeId& target,
                    nlohmann::json attrs) {
  hypergraph::EdgeDraft d{std::nullopt, st.workspace_id, static_kind(k), kCodeSchemaVersion,
                          source, {target}, std::move(attrs), st.creator_id, std::nullopt};
  // The id depends on source, kind and target only; the attributes take no part, so two drafts
  // that differ just in their attributes carry the same id.
  d.id = derive_edge_id(source, k, target);
  st.out.edges.push_back(std::move(d));
}

std::string short_name(std::string_view path) {
  // Generic arguments are cut off before the last `::` is sought, otherwise a separator inside
  // them would be found: `a::Vec<b::C>` becomes `a::Vec` and then `Vec`.
  std::string_view s = path.substr(0, path.find('<'));
  if (const std::size_t sep = s.rfind("::"); sep != std::string_view::npos) s = s.substr(sep + 2);
  return std::string(text::trim(s));
}

void add_external_decl(WalkState& st, const NodeId& id, const std::string& path, std::string_view category) {
  // A refused id skips only the node; callers push their edge regardless, so every mention stays
  // linked to the one declaration.
  if (!st.emit(id)) return;
  st.out.nodes.push_back(node_draft(
      st, id, kind::external_decl,
      nlohmann::json{{"name", short_name(path)}, {"canonical_path", path}, {"category", category}}));
}

void add_type_reference(WalkState& st, const NodeId& from, const rustdoc::Type& type, std::string_view role) {
  using F = rustdoc::Type::Form;
  const rustdoc::Type* t = &type;
  // References, pointers, slices and arrays are peeled to the type they hold: `&[Foo]` takes two
  // steps to `Foo`. What remains must be a resolved path, so a generic parameter or a primitive
  // yields no edge, and the path's own generic arguments are not followed.
  while ((t->form == F::Slice || t->form == F::Array || t->form == F::RawPointer || t->form == F::BorrowedRef) &&
         !t->inner.empty())
    t = &t->inner[0];
  if (t->form != F::ResolvedPath) return;
  const std::string& path = t->text;
  const NodeId id = code_node_id("__type__" + path, nlohmann::json{{"type_path", path}});
  add_external_decl(st, id, path, "type");
  push_code_edge(st, kind::references, from, id, nlohmann::json{{"role", role}, {"type_path", path}});
}

// Finds `[@key]` marks with keys of 2 to 81 characters. In `see [@ab]` the mark is found at 4, the
// key spans 6 to 8, and the citation is stored with key `ab` and byte offset 4, the position of
// the bracket.
std::vector<Citation> find_citations(std::string_view docs) {
  std::vector<Citation> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = docs.find("[@", i);
    if (at == std::string_view::npos) break;
    std::size_t j = at + 2;
    while (j < docs.size() && is_key_char(docs[j])) ++j;
    const std::size_t len = j - (at + 2);
    // The order of the tests matters: the length check guarantees that a first key character
    // exists, and the bounds check precedes the read of the closing bracket.
    if (len >= 2 && len <= 81 && is_key_start(docs[at + 2]) && j < docs.size() && docs[j] == ']') {
      out.push_back(Citation{std::string(docs.substr(at + 2, len)), at});
      i = j + 1;
    } else {
      // Only the opening bracket is skipped after a failed match, so a mark inside the broken one
      // is still found: `[@x[@ab]` fails at 0 and matches at 3.
      i = at + 1;
    }
  }
  return out;
}

void add_citations(WalkState& st, const NodeId& from, const std::string& docs) {
  for (auto& c : find_citations(docs)) {
    const NodeId id = code_node_id("__cite__" + c.key, nlohmann::json{{"cite_key", c.key}});
    if (st.emit(id))
      st.out.nodes.push_back(node_draft(st, id, kind::cite_ref, nlohmann::json{{"cite_key", c.key}, {"name", c.key}}));
    // One edge is pushed per occurrence, while the cited key's node goes through the emit check;
    // the offset tells repeated citations apart.
    push_code_edge(st, kind::cites, from, id, nlohmann::json{{"cite_key", c.key}, {"span_offset_in_doc", c.offset}});
  }
}

WalkOutput walk_crate(const rustdoc::Crate& crate, const PackageFacts& facts, const ids::Ulid& workspace_id,
                      const ids::Ulid& creator_id) {
  WalkState st;
  st.workspace_id = workspace_id;
  st.creator_id = creator_id;

  nlohmann::json crate_attrs{{"name", facts.crate_name},
                             {"version", facts.version},
                             {"manifest_path", facts.manifest_path},
                             {"workspace_root", facts.workspace_root},
                             {"is_workspace_member", facts.is_workspace_member},
                             {"is_path_dep", facts.is_path_dep},
                             {"rustdoc_format_version", rustdoc::RUSTDOC_FORMAT_VERSION}};
  // The id must be derived before the next line moves the attributes away.
  const NodeId crate_id = code_node_id(crate_ident(facts.crate_name), crate_attrs);
  st.out.nodes.push_back(node_draft(st, crate_id, kind::crate_, std::move(crate_attrs)));

  const ParentMap parents = build_parent_map(crate);

  // Pass 1: the id of every item that gets a node, so containers can point
  // at children listed after them. The path and attributes are kept for
  // pass 2 (they are pure functions of the item, so computing them again
  // would give the same values).
  struct Placed {
    std::string path;
    nlohmann::json attrs;
  };
  std::unordered_map<rustdoc::Id, NodeId> id_map;
  // Runs parallel to crate.index: an empty slot marks an item that pass 2 has to skip.
  std::vector<std::optional<Placed>> placed(crate.index.size());
  for (std::size_t i = 0; i < crate.index.size(); ++i) {
    const auto& item = crate.index[i];
    // In rustdoc JSON crate id 0 is the documented crate itself; items of other crates get no node
    // of their own here.
    if (item.crate_id != 0 || !node_kind_of(item.kind)) continue;
    auto path = item_canonical_path(crate, parents, item.id, facts.crate_name);
    if (!path) continue;
    nlohmann::json attrs = build_item_attrs(item, *path);
    // Path and attributes are read for the id first and moved into the slot afterwards; swapping
    // the two lines would hash emptied values.
    id_map[item.id] = code_node_id(*path, attrs);
    placed[i] = Placed{std::move(*path), std::move(attrs)};
  }

  // Pass 2: the nodes and edges.
  for (std::size_t i = 0; i < crate.index.size(); ++i) {
    const auto& item = crate.index[i];
    if (!placed[i]) continue;
    // The lookup cannot fail, since pass 1 fills the id map and the slot together.
    const NodeId node = id_map.at(item.id);
    const std::string path_text = std::move(placed[i]->path);
    const std::string* path = &path_text;
    st.out.nodes.push_back(node_draft(st, node, *node_kind_of(item.kind), std::move(placed[i]->attrs)));
    // Every item is tied straight to the crate, whatever its depth; the nesting is carried
    // separately by the contains edges.
    push_code_edge(st, kind::owns, crate_id, node, nlohmann::json::object());

    // Children without an id, such as re-exports or items whose path could not be worked out, are
    // passed over, so no edge points at a node that was not written.
    auto contains_children = [&](const std::vector<rustdoc::Id>& children) {
      for (rustdoc::Id child : children)
        if (auto c = id_map.find(child); c != id_map.end())
          push_code_edge(st, kind::contains, node, c->second, nlohmann::json::object());
    };
    switch (item.kind) {
      case ItemKind::Module:
      case ItemKind::Trait:
        contains_children(item.items);
        break;
      case ItemKind::Function:
        if (item.function) {
          for (const auto& input : item.function->inputs) add_type_reference(st, node, input.second, "arg");
          if (item.function->output) add_type_reference(st, node, *item.function->output, "return");
        }
        break;
      case ItemKind::Impl:
        if (item.impl) {
          // An impl whose type has no name to give loses only this edge; its trait and its
          // children are still linked.
          if (auto type_name = impl_type_name(item.impl->for_type)) {
            const NodeId for_id = code_node_id("__for__" + *type_name, nlohmann::json{{"type_path", *type_name}});
            add_external_decl(st, for_id, *type_name, "type");
            push_code_edge(st, kind::impls_for, node, for_id, nlohmann::json::object());
          }
          if (item.impl->trait) {
            const std::string& trait_path = item.impl->trait->path;
            const NodeId trait_id = trait_node_id(trait_path);
            add_external_decl(st, trait_id, trait_path, "trait");
            // This edge runs from the trait to the impl, the opposite way to impls_for, which
            // starts at the impl.
            push_code_edge(st, kind::has_impl, trait_id, node, nlohmann::json::object());
          }
          contains_children(item.impl->items);
        }
        break;
      default:
        break;
    }

    if (item.docs && !item.docs->empty()) {
      nlohmann::json doc_attrs{{"text", *item.docs},
                               {"parent_path", *path},
                               {"span", item.span ? span_attr(*item.span) : nlohmann::json(nullptr)}};
      // The `#doc` suffix keeps the prefix apart from the item's own. The text is among the
      // attributes, so edited documentation is derived from different input.
      const NodeId doc_id = code_node_id(*path + "#doc", doc_attrs);
      st.out.nodes.push_back(node_draft(st, doc_id, kind::doc_block, std::move(doc_attrs)));
      push_code_edge(st, kind::has_doc, node, doc_id, nlohmann::json::object());
      // Citations hang on the documented item and not on its doc block, so they are reached
      // without passing through the block.
      add_citations(st, node, *item.docs);
    }
  }
  // A member of a local variable is not moved implicitly on return; without std::move the whole
  // output would be copied.
  return std::move(st.out);
}

}  // namespace tamrow::rust_indexer
