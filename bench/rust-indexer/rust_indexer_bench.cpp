// Indexing one large rustdoc JSON document (100,000 items, about 80 MB):
// reading it, walking it and writing it, each phase on its own, beside two
// floors: python3's json.load of the same file (the parse floor) and plain
// inserts of the same rows in one transaction (the write floor). Peak
// memory is reported as a multiple of the file size.
//
//   bench_rust_indexer --benchmark_counters_tabular=true
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sqlite.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/registry.hpp"
#include "rust-indexer/parse.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"
#include "rust-indexer/writer.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

namespace {

using namespace tamrow;
using namespace tamrow::rust_indexer;

constexpr int kModules = 1000;
// A threshold, not an exact size: items are made in groups of 7 until it is reached, so a module
// ends at 1 + 15 * 7 = 106 items and the document at 106,001 with the root.
constexpr int kPerModule = 100;  // items per module, the module itself included

// On Linux ru_maxrss is in KiB, so this returns MiB. It is the high-water mark of the whole
// process and never falls, so benchmarks that ran earlier count in it.
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string span(int line) {
  return fmt::format(R"("span": {{"filename": "src/m/file_{}.rs", "begin": [{}, 0], "end": [{}, 1]}})", line % 97,
                     line, line + 3);
}

// A format-60 document: a root module listing kModules modules, each with
// structs (two fields each), an impl with methods, and free functions with
// references, docs and citations.
std::string generate_document() {
  std::string out;
  // Room for 90 MiB up front, so that appending does not keep copying a growing buffer. Index
  // entries go straight into out, while the paths section and the root's item list are gathered
  // aside, because they are written after the last module.
  out.reserve(90u << 20);
  out += R"({"root": 0, "crate_version": "1.0.0", "includes_private": true, "index": {)";
  std::string paths;
  std::string root_items;
  // Id 0 is the root module, so numbering starts at 1 and ends at 106,000. The ids 900000 and
  // 900001 used below for Vec and Option therefore name nothing in the index; they would collide
  // if kModules grew past about 8,490.
  int next = 1;
  bool first = true;
  // Name, docs and vis are spliced in as ready JSON, so a string must bring its own quotes and a
  // missing value is the word null. The comma goes before each item but the first, which lets
  // items be written in any order.
  auto item = [&](int id, const std::string& name, const std::string& inner, const std::string& docs,
                  const std::string& vis = "\"public\"") {
    if (!first) out += ',';
    first = false;
    out += fmt::format(
        R"("{}": {{"id": {}, "crate_id": 0, "name": {}, {}, "visibility": {}, "docs": {}, "links": {{}}, "attrs": [], "deprecation": null, "inner": {}}})",
        id, id, name, span(id), vis, docs, inner);
  };
  for (int m = 0; m < kModules; ++m) {
    const int mod_id = next++;
    root_items += (m ? "," : "") + std::to_string(mod_id);
    std::string mod_items;
    // The leading comma is right even for the first module, since the root's entry is written
    // ahead of this text. Only the root, modules and structs get an entry in paths.
    paths += fmt::format(R"(,"{}": {{"crate_id": 0, "path": ["big", "m{}"], "kind": "module"}})", mod_id, m);
    int made = 1;
    while (made < kPerModule) {
      // A struct with two fields and an impl with three methods: 7 items.
      const int s = next++, f1 = next++, f2 = next++, im = next++;
      const std::string sname = fmt::format("S{}_{}", m, s);
      item(f1, "\"x\"", R"({"struct_field": {"primitive": "f64"}})", "\"The first coordinate, in metres from the origin.\"");
      item(f2, "\"y\"", R"({"struct_field": {"resolved_path": {"path": "std::vec::Vec", "id": 900000, "args": null}}})",
           "\"The samples taken along the second axis, oldest first.\"");
      item(s, "\"" + sname + "\"",
           fmt::format(R"({{"struct": {{"kind": {{"plain": {{"fields": [{}, {}], "has_stripped_fields": false}}}}, "generics": {{"params": [], "where_predicates": []}}, "impls": [{}]}}}})", f1, f2, im),
           "\"A structure that holds two values and is documented at some length, see [@smith2020].\"");
      paths += fmt::format(R"(,"{}": {{"crate_id": 0, "path": ["big", "m{}", "{}"], "kind": "struct"}})", s, m, sname);
      std::string methods;
      for (int k = 0; k < 3; ++k) {
        const int fn = next++;
        methods += (k ? "," : "") + std::to_string(fn);
        // The argument's type is the struct of this group, which is in the index, while the
        // returned Option is not. The doubled backslashes leave \n as an escape in the JSON, where
        // a raw line break inside a string would be invalid.
        item(fn, fmt::format("\"method_{}\"", k),
             fmt::format(R"({{"function": {{"sig": {{"inputs": [["self", {{"borrowed_ref": {{"lifetime": null, "is_mutable": false, "type": {{"generic": "Self"}}}}}}], ["arg", {{"resolved_path": {{"path": "{}", "id": {}, "args": null}}}}]], "output": {{"resolved_path": {{"path": "std::option::Option", "id": 900001, "args": null}}}}, "is_c_variadic": false}}, "generics": {{"params": [], "where_predicates": []}}, "header": {{"is_const": false, "is_unsafe": false, "is_async": false, "abi": "Rust"}}, "has_body": true}}}})",
                         sname, s),
             "\"Does one thing well and returns the result wrapped in an option.\\n\\n# Errors\\n\\nNone: a missing value "
             "is `None`. The argument is borrowed for the length of the call and never kept; see [@doe-2021] for the "
             "method this follows.\"");
      }
      // An impl has no name and no docs, so both are JSON null. The null trait makes it an
      // inherent impl.
      item(im, "null",
           fmt::format(R"({{"impl": {{"is_unsafe": false, "generics": {{"params": [], "where_predicates": []}}, "provided_trait_methods": [], "trait": null, "for": {{"resolved_path": {{"path": "{}", "id": {}, "args": null}}}}, "items": [{}], "is_negative": false, "is_synthetic": false, "blanket_impl": null}}}})",
                       sname, s, methods),
           "null", "\"default\"");
      // Only the struct and the impl are listed in the module; the fields and methods are reached
      // through those two.
      mod_items += (mod_items.empty() ? "" : ",") + fmt::format("{},{}", s, im);
      // Must equal the number of items written above: one struct, two fields, three methods and
      // one impl.
      made += 7;
    }
    // Written after its children, when the list of their ids is complete; the root follows all
    // modules for the same reason.
    item(mod_id, fmt::format("\"m{}\"", m),
         fmt::format(R"({{"module": {{"is_crate": false, "items": [{}], "is_stripped": false}}}})", mod_items),
         "\"A module.\"");
  }
  item(0, "\"big\"", fmt::format(R"({{"module": {{"is_crate": true, "items": [{}], "is_stripped": false}}}})", root_items),
       "null");
  out += R"(}, "paths": {"0": {"crate_id": 0, "path": ["big"], "kind": "module"})";
  out += paths;
  out += R"(}, "external_crates": {}, "target": {"triple": "x86_64-unknown-linux-gnu", "target_features": []}, "format_version": 60})";
  return out;
}

// The document both in memory, for the parse and walk benchmarks, and on disk, for python3 and the
// whole-package run. The text stays alive until the process ends, which is why the memory figure
// subtracts its size.
struct Shared {
  testing::TempDir dir;
  std::filesystem::path file;
  std::string text;
  Shared() {
    text = generate_document();
    file = dir / "big.json";
    (void)fs::write_file_atomic(file, text);  // a benchmark input; a failure shows as a parse failure below
  }
};
Shared& shared() {
  static Shared s;
  return s;
}

// The name and version repeat those in the generated document, so change them together.
const PackageFacts kFacts{"big", "1.0.0", "/w/big/Cargo.toml", "/w"};

void BM_Parse(benchmark::State& state) {
  auto& s = shared();
  std::size_t items = 0;
  for (auto _ : state) {
    // Parsing starts from the text in memory, so no file reading is timed. The crate is destroyed
    // at the end of the loop body, so freeing it is.
    auto crate = read_rustdoc_document("big", s.text);
    if (!crate) state.SkipWithError(crate.error().text().c_str());
    items = crate ? crate->index.size() : 0;
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["file_mb"] = static_cast<double>(s.text.size()) / (1 << 20);
}

void BM_ParseFloorPythonJsonLoad(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    proc::RunOptions o;
    // Python times the load itself and prints the seconds, which leaves out interpreter start-up
    // but includes reading the file.
    o.argv = {"python3", "-c",
              "import json,sys,time\nt=time.perf_counter()\njson.load(open(sys.argv[1]))\nprint(time.perf_counter()-t)",
              s.file.string()};
    auto r = proc::run(o);
    if (!r || !r->success()) {
      state.SkipWithError("python3 failed");
      // Leaving the loop here keeps std::stod away from the output of a failed run, as it throws
      // on text that is not a number.
      break;
    }
    state.SetIterationTime(std::stod(r->out));
  }
}

void BM_Walk(benchmark::State& state) {
  // Parsed once before the loop; each iteration walks the same crate under fresh ids.
  auto crate = read_rustdoc_document("big", shared().text);
  if (!crate) return state.SkipWithError("parse failed");
  std::size_t nodes = 0, edges = 0;
  for (auto _ : state) {
    auto out = walk_crate(*crate, kFacts, ids::Ulid::generate(), ids::Ulid::generate());
    nodes = out.nodes.size();
    edges = out.edges.size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
}

// Input for the two write benchmarks, made outside their timed loops. A document that does not
// parse gives an empty output, not an error.
WalkOutput walked() {
  auto crate = read_rustdoc_document("big", shared().text);
  return crate ? walk_crate(*crate, kFacts, ids::Ulid::generate(), ids::Ulid::generate()) : WalkOutput{};
}

void BM_Write(benchmark::State& state) {
  const WalkOutput out = walked();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new store, as the same rows would already be present in a used one.
    // Creating it is not timed, but the objects are destroyed with the clock running.
    testing::TempDir dir;
    const auto store = dir / "store.sqlite";
    auto graph = create_or_open_graph(store);
    auto writer = PackageWriter::open(store);
    state.ResumeTiming();
    if (!graph || !writer) return state.SkipWithError("open failed");
    auto counts = writer->write(out, [](std::string_view) {});
    if (!counts) state.SkipWithError(counts.error().message().c_str());
  }
}

// The same rows, built the same way, inserted in one transaction without
// savepoints: what the write cannot get below.
void BM_WriteFloorOneTransaction(benchmark::State& state) {
  const WalkOutput out = walked();
  const hypergraph::SchemaRegistry registry(true);
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    const auto store = dir / "store.sqlite";
    (void)create_or_open_graph(store);
    auto db = open_store_db(store);
    state.ResumeTiming();
    if (!db) return state.SkipWithError("open failed");
    (void)db->exec("PRAGMA cache_size=-65536; BEGIN");
    // No columns are named, so the nine values must follow the table's own column order.
    auto node_st = db->prepare("INSERT OR IGNORE INTO nodes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    auto edge_st = db->prepare("INSERT OR IGNORE INTO edges VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    auto target_st = db->prepare("INSERT OR IGNORE INTO edge_targets VALUES (?1, ?2, ?3)");
    for (const auto& d : out.nodes) {
      // Hashing, and the canonical JSON below, are part of the timed work, so this floor covers
      // building the rows as well as inserting them.
      auto n = hypergraph::hash_node_content(d, registry);
      // SQLite numbers parameters from 1. The loop binds the seven text values to 1 to 7, then the
      // creation time and creator go to 8 and 9 by number.
      int i = 1;
      for (const std::string& t : {n->id.to_string(), n->workspace_id.to_string(), n->kind.text(),
                                   n->schema_version.to_string(), hypergraph::canonical_json(n->attrs),
                                   std::string("{}"), n->content_hash})
        (void)node_st->bind_text(i++, t);
      (void)node_st->bind_int64(8, n->created_at);
      (void)node_st->bind_text(9, n->created_by.to_string());
      (void)node_st->step();
      // A stepped statement must be reset before SQLite accepts new bindings for the next row.
      node_st->reset();
    }
    for (const auto& d : out.edges) {
      auto e = hypergraph::hash_edge_content(d, registry);
      int i = 1;
      // Kept in a variable because the edge_targets row below needs it again.
      const std::string id = e->id.to_string();
      for (const std::string& t : {id, e->workspace_id.to_string(), e->kind.text(), e->schema_version.to_string(),
                                   e->source.to_string(), hypergraph::canonical_json(e->attrs), e->content_hash})
        (void)edge_st->bind_text(i++, t);
      (void)edge_st->bind_int64(8, e->created_at);
      (void)edge_st->bind_text(9, e->created_by.to_string());
      (void)edge_st->step();
      edge_st->reset();
      (void)target_st->bind_text(1, id);
      (void)target_st->bind_text(2, e->targets[0].to_string());
      (void)target_st->bind_int64(3, 0);
      (void)target_st->step();
      // Each edge gets one target row, at position 0, taken from targets[0], so an edge must have
      // at least one target.
      target_st->reset();
    }
    (void)db->exec("COMMIT");
  }
}

// Parse, walk and write in one go, as one package of an index run. Run it
// alone (--benchmark_filter=WholePackage) for its memory figure: the peak of
// the process less the generated text it keeps, over the file size.
void BM_WholePackage(benchmark::State& state) {
  auto& s = shared();
  const double file_mb = static_cast<double>(s.text.size()) / (1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    const auto store = dir / "store.sqlite";
    auto graph = create_or_open_graph(store);
    auto writer = PackageWriter::open(store);
    state.ResumeTiming();
    auto bytes = fs::read_file(s.file);
    auto crate = read_rustdoc_document("big", *bytes);
    // Frees the file's text before the walk, so the two do not add up in the peak. This relies on
    // the crate keeping no views into that text.
    bytes = std::string();
    auto out = walk_crate(*crate, kFacts, ids::Ulid::generate(), ids::Ulid::generate());
    // The parsed crate is dropped before writing for the same reason; only the walk's output is
    // still needed.
    crate = rustdoc::Crate{};
    (void)writer->write(out, [](std::string_view) {});
  }
  state.counters["file_mb"] = file_mb;
  // With an 80 MiB file and a peak of 480 MiB this gives (480 - 80) / 80 = 5. The copy read inside
  // the loop is not subtracted, as it is part of the package's own cost.
  state.counters["peak_rss_x_file"] = (peak_rss_mb() - file_mb) / file_mb;
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(3);
// UseManualTime makes the library report the seconds passed to SetIterationTime; otherwise
// starting the python3 process would be counted.
BENCHMARK(BM_ParseFloorPythonJsonLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteFloorOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WholePackage)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
