/*
 * Maps a speaker label to a principal id through one SQLite table. Each call opens its own
 * connection, creates the table if needed, offers a newly generated id and then reads back
 * whichever id the label's row holds. First and later callers therefore take the same path, and
 * the id is parsed only after the commit.
 */
#include "claims/principals.hpp"

#include "base/sqlite.hpp"

#include <fmt/format.h>

namespace tamrow::claims {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS principal_labels ("
    "label TEXT PRIMARY KEY, "
    "principal_id TEXT NOT NULL UNIQUE, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";

ClaimsError sql_error(const sqlite::SqliteError& e) { return ClaimsError::sqlite(e.message); }

}  // namespace

ClaimsResult<hypergraph::Ulid> resolve_principal_label(const std::filesystem::path& workspace_db,
                                                       std::string_view label, const time::Clock& clock) {
  auto db = sqlite::Db::open(workspace_db, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return claims_fail(sql_error(db.error()));
  // Set before the table creation and the transaction, since both can meet another connection's
  // lock and would otherwise fail at once.
  if (auto ok = db->busy_timeout(5000); !ok) return claims_fail(sql_error(ok.error()));
  if (auto ok = db->exec(kCreate); !ok) return claims_fail(sql_error(ok.error()));

  // IMMEDIATE: the write lock is taken at the start, so two first uses
  // queue behind each other instead of both reading "absent".
  auto tx = sqlite::Transaction::begin(*db, sqlite::TxKind::Immediate);
  if (!tx) return claims_fail(sql_error(tx.error()));
  // For a label that already has a row this changes nothing, and the id generated below is simply
  // dropped.
  auto insert = db->prepare("INSERT OR IGNORE INTO principal_labels (label, principal_id) VALUES (?1, ?2)");
  if (!insert) return claims_fail(sql_error(insert.error()));
  if (auto b = insert->bind_text(1, label); !b) return claims_fail(sql_error(b.error()));
  if (auto b = insert->bind_text(2, hypergraph::Ulid::generate(clock).to_string()); !b)
    return claims_fail(sql_error(b.error()));
  if (auto step = insert->step(); !step) return claims_fail(sql_error(step.error()));

  auto select = db->prepare("SELECT principal_id FROM principal_labels WHERE label = ?1");
  if (!select) return claims_fail(sql_error(select.error()));
  if (auto b = select->bind_text(1, label); !b) return claims_fail(sql_error(b.error()));
  auto step = select->step();
  if (!step) return claims_fail(sql_error(step.error()));
  // OR IGNORE also swallows a clash on the UNIQUE principal_id, which leaves the label without a
  // row; that case ends here.
  if (*step != sqlite::StepResult::Row) return claims_fail(ClaimsError::sqlite("Query returned no rows"));
  if (select->column_type(0) != sqlite::ColumnType::Text)
    return claims_fail(ClaimsError::sqlite("stored principal_id is not text"));
  const std::string stored = select->column_text(0);
  if (auto ok = tx->commit(); !ok) return claims_fail(sql_error(ok.error()));

  // A malformed id is reported but its row stays, so later calls for the label meet the same
  // error.
  auto id = hypergraph::parse_ulid(stored);
  if (!id) return claims_fail(ClaimsError::invalid_shape(fmt::format("stored principal_id is malformed: {}", id.error().text())));
  return *id;
}

}  // namespace tamrow::claims
