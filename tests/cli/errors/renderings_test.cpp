/*
 * Holds the debug text and cause chains of citation, hypergraph, core, adapter and worker errors
 * to exact strings. debug_form renders an error on one line or in pretty form, error_cause gives
 * the next link as display and debug text or nothing, and error_chain collects the links from the
 * error itself down to the deepest cause. Most tests run over a table of errors with their
 * expected text, so a new kind of error normally needs just a new row.
 */
#include "cli/errors/renderings/renderings.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tamrow::cli::errors {
namespace {

namespace ce = cite::cite_error;
namespace we = ml::worker_error;
using hypergraph::HypergraphError;

const json::JsonError kJson{json::JsonError::Category::Syntax, "expected value", 3, 7};

// Lets a table row name just the ce type: the argument converts to Value at the call and is then
// moved into the CiteError.
cite::CiteError cite_of(cite::CiteError::Value v) { return cite::CiteError{std::move(v)}; }

// One row of the citation table. A cause of nullopt is an expectation in itself: error_cause must
// then return nothing.
struct CiteCase {
  cite::CiteError error;
  std::string debug;
  std::optional<std::string> cause;  // the next link's display text
};

TEST(CiteErrorRendering, DebugFormsAndCauses) {
  // A row has a cause only where the error wraps a lower-level failure, such as an I/O, TOML,
  // SQLite, HTTP or JSON one. Text that is merely a field, like the detail "503" of
  // UpstreamUnavailable, does not count as one. For Http the two forms differ: the debug text
  // shows kind, detail and curl_code, while the cause displays just "timeout: after 200 ms".
  const CiteCase cases[] = {
      {cite_of(ce::Io{ENOENT, "No such file or directory"}),
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))", "No such file or directory"},
      {cite_of(ce::TomlParse{"/lib/a.toml", "expected `=` at line 2"}),
       R"(TomlParse { path: "/lib/a.toml", source: "expected `=` at line 2" })", "expected `=` at line 2"},
      {cite_of(ce::TomlSerialise{"unsupported value"}), R"(TomlSerialise("unsupported value"))", "unsupported value"},
      {cite_of(ce::Sqlite{{5, 5, "database is locked"}}),
       R"(Sqlite(SqliteError { code: 5, extended_code: 5, message: "database is locked" }))", "database is locked"},
      {cite_of(ce::Http{"crossref lookup", {http::HttpErrorKind::Timeout, "after 200 ms", 28}}),
       R"(Http { operation: "crossref lookup", source: HttpError { kind: Timeout, detail: "after 200 ms", curl_code: 28 } })",
       "timeout: after 200 ms"},
      {cite_of(ce::EntryNotFound{"smith2020"}), R"(EntryNotFound { key: "smith2020" })", std::nullopt},
      {cite_of(ce::SupplementAlreadyAttached{"k", "s.pdf"}),
       R"(SupplementAlreadyAttached { key: "k", filename: "s.pdf" })", std::nullopt},
      {cite_of(ce::AuditFailed{"crossref", "10.1/x"}), R"(AuditFailed { verifier: "crossref", identifier: "10.1/x" })",
       std::nullopt},
      {cite_of(ce::UpstreamUnavailable{"arxiv", "2101.00001", 3, "503"}),
       R"(UpstreamUnavailable { service: "arxiv", identifier: "2101.00001", attempts: 3, detail: "503" })",
       std::nullopt},
      {cite_of(ce::LibraryLocked{}), "LibraryLocked", std::nullopt},
      {cite_of(ce::ZoteroUnauthorised{}), "ZoteroUnauthorised", std::nullopt},
      {cite_of(ce::ZoteroRateLimited{30}), "ZoteroRateLimited { retry_after_seconds: 30 }", std::nullopt},
      {cite_of(ce::ZoteroConflict{42}), "ZoteroConflict { server_version: 42 }", std::nullopt},
      {cite_of(ce::Json{kJson}), R"(Json(Error("expected value", line: 3, column: 7)))", "expected value at line 3 column 7"},
      {cite_of(ce::ZoteroCredentialsMissing{"ZOTERO_API_KEY", "ZOTERO_USER_ID", "/h/secrets.toml"}),
       R"(ZoteroCredentialsMissing { api_key_env: "ZOTERO_API_KEY", user_id_env: "ZOTERO_USER_ID", secrets_path: "/h/secrets.toml" })",
       std::nullopt},
      {cite_of(ce::InvalidArxivId{"ab\"c", "bad\nid"}), R"(InvalidArxivId { raw: "ab\"c", reason: "bad\nid" })",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's expected text to any failure below, which would otherwise not tell which row
    // it came from.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_form(c.error), c.debug);
    auto cause = error_cause(c.error);
    // Presence is compared before content, so both a missing and an unexpected cause fail here.
    // The condition below then keeps an empty optional from being dereferenced.
    EXPECT_EQ(cause.has_value(), c.cause.has_value());
    if (cause && c.cause) {
      EXPECT_EQ(cause->display, *c.cause);
    }
    // The chain begins with the error itself, not with its cause, so even an error without a cause
    // has a front().
    EXPECT_EQ(error_chain(c.error).front().display, c.error.message());
  }
}

