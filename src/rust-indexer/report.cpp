/*
 * Answers questions about symbols, impls, references, citations, crates and counts in the code
 * graph, as tables or JSON. The row functions walk edges or nodes, match names by substring and
 * finish with a stable sort; the report functions then only lay the rows out. A failed store call
 * ends the query with an error, whereas a node that an edge names but the store lacks is skipped.
 * Citation titles and semantic hits are supplied by the caller. In each table the widths in the
 * heading must match those in the row loop.
 */
#include "rust-indexer/report.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/query.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace tamrow::rust_indexer {
namespace {

constexpr std::string_view kPrefix = "tamrow.code.";

// UTF-8 continuation bytes have 10 as their top two bits. The character "…" is E2 80 A6: masked
// with C0 its lead byte gives C0, the other two give 80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Left-aligned in `width` characters; never cut.
std::string left(std::string_view s, std::size_t width) {
  // Padding is worked out from characters, not bytes, so a two-byte "é" in a width of 6 still gets
  // five spaces. A text wider than the column pushes the rest of its line to the right.
  std::string out(s);
  const std::size_t n = text::count_chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Pads in front, for numbers: "42" in a width of 6 gets four leading spaces. Like left, it never
// cuts.
std::string right(std::string_view s, std::size_t width) {
  const std::size_t n = text::count_chars(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

std::string rule(std::size_t n) { return std::string(n, '-') + "\n"; }

// Zero takes the plural, as in "(0 crates)".
const char* hit_suffix(std::size_t n) { return n == 1 ? "" : "s"; }

std::string dump(const nlohmann::ordered_json& j) { return j.dump(2) + "\n"; }

// Loads all edges of one kind in the workspace, leaving any filtering by name to the caller. A
// kind text that does not parse fails before the store is asked.
IxResult<std::vector<hypergraph::Edge>> edges_of(CodeStore& store, std::string_view kind_text) {
  auto kind = parse_schema_kind(kind_text);
  if (!kind) return ix_fail(kind.error());
  auto edges = store.graph->list_edges_by_kind(store.workspace_id, *kind);
  if (!edges) return ix_fail(IndexerError::substrate(std::move(edges.error())));
  return std::move(*edges);
}

// The result has two layers: the outer one reports a failed lookup, the inner one is empty when no
// such node exists. Callers must test both, in that order, before using the node.
IxResult<std::optional<hypergraph::Node>> node_of(CodeStore& store, const hypergraph::NodeId& id) {
  auto n = store.graph->get_node(id);
  if (!n) return ix_fail(IndexerError::substrate(std::move(n.error())));
  return std::move(*n);
}

// A node without a name is treated as having an empty one. It therefore never matches a non-empty
// text, while an empty text matches all nodes, named or not.
bool name_contains(const hypergraph::Node& n, std::string_view text) {
  return name_attr(n.attrs).value_or("").find(text) != std::string::npos;
}

}  // namespace

std::string truncate_front(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // The test for 0 keeps n - 1 from wrapping around; both 0 and 1 then leave just the "…". With n
  // = 5, "src/lib.rs" has 10 bytes, start is 6 and the result is "…b.rs". The ellipsis counts as
  // one here although it takes three bytes.
  std::size_t start = text.size() - (n == 0 ? 0 : n - 1);
  while (start < text.size() && is_continuation(text[start])) ++start;
  return "…" + std::string(text.substr(start));
}

std::string short_kind(std::string_view kind, bool repeatedly) {
  // The body runs at least once, so the flag only decides whether to go round again.
  // "tamrow.code.tamrow.code.fn" becomes "fn" when repeating and "tamrow.code.fn" when not. The
  // loop ends because each round shortens kind, and substr clips at the end of a shorter text
  // instead of failing.
  do {
    if (kind.substr(0, kPrefix.size()) != kPrefix) break;
    kind.remove_prefix(kPrefix.size());
  } while (repeatedly);
  return std::string(kind);
}

bool wants_json(std::string_view format) { return format == "json"; }

IxResult<std::string> find_symbol_report(CodeStore& store, std::string_view name,
                                         const std::optional<std::string>& kind, bool json) {
  auto rows = find_symbols(store, name, kind);
  if (!rows) return ix_fail(std::move(rows.error()));
  // JSON is handled before the check for no rows, so a search without hits prints an empty array
  // there and the sentence only in table form. JSON also keeps kinds and paths in full, while the
  // table shortens them.
  if (json) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : *rows)
      arr.push_back({{"id", r.id}, {"kind", r.kind}, {"name", r.name}, {"file", r.file}, {"line", r.line}});
    return dump(arr);
  }
  if (rows->empty()) return fmt::format("no symbols matching {}\n", name);
  std::string out = left("LINE", 6) + "  " + left("KIND", 18) + "  " + left("NAME", 50) + "  FILE\n" + rule(100);
  for (const auto& r : *rows)
    out += right(std::to_string(r.line), 6) + "  " + left(short_kind(r.kind), 18) + "  " + left(r.name, 50) + "  " +
           truncate_front(r.file, 50) + "\n";
  out += fmt::format("({} hit{})\n", rows->size(), hit_suffix(rows->size()));
  return out;
}

// Makes two passes that share seen and rows, because an impl can be reached from its type and from
// its trait. With the target "Foo", an impl of FooTrait for FooType gives two rows, one per
// partner name. The same impl and partner met again adds nothing.
IxResult<std::vector<ItemRow>> find_impl_rows(CodeStore& store, std::string_view target) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<ItemRow> rows;

