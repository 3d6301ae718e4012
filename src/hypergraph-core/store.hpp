#pragma once
// HypergraphStore: the nodes and edges of a workspace graph in one SQLite
// database. Append-only: it offers inserts and reads, and the schema itself
// makes the database refuse any UPDATE or DELETE of a graph row.

#include "base/sqlite.hpp"
#include "base/sqlite_log.hpp"
#include "hypergraph-core/records.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::hypergraph {

class HypergraphStore {
 public:
  // Takes over a connection that the caller has opened and configured
  // (journal mode, busy timeout); the schema is applied separately by
  // migrate_hypergraph_schema. In write-ahead-log mode the log is copied
  // back into the file away from the commits (sqlite::LogCopier), which
  // would otherwise hold up every reader and writer of the store for the
  // copy and its flush.
  explicit HypergraphStore(sqlite::Db db);
  ~HypergraphStore();
  HypergraphStore(const HypergraphStore&) = delete;
  HypergraphStore& operator=(const HypergraphStore&) = delete;

  // Other thresholds for copying the log back, in pages (tests).
  void set_checkpoint_pages(int background, int in_commit);

  HgStatus insert_node(const Node& node);
  // The edge row and all its target rows in one transaction.
  HgStatus insert_edge(const Edge& edge);

  // The node with that id in any workspace, or nothing when there is none.
  // A database failure is an error, never "no node": a busy database must
  // not make a stored node look absent.
  HgResult<std::optional<Node>> get_node(const NodeId& id);
  HgResult<std::vector<Node>> list_nodes_by_kind(const Ulid& workspace_id, const SchemaKind& kind);
  // The nodes of one kind whose `name` attribute is a string containing
  // `part` (case-sensitive), filtered by SQLite so that the other nodes are
  // never read. An empty `part` gives every node of the kind, named or not.
  HgResult<std::vector<Node>> list_nodes_by_kind_named(const Ulid& workspace_id, const SchemaKind& kind,
                                                       std::string_view part);
  HgResult<std::vector<Edge>> list_edges_by_kind(const Ulid& workspace_id, const SchemaKind& kind);
  // Edges whose source is `node`, of any workspace.
  HgResult<std::vector<Edge>> list_edges_from(const NodeId& node);
  // The node with that id and the edges whose source it is, read from one
  // snapshot of the file (an edge stored meanwhile is in both or neither),
  // or nothing when there is no such node.
  struct NodeWithEdges {
    Node node;
    std::vector<Edge> edges;
  };
  HgResult<std::optional<NodeWithEdges>> get_node_with_edges(const NodeId& id);
  // Edges naming `node` among their targets, each edge once.
  HgResult<std::vector<Edge>> list_edges_to(const NodeId& node);

  // The nodes of one kind stored after row `after_row`, in the order they
  // were stored, with the row number of the last one (`after_row` when
  // there are none). Stored rows never change, so a caller that keeps what
  // it read and asks again from its last row stays complete.
  struct RowsSince {
    std::vector<Node> nodes;
    std::int64_t last_row = 0;
  };
  HgResult<RowsSince> list_nodes_by_kind_since(const Ulid& workspace_id, const SchemaKind& kind,
                                               std::int64_t after_row);

  // The id and a few string attributes of every node of one kind, handed to
  // `row` one node at a time without building its record: for each of
  // `keys`, the attribute's text when the node's attributes are an object
  // holding a string under that key, else nothing. The attribute text is
  // read by SQLite, so a scan of many nodes that needs a few strings of each
  // parses and keeps no whole record. A key holding a quote or a backslash
  // is refused; a stored attribute text that is not JSON fails the scan.
  // `row` runs while the store is read, so it must not call the store.
  using AttrStringsRow =
      std::function<void(std::string_view id, std::span<const std::optional<std::string>> values)>;
  HgStatus scan_node_attr_strings(const Ulid& workspace_id, const SchemaKind& kind,
                                  std::span<const std::string_view> keys, const AttrStringsRow& row);

