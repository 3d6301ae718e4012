/*
 * Stores one package's walk in SQLite: drafts become hashed records, and records become rows,
 * inside a single transaction. PackageWriter::write prepares the statements once, then passes the
 * nodes and after them the edges through write_element, which runs an insert callback under a
 * savepoint. A refused element costs only its own rows, while a failing savepoint, release or
 * commit ends the write with an error. The statements are shared by the whole loop, so each run
 * has to leave its statement reset for the next element.
 */
#include "rust-indexer/writer.hpp"

#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rust-indexer/store.hpp"

#include <fmt/format.h>

namespace tamrow::rust_indexer {

namespace {

using hypergraph::HypergraphError;

// The six members share one type and prepare_all fills them by position, so a changed order here
// still compiles but runs the wrong SQL.
struct Statements {
  sqlite::Stmt savepoint, release, rollback_to, node, edge, target;
};

sqlite::SqlRes<Statements> prepare_all(sqlite::Db& db) {
  auto sp = db.prepare("SAVEPOINT element");
  if (!sp) return tl::unexpected(sp.error());
  auto rel = db.prepare("RELEASE element");
  if (!rel) return tl::unexpected(rel.error());
  auto rb = db.prepare("ROLLBACK TO element");
  if (!rb) return tl::unexpected(rb.error());
  // Parameters 1 to 7 are texts in the order insert_node_row lists them; 8 is an integer and 9 a
  // text, each bound on its own. A change to the columns has to be made in both places.
  auto node = db.prepare(
      "INSERT INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!node) return tl::unexpected(node.error());
  auto edge = db.prepare(
      "INSERT INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!edge) return tl::unexpected(edge.error());
  auto target = db.prepare("INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)");
  if (!target) return tl::unexpected(target.error());
  return Statements{std::move(*sp), std::move(*rel), std::move(*rb), std::move(*node), std::move(*edge),
                    std::move(*target)};
}

// Resets before looking at the result, so a failed statement is also ready for its next run and
// does not stay active across the RELEASE or ROLLBACK TO that follows. The step's result is kept
// first, so its error is the one returned.
sqlite::SqlStatus run_once(sqlite::Stmt& st) {
  auto r = st.step();
  st.reset();
  if (!r) return tl::unexpected(r.error());
  return {};
}

sqlite::SqlStatus bind_texts(sqlite::Stmt& st, std::initializer_list<std::string_view> texts) {
  int i = 1;
  for (std::string_view t : texts)
    if (auto b = st.bind_text(i++, t); !b) return b;
  return {};
}

sqlite::SqlStatus insert_node_row(Statements& s, const hypergraph::Node& n) {
  const std::string attrs = hypergraph::canonical_json(n.attrs);
  // Starts as an object because a default JSON value is null: a node without entries is stored as
  // an empty object.
  nlohmann::json i18n = nlohmann::json::object();
  for (const auto& [key, value] : n.i18n) i18n[key] = value;
  if (auto b = bind_texts(s.node, {n.id.to_string(), n.workspace_id.to_string(), n.kind.text(),
                                   n.schema_version.to_string(), attrs, hypergraph::canonical_json(i18n),
                                   n.content_hash});
      !b)
    return b;
  if (auto b = s.node.bind_int64(8, n.created_at); !b) return b;
  if (auto b = s.node.bind_text(9, n.created_by.to_string()); !b) return b;
  return run_once(s.node);
}

sqlite::SqlStatus insert_edge_rows(Statements& s, const hypergraph::Edge& e) {
  const std::string id = e.id.to_string();
  if (auto b = bind_texts(s.edge, {id, e.workspace_id.to_string(), e.kind.text(), e.schema_version.to_string(),
                                   e.source.to_string(), hypergraph::canonical_json(e.attrs), e.content_hash});
      !b)
    return b;
  if (auto b = s.edge.bind_int64(8, e.created_at); !b) return b;
  if (auto b = s.edge.bind_text(9, e.created_by.to_string()); !b) return b;
  // The edge row goes in before its target rows, which carry its id. If a later target is refused,
  // the edge and the earlier targets are already in, and the rollback in write_element takes them
  // out again.
  if (auto r = run_once(s.edge); !r) return r;
  // target_index is the position in the list, from 0: two targets get 0 and 1, so their order can
  // be read back. An empty list adds no target rows.
  for (std::size_t i = 0; i < e.targets.size(); ++i) {
    if (auto b = s.target.bind_text(1, id); !b) return b;
    if (auto b = s.target.bind_text(2, e.targets[i].to_string()); !b) return b;
    if (auto b = s.target.bind_int64(3, static_cast<std::int64_t>(i)); !b) return b;
    if (auto r = run_once(s.target); !r) return r;
  }
  return {};
}

// One element under its savepoint. Ok(true): stored; Ok(false): left out
// (already stored, or refused and reported); an error: the transaction is
// no longer usable.
template <class Insert>
Res<bool> write_element(Statements& s, Insert&& insert, const std::function<void(std::string_view)>& warn,
                        std::string_view what) {
  if (auto r = run_once(s.savepoint); !r) return tl::unexpected(Error(r.error().message).context("savepoint"));
  auto inserted = insert();
  if (inserted) {
    if (auto r = run_once(s.release); !r) return tl::unexpected(Error(r.error().message).context("release savepoint"));
    return true;
  }
  // Undo whatever part of the element went in. When SQLite has already
  // rolled the whole transaction back (a full disk, say), the savepoint is
  // gone and the package cannot be completed.
  if (auto r = run_once(s.rollback_to); !r)
    return tl::unexpected(Error(inserted.error().message).context(fmt::format("{} (transaction lost)", what)));
  // ROLLBACK TO undoes the rows but leaves the savepoint open, so it still has to be released;
  // otherwise the next element's savepoint would nest inside it.
  if (auto r = run_once(s.release); !r) return tl::unexpected(Error(r.error().message).context("release savepoint"));
  const HypergraphError mapped = hypergraph::map_insert_error(inserted.error());
  if (mapped.kind != HypergraphError::Kind::AppendOnlyViolation) warn(fmt::format("{}: {}", what, mapped.text()));
  return false;
}

}  // namespace

Res<PackageWriter> PackageWriter::open(const std::filesystem::path& store) {
  auto db = open_store_db(store);
  if (!db) return tl::unexpected(db.error().to_error());
  // Ids are content hashes, so inserts land all over the indexes; a page
  // cache that holds a large crate's working set keeps them off the disk.
  if (auto ok = db->exec("PRAGMA cache_size=-65536;"); !ok) return tl::unexpected(ok.error().to_error());
  return PackageWriter(std::move(*db));
}

Res<PackageWriteCounts> PackageWriter::write(const WalkOutput& walk, const std::function<void(std::string_view)>& warn) {
  auto stmts = prepare_all(db_);
  if (!stmts) return tl::unexpected(Error(stmts.error().message).context("prepare inserts"));
  // Immediate takes the write lock now, so a competing writer shows up here and not halfway
  // through the inserts.
  auto tx = sqlite::Transaction::begin(db_, sqlite::TxKind::Immediate);
  if (!tx) return tl::unexpected(Error(tx.error().message).context("begin transaction"));

  const hypergraph::SchemaRegistry registry(true);
  PackageWriteCounts counts;
  // Nodes go first, so an edge between nodes of this walk finds them already inserted. A draft
  // that cannot be built is reported and passed over without ending the package.
  for (const auto& draft : walk.nodes) {
    auto node = hypergraph::hash_node_content(draft, registry);
    if (!node) {
      warn(fmt::format("build node: {}", node.error().text()));
      continue;
    }
    auto stored = write_element(*stmts, [&] { return insert_node_row(*stmts, *node); }, warn, "put_node");
    if (!stored) return tl::unexpected(stored.error());
    // False means the element was left out, so the counts cover only rows this call added.
    if (*stored) ++counts.nodes;
  }
  for (const auto& draft : walk.edges) {
    auto edge = hypergraph::hash_edge_content(draft, registry);
    if (!edge) {
      warn(fmt::format("build edge: {}", edge.error().text()));
      continue;
    }
    auto stored = write_element(*stmts, [&] { return insert_edge_rows(*stmts, *edge); }, warn, "put_edge");
    if (!stored) return tl::unexpected(stored.error());
    if (*stored) ++counts.edges;
  }
  if (auto c = tx->commit(); !c) return tl::unexpected(Error(c.error().message).context("commit"));
  return counts;
}

}  // namespace tamrow::rust_indexer