  auto impls_for = edges_of(store, kind::impls_for);
  if (!impls_for) return ix_fail(std::move(impls_for.error()));
  for (const auto& e : *impls_for) {
    for (const auto& t : e.targets) {
      auto type = node_of(store, t);
      if (!type) return ix_fail(std::move(type.error()));
      // The matched side is loaded and tested first, so the impl is looked up only for names that
      // fit. The emptiness test must come before the dereference.
      if (!*type || !name_contains(**type, target)) continue;
      auto impl = node_of(store, e.source);
      if (!impl) return ix_fail(std::move(impl.error()));
      if (*impl) collect_item_row(seen, **impl, name_attr((*type)->attrs).value_or(""), rows);
    }
  }
  auto has_impl = edges_of(store, kind::has_impl);
  if (!has_impl) return ix_fail(std::move(has_impl.error()));
  // These edges run the other way: the source is the trait and the targets are its impls, so one
  // name test covers the whole edge.
  for (const auto& e : *has_impl) {
    auto trait = node_of(store, e.source);
    if (!trait) return ix_fail(std::move(trait.error()));
    if (!*trait || !name_contains(**trait, target)) continue;
    const std::string trait_name = name_attr((*trait)->attrs).value_or("");
    for (const auto& t : e.targets) {
      auto impl = node_of(store, t);
      if (!impl) return ix_fail(std::move(impl.error()));
      if (*impl) collect_item_row(seen, **impl, trait_name, rows);
    }
  }
  // Rows that agree in partner and name keep the order in which they were collected, impls_for
  // before has_impl.
  std::stable_sort(rows.begin(), rows.end(), [](const ItemRow& a, const ItemRow& b) {
    if (a.partner != b.partner) return a.partner < b.partner;
    return a.name < b.name;
  });

  return rows;
}

