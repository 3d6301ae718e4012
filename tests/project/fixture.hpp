#pragma once
// A manuscript project in a private directory, and quick looks into its
// workspace graph.
#include "base/sqlite.hpp"
#include "core/reads.hpp"
#include "core/schema.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"
#include "project/workspace_ops.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::testing {

struct ProjectFixture {
  TempDir dir;

  const std::filesystem::path& root() const { return dir.path(); }

  std::string init(const std::string& name = "demo") {
    auto made = project::init_workspace(root(), name);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? made->workspace_id : std::string();
  }

  paths::Workspace open() const {
    auto ws = paths::open_workspace(root());
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().text());
    return std::move(*ws);
  }

  std::size_t count_nodes(const std::string& local) const {
    auto ws = open();
    auto n = core::count_nodes_of_kind(*ws.store, ws.metadata.id, local);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }

  // Every edge of that kind in the workspace.
  std::vector<hypergraph::Edge> edges(const std::string& local) const {
    auto ws = open();
    auto kind = hypergraph::SchemaKind::make(core::core_kind_text(local));
    auto wsid = hypergraph::parse_ulid(ws.metadata.id);
    auto got = ws.store->list_edges_by_kind(*wsid, *kind);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<hypergraph::Edge>{};
  }

  // Raw SQL on a connection of its own, as any other program could run it.
  bool raw_sql_succeeds(const std::string& sql) const {
    auto db = sqlite::Db::open(root() / ".tamrow" / "tamrow.db", sqlite::OpenMode::ReadWrite);
    EXPECT_TRUE(db);
    return db && db->exec(sql).has_value();
  }
};

}  // namespace tamrow::testing