TEST(CiteErrorRendering, PrettyFormNestsFourSpacesPerLevel) {
  EXPECT_EQ(debug_form(cite_of(ce::AuditFailed{"crossref", "10.1/x"}), true),
            "AuditFailed {\n"
            "    verifier: \"crossref\",\n"
            "    identifier: \"10.1/x\",\n"
            "}");
  // Two levels deep: SqliteError stands at 4 spaces and its fields at 8. Each item, the last
  // included, ends with a comma, and the closing bracket returns to the indent of its opening
  // line.
  EXPECT_EQ(debug_form(cite_of(ce::Sqlite{{5, 5, "locked"}}), true),
            "Sqlite(\n"
            "    SqliteError {\n"
            "        code: 5,\n"
            "        extended_code: 5,\n"
            "        message: \"locked\",\n"
            "    },\n"
            ")");
  // With no fields there is nothing to break over lines, so the pretty form equals the compact
  // one.
  EXPECT_EQ(debug_form(cite_of(ce::LibraryLocked{}), true), "LibraryLocked");
}

TEST(HypergraphErrorRendering, DebugFormsAndCauses) {
  struct Case {
    HypergraphError error;
    std::string debug;
    std::optional<std::string> cause;
  };
  // A malformed kind is shown as a bare string, while the rows that carry a well-formed kind wrap
  // it in SchemaKind. Only the ULID and JSON rows have a cause; the text given to storage or
  // append_only_violation is part of the error itself.
  const Case cases[] = {
      {HypergraphError::malformed_schema_kind("claim"), R"(MalformedSchemaKind("claim"))", std::nullopt},
      {HypergraphError::unknown_schema_kind("tamrow.x"), R"(UnknownSchemaKind(SchemaKind("tamrow.x")))", std::nullopt},
      {HypergraphError::schema_compile("tamrow.x", "bad"),
       R"(SchemaCompile { kind: SchemaKind("tamrow.x"), message: "bad" })", std::nullopt},
      {HypergraphError::schema_validation("tamrow.x", {"a", "b"}),
       R"(SchemaValidation { kind: SchemaKind("tamrow.x"), errors: ["a", "b"] })", std::nullopt},
      {HypergraphError::invalid_ulid(ids::UlidError::InvalidLength), "InvalidUlid(InvalidLength)", "invalid length"},
      {HypergraphError::append_only_violation("no"), R"(AppendOnlyViolation("no"))", std::nullopt},
      {HypergraphError::storage("disk"), R"(Storage("disk"))", std::nullopt},
      {HypergraphError::json(kJson), R"(Serialization(Error("expected value", line: 3, column: 7)))",
       "expected value at line 3 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_form(c.error), c.debug);
    auto cause = error_cause(c.error);
    EXPECT_EQ(cause.has_value(), c.cause.has_value());
    if (cause && c.cause) {
      EXPECT_EQ(cause->display, *c.cause);
    }
  }
  // The debug text of a cause is the bare name, unlike its display text, which the chain test
  // below expects to be "invalid character".
  EXPECT_EQ(error_cause(HypergraphError::invalid_ulid(ids::UlidError::InvalidChar))->debug, "InvalidChar");
}

TEST(CoreErrorRendering, DebugFormsOfCoreAndAdapterErrors) {
  using core::AdapterError;
  using core::CoreError;
  using K = CoreError::Kind;
  // The single text given to of() appears under a field name that depends on the kind: key, id or
  // entity, or no name at all for WorkspaceNotFound. from_io chooses between two forms: with an
  // errno it renders Os with the system's message, so "open /p: " is dropped, and without one it
  // renders Custom with the whole text.
  const std::pair<CoreError, std::string> core_cases[] = {
      {CoreError::of(K::WorkspaceNotFound, "/p"), R"(WorkspaceNotFound("/p"))"},
      {CoreError::of(K::CitationMissingPdf, "k"), R"(CitationMissingPdf { key: "k" })"},
      {CoreError::of(K::ClaimMissingProvenance, "c1"), R"(ClaimMissingProvenance { id: "c1" })"},
      {CoreError::of(K::AppendOnlyViolation, "node"), R"(AppendOnlyViolation { entity: "node" })"},
      {CoreError::from_io(Error("open /p: Permission denied", EACCES)),
       R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"},
      {CoreError::from_io(Error("short read")), R"(Io(Custom { kind: Other, error: "short read" }))"},
      {CoreError::from_json(kJson), R"(Serialization(Error("expected value", line: 3, column: 7)))"},
      {CoreError::from(HypergraphError::invalid_ulid(ids::UlidError::InvalidChar)), "Hypergraph(InvalidUlid(InvalidChar))"},
      {CoreError::from(AdapterError::from(HypergraphError::storage("x"))), R"(Adapter(Hypergraph(Storage("x"))))"},
  };
  for (const auto& [e, debug] : core_cases) EXPECT_EQ(debug_form(e), debug);

  // Kinds without data render as a bare name, those with one value as a tuple, and InvalidAttr,
  // which has two, with named fields.
  const std::pair<AdapterError, std::string> adapter_cases[] = {
      {AdapterError::wrong_namespace("other.claim"), R"(WrongNamespace(SchemaKind("other.claim")))"},
      {AdapterError::missing_kind(), "MissingKind"},
      {AdapterError::not_an_object(), "NotAnObject"},
      {AdapterError::missing_attr("text"), R"(MissingAttr("text"))"},
      {AdapterError::invalid_attr("confidence", "not a number"), R"(InvalidAttr { name: "confidence", message: "not a number" })"},
      {AdapterError::unknown_edge_kind("cites"), R"(UnknownEdgeKind("cites"))"},
  };
  for (const auto& [e, debug] : adapter_cases) EXPECT_EQ(debug_form(e), debug);
}

TEST(CoreErrorRendering, ChainsFollowNestedEnumerationsToTheEnd) {
  using core::AdapterError;
  using core::CoreError;
  // The ULID error is wrapped three times, by the hypergraph, adapter and core errors, which makes
  // four links in all.
  const auto wrapped = CoreError::from(AdapterError::from(HypergraphError::invalid_ulid(ids::UlidError::InvalidChar)));
  const auto chain = error_chain(wrapped);
  // An ASSERT because the lines below index up to chain[3], which a shorter chain would not have.
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0].display, wrapped.text());
  // Each step down the chain removes one outer layer: this link has lost the Adapter wrapper, the
  // next one loses Hypergraph as well, and the last is the ULID error alone.
  EXPECT_EQ(chain[1].debug, "Hypergraph(InvalidUlid(InvalidChar))");
  EXPECT_EQ(chain[2].debug, "InvalidUlid(InvalidChar)");
  EXPECT_EQ(chain[3].display, "invalid character");

  // Errors that wrap nothing give a chain of one, the error itself.
  EXPECT_EQ(error_chain(CoreError::of(CoreError::Kind::NodeNotFound, "n1")).size(), 1u);
  EXPECT_EQ(error_chain(AdapterError::missing_attr("x")).size(), 1u);
  EXPECT_EQ(error_cause(CoreError::from_sqlite({1, 1, "no such table: nodes"}))->display, "no such table: nodes");

  const auto cmd = to_command_error(CoreError::from(HypergraphError::storage("disk full"))).context("open workspace");
  // The conversion joins the display texts of the chain with ": ", outermost first, and the
  // context goes in front of them. Here the core error's own text is followed by that of the
  // hypergraph error it wraps, "storage error: disk full".
  EXPECT_EQ(cmd.message(), "open workspace: " + CoreError::from(HypergraphError::storage("disk full")).text() +
                               ": storage error: disk full");
  // A converted core error has none of the coded kinds, so it is classified as E0000, with or
  // without context.
  EXPECT_EQ(error_code_of(cmd), ErrorCode::E0000);
}