IxResult<std::string> find_impls_report(CodeStore& store, std::string_view target, bool json) {
  auto found = find_impl_rows(store, target);
  if (!found) return ix_fail(std::move(found.error()));
  const auto& rows = *found;
  if (json) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : rows)
      arr.push_back({{"impl_id", r.id},
                     {"impl_name", r.name},
                     {"impl_file", r.file},
                     {"impl_line", r.line},
                     {"target_name", r.partner}});
    return dump(arr);
  }
  if (rows.empty()) return fmt::format("no impls found matching {}\n", target);
  std::string out = left("IMPL", 50) + "  " + left("FOR", 40) + "  FILE:LINE\n" + rule(110);
  for (const auto& r : rows)
    out += left(r.name, 50) + "  " + left(r.partner, 40) + "  " + truncate_front(r.file, 40) + ":" +
           std::to_string(r.line) + "\n";
  out += fmt::format("({} hit{})\n", rows.size(), hit_suffix(rows.size()));
  return out;
}

// Works backwards from the targets: for each code kind it lists the nodes, keeps those whose name
// matches, and reads the edges arriving at them. The collection order that RepeatRule::Neighbours
// depends on is thus kind, then node, then edge.
IxResult<std::vector<ReferenceRow>> find_reference_rows(CodeStore& store, std::string_view target, RepeatRule repeats) {
  std::vector<ReferenceRow> rows;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto k : CODE_NODE_KINDS) {
    auto kind = parse_schema_kind(k);
    if (!kind) return ix_fail(kind.error());
    auto nodes = store.graph->list_nodes_by_kind(store.workspace_id, *kind);
    if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
    for (const auto& t : *nodes) {
      if (!name_contains(t, target)) continue;
      const std::string target_name = name_attr(t.attrs).value_or("");
      auto edges = store.graph->list_edges_to(t.id);
      if (!edges) return ix_fail(IndexerError::substrate(std::move(edges.error())));
      for (const auto& e : *edges) {
        // Edges of other kinds can arrive at the same node, so they are filtered here. The local
        // variable kind does not hide the outer kind scope, since lookup of a name before ::
        // ignores variables.
        if (e.kind.text() != kind::references) continue;
        auto src = node_of(store, e.source);
        if (!src) return ix_fail(std::move(src.error()));
        if (!*src) continue;
        auto [file, line] = extract_item_span((*src)->attrs);
        ReferenceRow row{(*src)->id.to_string(), name_attr((*src)->attrs).value_or(""), (*src)->kind.text(),
                         std::move(file), line, target_name};
        // Say function A, A again, B and A reference the same target name in that order.
        // Neighbours compares with the last kept row and leaves A, B, A; Anywhere remembers all
        // pairs and leaves A, B. The pair holds the target's name, not its id, so different nodes
        // of one name count as the same target.
        if (repeats == RepeatRule::Neighbours) {
          if (!rows.empty() && rows.back().id == row.id && rows.back().target_name == row.target_name) continue;
        } else if (!seen.emplace(row.id, row.target_name).second) {
          continue;
        }
        rows.push_back(std::move(row));
      }
    }
  }
  // Sorting has to follow the dropping of repeats, since neighbours are judged in collection
  // order. Under Neighbours, equal pairs collected apart may end up side by side here and both
  // stay.
  std::stable_sort(rows.begin(), rows.end(), [](const ReferenceRow& a, const ReferenceRow& b) {
    if (a.target_name != b.target_name) return a.target_name < b.target_name;
    return a.name < b.name;
  });
  return rows;
}

IxResult<std::string> find_references_report(CodeStore& store, std::string_view target, bool json) {
  // The command merges only neighbours: the same function reaching two
  // type nodes of one name in a row is one reference to that name.
  auto found = find_reference_rows(store, target, RepeatRule::Neighbours);
  if (!found) return ix_fail(std::move(found.error()));
  const auto& rows = *found;
  if (json) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : rows)
      arr.push_back({{"referencing_id", r.id},
                     {"referencing_name", r.name},
                     {"referencing_kind", r.kind},
                     {"referencing_file", r.file},
                     {"referencing_line", r.line},
                     {"target_name", r.target_name}});
    return dump(arr);
  }
  if (rows.empty())
    return fmt::format(
        "no references found to symbols matching {}\nNote: rustdoc-JSON carries type/trait references, not call-site "
        "edges.\n",
        target);
  std::string out = left("REFERENCING SYMBOL", 50) + "  " + left("KIND", 18) + "  " + left("REFERENCES", 30) +
                    "  FILE:LINE\n" + rule(120);
  for (const auto& r : rows)
    out += left(r.name, 50) + "  " + left(short_kind(r.kind), 18) + "  " + left(r.target_name, 30) + "  " +
           truncate_front(r.file, 40) + ":" + std::to_string(r.line) + "\n";
  out += fmt::format("({} hit{}; type/trait references only — not call-site edges)\n", rows.size(),
                     hit_suffix(rows.size()));
  return out;
}