  // The highest row numbers of the node, edge and edge target tables (0 for
  // an empty table). Rows are only ever added, so while these stay the same
  // the file holds the same graph.
  struct RowMark {
    std::int64_t nodes = 0;
    std::int64_t edges = 0;
    std::int64_t edge_targets = 0;
    bool operator==(const RowMark&) const = default;
  };
  HgResult<RowMark> row_mark();

  // Rows of one workspace; other workspaces in the same file are not counted.
  HgResult<std::uint64_t> count_workspace_nodes(const Ulid& workspace_id);
  HgResult<std::uint64_t> count_workspace_edges(const Ulid& workspace_id);

  // Batches of complete records (ids, hashes and times as they stand; no
  // schema check), in one transaction with statements prepared once: all
  // are written or none. A record whose id is stored is skipped, its stored
  // row kept. An edge's target rows are written only when its edge row was
  // new, so a stored edge never gains targets: that would change what the
  // edge says under the same id and content hash. An empty batch touches
  // nothing.
  HgStatus insert_nodes_ignoring_existing(std::span<const Node> nodes);
  HgStatus insert_edges_ignoring_existing(std::span<const Edge> edges);
  // Nodes and edges of one batch in one transaction: a reader sees all of
  // them or none.
  HgStatus insert_ignoring_existing(std::span<const Node> nodes, std::span<const Edge> edges);

  // A batch written as insert_ignoring_existing writes it, left uncommitted:
  // the caller writes the same change into its other stores meanwhile and
  // commits the graph last, so the graph never holds what they refused.
  // The store stays locked for the caller until commit, or until the
  // insert is dropped, which takes its rows back. Committed or dropped on
  // the thread that began it, before the store's next operation there.
  class OpenInsert {
   public:
    OpenInsert(OpenInsert&&) noexcept;
    OpenInsert& operator=(OpenInsert&&) noexcept;
    ~OpenInsert();
    // Ends the insert either way: a failed commit has taken the rows back.
    HgStatus commit();

   private:
    friend class HypergraphStore;
    struct State;
    explicit OpenInsert(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  HgResult<OpenInsert> begin_insert_ignoring_existing(std::span<const Node> nodes, std::span<const Edge> edges);

 private:
  friend HgStatus migrate_hypergraph_schema(HypergraphStore& store);
  friend class StoreLock;

  std::mutex mutex_;
  bool poisoned_ = false;  // a holder of the mutex failed inside
  sqlite::Db db_;
  // Statements by their text, prepared on first use and kept: the store runs
  // a few shapes of statement many times. Guarded by mutex_.
  std::map<std::string, sqlite::Stmt, std::less<>> statements_;

  // Connections that only read, over the same file in write-ahead-log mode,
  // one per reader running at the moment up to kReadConnections: reads run
  // side by side instead of queueing on mutex_ (a reader that the system
  // puts aside holds up no other). Every read runs on db_ for a database
  // without a file or a log, and when no read connection can be had.
  struct ReadConnection {
    sqlite::Db db;
    std::map<std::string, sqlite::Stmt, std::less<>> statements;
  };
  static constexpr int kReadConnections = 8;
  std::unique_ptr<ReadConnection> take_reader();
  void give_back(std::unique_ptr<ReadConnection> reader);
  std::string read_file_;
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<ReadConnection>> idle_readers_;  // guarded by readers_mutex_
  int open_readers_ = 0;                                       // guarded by readers_mutex_

  std::unique_ptr<sqlite::LogCopier> log_copier_;
};

// Creates whatever of the graph schema (tables, indexes, append-only
// triggers) the database lacks; running it again changes nothing.
HgStatus migrate_hypergraph_schema(HypergraphStore& store);

// How a failed insert is reported: a constraint violation (duplicate id,
// missing column value, a trigger's abort) is AppendOnlyViolation, anything
// else Storage, both with the database's text.
HypergraphError map_insert_error(const sqlite::SqliteError& error);

}  // namespace tamrow::hypergraph