TEST(WorkerErrorRendering, DebugFormsAndCauses) {
  // from_errno receives just the number and supplies the kind and message itself, so ENOENT
  // becomes code 2, NotFound and the system's wording. Timeouts go through the same duration
  // format as elsewhere: 1500 ms is shown as 1.5s.
  const std::pair<ml::WorkerError, std::string> cases[] = {
      {{we::Spawn{"/opt/w", ml::OsError::from_errno(ENOENT), "ml"}},
       R"(Spawn { path: "/opt/w", source: Os { code: 2, kind: NotFound, message: "No such file or directory" } })"},
      {{we::Io{ml::OsError::from_errno(EPIPE)}}, R"(Io(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }))"},
      {{we::Timeout{std::chrono::seconds(60)}}, "Timeout(60s)"},
      {{we::Timeout{std::chrono::milliseconds(1500)}}, "Timeout(1.5s)"},
      {ml::WorkerError::remote("model missing"), R"(Remote("model missing"))"},
      {ml::WorkerError::protocol("no id"), R"(Protocol("no id"))"},
      {{we::Serialisation{kJson}}, R"(Serialization(Error("expected value", line: 3, column: 7)))"},
  };
  for (const auto& [e, debug] : cases) EXPECT_EQ(debug_form(e), debug);

  // The OCR client's errors show the same debug form; only the text names the worker.
  const ml::WorkerError ml_spawn{we::Spawn{"/opt/w", ml::OsError::from_errno(EACCES), "ml"}};
  const ml::WorkerError ocr_spawn{we::Spawn{"/opt/w", ml::OsError::from_errno(EACCES), "ocr"}};
  EXPECT_EQ(debug_form(ml_spawn), debug_form(ocr_spawn));
  // The pretty form is compared too, so the worker's name must stay out of both layouts.
  EXPECT_EQ(debug_form(ml_spawn, true), debug_form(ocr_spawn, true));

  // The cause is the operating system's error alone; the path belongs to the Spawn error around
  // it.
  EXPECT_EQ(error_cause(ml_spawn)->display, "Permission denied");
  // Timeout and Remote hold a duration and a text, not another error, so the chain ends with them.
  EXPECT_FALSE(error_cause(ml::WorkerError{we::Timeout{std::chrono::seconds(1)}}).has_value());
  EXPECT_FALSE(error_cause(ml::WorkerError::remote("x")).has_value());
  // Compared with the JSON error's own message(), so the cause must pass that text on unchanged.
  EXPECT_EQ(error_cause(ml::WorkerError{we::Serialisation{kJson}})->display, kJson.message());
}

}  // namespace
}  // namespace tamrow::cli::errors