// Gives one row per matching cites edge and merges nothing. The edge's targets are not read: the
// key comes from the edge's own attributes.
IxResult<std::vector<CitationRow>> citation_rows(CodeStore& store, std::string_view target) {
  auto edges = edges_of(store, kind::cites);
  if (!edges) return ix_fail(std::move(edges.error()));
  std::vector<CitationRow> rows;
  for (const auto& e : *edges) {
    auto src = node_of(store, e.source);
    if (!src) return ix_fail(std::move(src.error()));
    if (!*src || !name_contains(**src, target)) continue;
    auto [file, line] = extract_item_span((*src)->attrs);
    std::string key;
    // Without a string cite_key the key stays empty and the row is still kept. The type test is
    // needed because get<std::string> throws on other JSON types.
    if (e.attrs.is_object())
      if (auto k = e.attrs.find("cite_key"); k != e.attrs.end() && k->is_string()) key = k->get<std::string>();
    rows.push_back(CitationRow{(*src)->id.to_string(), name_attr((*src)->attrs).value_or(""), (*src)->kind.text(),
                               std::move(file), line, std::move(key)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CitationRow& a, const CitationRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.cite_key < b.cite_key;
  });
  return rows;
}

std::string cites_report(const std::vector<CitationRow>& rows, std::string_view target, const TitleLookup& title_of,
                         bool json) {
  // Runs parallel to rows: titles[i] belongs to rows[i]. The lookup is called once per row, so a
  // key cited twice is looked up twice.
  std::vector<std::optional<std::string>> titles;
  titles.reserve(rows.size());
  for (const auto& r : rows) titles.push_back(title_of(r.cite_key));
  if (json) {
    // Keys print in alphabetical order at both levels.
    auto arr = nlohmann::json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // resolved and title always agree: a key whose lookup gives nothing has false and null.
      arr.push_back({{"cite_key", r.cite_key},
                     {"citing", {{"file", r.file}, {"kind", r.kind}, {"line", r.line}, {"name", r.name}}},
                     {"resolved", titles[i].has_value()},
                     {"title", titles[i] ? nlohmann::json(*titles[i]) : nlohmann::json(nullptr)}});
    }
    return arr.dump(2) + "\n";
  }
  if (rows.empty()) return fmt::format("no citations found for symbols matching {}\n", target);
  std::string out = left("CITING", 40) + " " + left("CITE_KEY", 28) + " TITLE / (unresolved)\n" + rule(100);
  for (std::size_t i = 0; i < rows.size(); ++i)
    out += left(rows[i].name, 40) + " " + left(rows[i].cite_key, 28) + " " + titles[i].value_or("(unresolved)") + "\n";
  return out;
}

