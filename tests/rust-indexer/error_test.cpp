/*
 * Fixes the exact message for errors built through the IndexerError factories. Each row pairs a
 * constructed error with its full text, and one loop compares them, so a change of wording,
 * punctuation or quoting shows up here. Callers see these texts directly, some of them wrapped in
 * a longer line.
 */
#include "base/json_read.hpp"
#include "rust-indexer/error.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

TEST(IndexerError, DisplayTexts) {
  json::JsonError cause = json::missing_field("_format_version");
  cause.line = 1;
  cause.column = 2;
  // The rows hold finished errors, so nothing fails for real. An exit code of -1 is printed as it
  // is, and an empty detail leaves the colon and space at the end.
  const struct {
    IndexerError error;
    std::string text;
  } cases[] = {
      {IndexerError::metadata("boom"), "cargo metadata failed: boom"},
      // "reading" stays, also for a failed sidecar write.
      {IndexerError::io("/s/workspace_id.txt", "Permission denied"),
       "io error reading /s/workspace_id.txt: Permission denied"},
      {IndexerError::rustdoc("p", -1, "bad"), "rustdoc subprocess for `p` failed (exit -1): bad"},
      {IndexerError::rustdoc("p", 101, ""), "rustdoc subprocess for `p` failed (exit 101): "},
      {IndexerError::no_lib_target("tool"),
       "package `tool` has no documentable library target (lib/rlib/cdylib/dylib/staticlib/proc-macro)"},
      {IndexerError::parse("geo", cause),
       "rustdoc JSON parse failed for `geo`: missing field `_format_version` at line 1 column 2"},
      {IndexerError::format_version_mismatch(61, 60),
       "format_version mismatch: rustdoc emitted 61, indexer pinned to 60; bump the toolchain or "
       "`tamrow-rustdoc-reader` to match"},
      {IndexerError::substrate(hypergraph::HypergraphError::storage("disk I/O error")),
       "substrate write failed: storage error: disk I/O error"},
      {IndexerError::no_index("/w"), "no index found for workspace at /w; run `tamrow rust index /w` first"},
      {IndexerError::missing_workspace_id_sidecar("/s/workspace_id.txt"),
       "missing workspace_id sidecar at /s/workspace_id.txt; the index store may be corrupt"},
      {IndexerError::invalid_workspace_id("/s/w.txt", "invalid ULID: invalid length"),
       "invalid workspace_id in sidecar at /s/w.txt: invalid ULID: invalid length"},
      {IndexerError::workspace_root_not_found("/a/b"), "no Cargo.toml found walking up from /a/b"},
      {IndexerError::bad_schema_kind("structs", "m"), "invalid schema kind structs: m"},
      {IndexerError::semantic("dim"), "semantic index error: dim"},
  };
  // Not fatal, so one run reports all texts that differ.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace tamrow::rust_indexer
