// `tamrow cite source-view <ID>`: what the citation graph knows about one
// source: its identifiers, its citable parts by kind, how often and from how
// many documents it is cited, and what the citations use it for.

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/graph_commands.hpp"
#include "graph/citation_graph.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

// Everything the two renderers need, filled completely before either runs, so neither touches the
// database nor can fail halfway on a query. `coordinates` and `functions` hold pairs of a label
// and its count.
struct SourceViewData {
  graph::GraphSource source;
  std::vector<graph::GraphIdentifier> identifiers;
  graph::Counts coordinates;
  std::uint64_t citations = 0;
  std::uint64_t citing_documents = 0;
  graph::Counts functions;
};

// Unwraps one graph query: the value on success, else a plain command error led by `label`, which
// tells the user which query failed. Callers must test the result before dereferencing it.
template <class T>
Result<T, CommandError> step(const char* label, graph::GraphRes<T> r) {
  if (!r) return tl::unexpected(plain(fmt::format("{}: {}", label, r.error().message())));
  // `*r` is an lvalue, so without the move the value would be copied out.
  return std::move(*r);
}

// Returns a bare object with no trailing newline, since the same text is either placed in the
// envelope or printed alone; the caller adds the newline in the second case.
std::string view_json(const SourceViewData& d) {
  std::string data;
  json::Writer w(data);
  w.begin_object().key("source").begin_object()
      .key("uuid").string(d.source.uuid)
      .key("kind").string(graph::display_name(d.source.kind))
      .key("created_at").string(d.source.created_at)
      .end_object();
  w.key("identifiers").begin_array();
  for (const auto& id : d.identifiers) w.begin_object().key("scheme").string(id.scheme).key("value").string(id.value).end_object();
  w.end_array();
  w.key("coordinates").begin_object();
  // The label itself is the JSON key. With no counts the object is still written, as `{}`, so
  // readers can rely on `coordinates` being there; `functions` below works the same way.
  for (const auto& [kind, n] : d.coordinates) w.key(kind).unsigned_integer(n);
  w.end_object();
  w.key("citations").unsigned_integer(d.citations);
  w.key("citing_documents").unsigned_integer(d.citing_documents);
  w.key("functions").begin_object();
  for (const auto& [function, n] : d.functions) w.key(function).unsigned_integer(n);
  w.end_object();
  w.end_object();
  return data;
}

std::string view_human(const SourceViewData& d) {
  std::string out = fmt::format("Source {} ({})\n", d.source.uuid, graph::display_name(d.source.kind));
  out += fmt::format("  first recorded: {}\n", d.source.created_at);
  out += "Identifiers:\n";
  for (const auto& id : d.identifiers) out += fmt::format("  {}: {}\n", id.scheme, id.value);
  // The heading shows the sum over the kinds: counts of 3 and 2 print `Coordinates: 5`, then a
  // line for each. With no counts it prints 0 and no lines.
  std::uint64_t coords = 0;
  for (const auto& [kind, n] : d.coordinates) coords += n;
  out += fmt::format("Coordinates: {}\n", coords);
  for (const auto& [kind, n] : d.coordinates) out += fmt::format("  {}: {}\n", kind, n);
  out += fmt::format("Citations: {} from {} citing document(s)\n", d.citations, d.citing_documents);
  // Summed from the function counts, not taken from `d.citations`. The two come from separate
  // queries and nothing here makes them agree.
  std::uint64_t classified = 0;
  for (const auto& [function, n] : d.functions) classified += n;
  out += fmt::format("Functions: {} classification(s)\n", classified);
  for (const auto& [function, n] : d.functions) out += fmt::format("  {}: {}\n", function, n);
  return out;
}

}  // namespace

// Finds one source from `a.id`, runs the remaining queries by its uuid, then renders once. The
// first query that fails ends the command, so a partly filled view is never printed.
CmdStatus run_cite_source_view(const args::cite::SourceView& a, const CiteIo& io) {
  auto graph_path = paths::citation_graph_path();
  if (!graph_path) return tl::unexpected(plain(fmt::format("cannot determine graph db path: {}", graph_path.error().message())));
  // Opening would create an empty graph; a view of nothing helps no one.
  if (!fs::path_exists(*graph_path))
    return tl::unexpected(coded(errors::CodedKind::FileNotFound,
                                fmt::format("no citation graph at {} yet; `tamrow cite check-fidelity` fills it",
                                            fs::display(*graph_path))));
  auto g = graph::open_citation_graph(*graph_path, *io.clock);
  if (!g) return tl::unexpected(plain(fmt::format("graph open: {}", g.error().message())));

  // The exact match goes first so that a full identifier is not lost to a longer one containing
  // it: `10.1/ab` is also a substring of `10.1/abc`.
  auto exact = step("graph query", graph::find_source_by_exact_identifier_value(*g, a.id));
  if (!exact) return tl::unexpected(exact.error());
  // Two layers are unwrapped here: a failed query has already returned above, while an empty
  // optional means no match and leads to the substring search.
  std::optional<graph::GraphSource> found = std::move(*exact);
  if (!found) {
    auto partial = step("graph query", graph::find_source_by_identifier_substring(*g, a.id));
    if (!partial) return tl::unexpected(partial.error());
    found = std::move(*partial);
  }
  if (!found)
    return tl::unexpected(coded(errors::CodedKind::IdentifierUnresolved,
                                fmt::format("no source in the citation graph has an identifier matching `{}`", a.id)));

  SourceViewData d;
  // `found` is moved from here on, so the queries below take the uuid from `d.source`.
  d.source = std::move(*found);
  auto ids = step("identifiers", graph::list_source_identifiers(*g, d.source.uuid));
  if (!ids) return tl::unexpected(ids.error());
  d.identifiers = std::move(*ids);
  auto coords = step("coord counts", graph::count_coordinates_by_kind(*g, d.source.uuid));
  if (!coords) return tl::unexpected(coords.error());
  d.coordinates = std::move(*coords);
  auto cites = step("citations", graph::find_citations_for_source(*g, d.source.uuid));
  if (!cites) return tl::unexpected(cites.error());
  // Only the number of citations is kept; the list itself is not shown.
  d.citations = cites->size();
  auto docs = step("citing docs", graph::count_citing_documents(*g, d.source.uuid));
  if (!docs) return tl::unexpected(docs.error());
  d.citing_documents = *docs;
  auto functions = step("class summary", graph::count_functions_for_source(*g, d.source.uuid));
  if (!functions) return tl::unexpected(functions.error());
  d.functions = std::move(*functions);

  // Machine mode wins over `a.json`: with both set, the data goes out inside the envelope.
  // `a.json` alone prints the same object bare.
  std::string out;
  if (io.machine)
    out = envelope_with_data("cite.source-view", view_json(d), io.deterministic);
  else if (a.json)
    out = view_json(d) + "\n";
  else
    out = view_human(d);
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