std::string semantic_search_report(const std::vector<SemanticHit>& hits, std::string_view query, bool json) {
  if (json) {
    std::string out;
    // Scores are 32-bit floats, and nlohmann's default number type is double: 0.1f would print
    // there as 0.10000000149011612. Writing through number_f32 avoids that widening.
    json::Writer w(out, json::Style::Pretty);
    w.begin_array();
    for (const auto& h : hits) {
      w.begin_object();
      w.key("id").string(h.id).key("kind").string(h.kind).key("name").string(h.name);
      w.key("file").string(h.file).key("line").unsigned_integer(h.line).key("score").number_f32(h.score);
      w.end_object();
    }
    w.end_array();
    return out + "\n";
  }
  if (hits.empty()) return fmt::format("no semantic hits for {}\n", query);
  std::string out = left("SCORE", 7) + " " + left("NAME", 40) + " " + left("KIND", 22) + " FILE:LINE\n" + rule(96);
  // Hits stay in the order given. The prefix is removed once only, and the path is left whole,
  // which shifts no other column because it comes last.
  for (const auto& h : hits)
    out += left(fmt::format("{:.3f}", h.score), 7) + " " + left(h.name, 40) + " " + left(short_kind(h.kind, false), 22) +
           " " + h.file + ":" + std::to_string(h.line) + "\n";
  return out;
}

// Has no special text for an empty store: the heading, the rule and "(0 crates)" are printed.
IxResult<std::string> list_crates_report(CodeStore& store) {
  auto rows = list_crates(store);
  if (!rows) return ix_fail(std::move(rows.error()));
  std::string out = left("CRATE", 40) + "  " + left("VERSION", 12) + "  MANIFEST\n" + rule(90);
  for (const auto& r : *rows)
    out += left(r.name, 40) + "  " + left(r.version, 12) + "  " + truncate_front(r.manifest_path, 50) + "\n";
  out += fmt::format("({} crate{})\n", rows->size(), hit_suffix(rows->size()));
  return out;
}

IxResult<StoreCounts> count_store(CodeStore& store) {
  StoreCounts out;
  auto nodes = store.graph->count_workspace_nodes(store.workspace_id);
  if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
  out.total_nodes = *nodes;
  auto edges = store.graph->count_workspace_edges(store.workspace_id);
  if (!edges) return ix_fail(IndexerError::substrate(std::move(edges.error())));
  out.total_edges = *edges;
  // Each list is loaded just for its size, and kinds without nodes are left out. The totals above
  // come from separate counts, so nodes of kinds outside the list show up in the total alone.
  for (auto k : CODE_NODE_KINDS) {
    auto kind = parse_schema_kind(k);
    if (!kind) return ix_fail(kind.error());
    auto list = store.graph->list_nodes_by_kind(store.workspace_id, *kind);
    if (!list) return ix_fail(IndexerError::substrate(std::move(list.error())));
    if (!list->empty()) out.nodes_by_kind.emplace_back(std::string(k), list->size());
  }
  for (auto k : CODE_EDGE_KINDS) {
    auto list = edges_of(store, k);
    if (!list) return ix_fail(std::move(list.error()));
    if (!list->empty()) out.edges_by_kind.emplace_back(std::string(k), list->size());
  }
  return out;
}

IxResult<std::string> stats_report(CodeStore& store, std::string_view root_text, const Path& store_path) {
  auto counted = count_store(store);
  if (!counted) return ix_fail(std::move(counted.error()));
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // Takes its own copy of the counts because it reorders them: largest first, equal counts by full
  // kind name. With fn 120, struct 7 and enum 7 the lines read fn, enum, struct.
  auto section = [](Counts counts, std::uint64_t total) {
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    std::string out;
    for (const auto& [k, n] : counts) out += "  " + right(std::to_string(n), 7) + "  " + short_kind(k) + "\n";
    // Prints the total handed in, not the sum of the lines above it, so the two may differ.
    out += "  " + right(std::to_string(total), 7) + "  TOTAL\n";
    return out;
  };
  std::string out = fmt::format("workspace: {}\nstore:     {}\n\n=== NODE KINDS ===\n", root_text, store_path.string());
  out += section(std::move(counted->nodes_by_kind), counted->total_nodes);
  out += "\n=== EDGE KINDS ===\n";
  out += section(std::move(counted->edges_by_kind), counted->total_edges);
  return out;
}

}  // namespace tamrow::rust_indexer
