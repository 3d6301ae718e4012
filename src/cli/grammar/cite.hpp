#pragma once
// Records of the `cite` family: `CiteArgs` (the library-root override and
// the chosen subcommand) and one record per subcommand, in the order of the
// subcommands in help. The table in table_cite.cpp declares each argument by
// the field it fills, under the field's name; a field's type says what the
// argument takes and its initialiser is the argument's default.
// Paths keep their bytes as given; nothing is resolved or looked up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace tamrow::cli {

namespace args::cite {

using Path = std::filesystem::path;

// ---- library creation and ingest --------------------------------------------
struct Init {
  bool scan = false;
  std::optional<Path> from;
  bool from_zotero = false;
  bool operator==(const Init&) const = default;
};
struct Add {
  std::vector<std::string> identifiers;
  bool stdin = false;
  std::optional<Path> pdf;
  bool audit_only = false;
  std::uint64_t concurrency = 8;
  std::uint32_t qps = 5;
  bool no_eprint = false;
  bool eprint_all_versions = false;
  bool no_eprint_build = false;
  std::uint64_t eprint_timeout = 180;  // seconds
  std::optional<std::string> version;  // "N" or "vN", unchecked here
  bool operator==(const Add&) const = default;
};
struct AddLocal {
  Path pdf;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::uint32_t> year;
  std::string type = "misc";
  bool deep_scan = false;
  bool operator==(const AddLocal&) const = default;
};
struct SyncZotero {
  bool push = false;
  bool pull = false;
  bool both = false;
  bool operator==(const SyncZotero&) const = default;
};
struct Ingest {
  Path from;
  std::optional<Path> pdf_dir;
  bool only_missing = false;
  bool operator==(const Ingest&) const = default;
};

// ---- rendering, status and verification --------------------------------------
struct Render {
  std::optional<Path> project;
  bool operator==(const Render&) const = default;
};
struct Status {
  std::optional<Path> project;
  bool library_only = false;
  std::optional<std::string> list;
  bool operator==(const Status&) const = default;
};
struct List {
  std::vector<std::string> keys;
  std::optional<Path> project;
  std::optional<std::string> collection;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::uint64_t> limit;
  bool operator==(const List&) const = default;
};
struct Collections {
  std::optional<std::string> name;
  bool prune = false;
  bool operator==(const Collections&) const = default;
};
struct Show {
  std::string key;
  bool operator==(const Show&) const = default;
};
struct Verify {
  bool all = false;
  std::vector<std::string> keys;
  std::string remote = "auto";  // parsed, consulted by nothing
  bool operator==(const Verify&) const = default;
};
struct Backfill {
  bool all = false;
  std::vector<std::string> keys;
  bool dry_run = false;
  bool operator==(const Backfill&) const = default;
};

// ---- acquisition and author ingest ----------------------------------------
struct Acquire {
  std::vector<std::string> collection;
  bool all_missing = false;
  std::vector<std::string> keys;
  bool commit = false;
  bool operator==(const Acquire&) const = default;
};
// Which free assets `ingest-author` attaches; the ordinals are fixed.
enum class AuthorAssets : std::uint8_t { Metadata = 0, Pdf = 1, Tex = 2, All = 3 };
struct IngestAuthor {
  std::vector<std::string> name;
  std::optional<std::string> orcid;
  std::optional<std::string> openalex_id;
  std::optional<std::string> affiliation;
  std::uint64_t top = 25;
  std::optional<std::uint32_t> since;
  AuthorAssets assets = AuthorAssets::Metadata;
  std::uint64_t concurrency = 6;
  std::uint32_t qps = 5;
  bool yes = false;
  bool verify = false;
  std::optional<std::string> collection;
  bool fresh = false;
  bool dry_run = false;
  bool operator==(const IngestAuthor&) const = default;
};

// ---- maintenance -----------------------------------------------------------
struct Migrate {
  bool yes = false;
  std::optional<Path> root;
  bool operator==(const Migrate&) const = default;
};
struct Reindex {
  bool operator==(const Reindex&) const = default;
};
struct PruneStubs {
  bool operator==(const PruneStubs&) const = default;
};
struct MarkNoDoi {
  std::vector<std::string> keys;
  bool dry_run = false;
  bool operator==(const MarkNoDoi&) const = default;
};
struct Doctor {
  bool fix = false;
  std::optional<Path> root;
  bool allow_dirty = false;
  bool artefacts = false;
  bool mark_mismatch = false;  // only with `artefacts`
  bool operator==(const Doctor&) const = default;
};
struct Drift {
  std::optional<Path> root;
  bool all = false;  // never together with `root`
  bool fix = false;
  bool allow_dirty = false;
  bool operator==(const Drift&) const = default;
};
struct MigratePdfDigest {
  bool commit = false;
  bool operator==(const MigratePdfDigest&) const = default;
};
struct MigrateArxivVersion {
  bool from_arxiv = false;
  std::optional<std::uint64_t> limit;
  bool operator==(const MigrateArxivVersion&) const = default;
};

// ---- arXiv sources ---------------------------------------------------------
struct ArxivFetch {
  std::optional<std::string> id;       // absent only with `all`
  std::optional<std::string> version;  // "N" or "vN", unchecked here
  bool all = false;
  bool operator==(const ArxivFetch&) const = default;
};
struct ArxivBuild {
  std::vector<std::string> targets;
  std::optional<std::string> collection;
  bool force = false;
  bool dry_run = false;
  std::string engine = "auto";  // free text; the builder decides
  std::uint64_t timeout = 180;  // seconds per engine attempt
  bool keep_build = false;
  bool operator==(const ArxivBuild&) const = default;
};
struct ArxivDiff {
  std::string id;
  std::optional<std::uint32_t> from;
  std::optional<std::uint32_t> to;
  bool operator==(const ArxivDiff&) const = default;
};

// ---- linking, supplements and Zotero ---------------------------------------
struct ArxivVersionDiff {
  std::string id;
  std::optional<std::uint32_t> from;
  std::optional<std::uint32_t> to;
  bool operator==(const ArxivVersionDiff&) const = default;
};
struct Link {
  std::string key;
  Path pdf;
  bool force = false;
  bool operator==(const Link&) const = default;
};
struct AttachSupplement {
  std::string key;
  std::vector<Path> files;  // at least one
  std::string label;        // empty when not given
  bool force = false;
  bool operator==(const AttachSupplement&) const = default;
};
struct PromoteUrl {
  std::vector<std::string> keys;
  bool all = false;
  bool operator==(const PromoteUrl&) const = default;
};

namespace zotero {
// At most one source of the API key is given. A key typed as `--api-key`
// is visible to every local user in the process list, so it may instead be
// read from standard input or from a named environment variable; see
// take_login_api_key(). With no source at all the login prompts.
struct Login {
  std::optional<std::string> api_key;
  std::optional<std::string> user_id;
  bool api_key_stdin = false;
  std::optional<std::string> api_key_env;  // the variable's name
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace zotero
using ZoteroCommand = std::variant<zotero::Login, zotero::Logout, zotero::Status>;
struct Zotero {
  ZoteroCommand command;
  bool operator==(const Zotero&) const = default;
};

// ---- embedding, search, OCR and fidelity -----------------------------------
struct Embed {
  bool all = false;
  std::vector<std::string> keys;
  std::optional<Path> project;
  bool operator==(const Embed&) const = default;
};
struct Search {
  std::string query;
  std::uint64_t k = 8;
  bool json = false;
  bool with_snippet = false;
  bool operator==(const Search&) const = default;
};
struct Ocr {
  bool all = false;
  std::vector<std::string> keys;
  bool embed_math = false;
  bool operator==(const Ocr&) const = default;
};
struct CheckFidelity {
  Path bundle;
  std::optional<Path> bib;
  std::optional<Path> json;  // where the report goes, not a flag
  std::optional<Path> llm_judge_queue;
  bool operator==(const CheckFidelity&) const = default;
};

// ---- judging, source view and project check --------------------------------
// The request format of `llm-judge next`; unrelated to the root's --format.
enum class LlmJudgeFormat : std::uint8_t { Md, Json };
namespace llm_judge {
struct Status {
  Path batch;
  bool operator==(const Status&) const = default;
};
struct Next {
  Path batch;
  LlmJudgeFormat format = LlmJudgeFormat::Md;
  bool operator==(const Next&) const = default;
};
struct Answer {
  Path batch;
  std::string request_id;
  std::string function;  // not checked against the known functions here
  float confidence = 0;  // not range-checked here
  std::optional<std::string> rationale;
  bool operator==(const Answer&) const = default;
};
struct Commit {
  Path batch;
  bool operator==(const Commit&) const = default;
};
}  // namespace llm_judge
using LlmJudgeCommand =
    std::variant<llm_judge::Status, llm_judge::Next, llm_judge::Answer, llm_judge::Commit>;
struct LlmJudge {
  LlmJudgeCommand command;
  bool operator==(const LlmJudge&) const = default;
};

struct SourceView {
  std::string id;
  bool json = false;
  bool operator==(const SourceView&) const = default;
};
struct CheckProject {
  std::optional<Path> path;
  bool json = false;
  bool operator==(const CheckProject&) const = default;
};

}  // namespace args::cite

// The 37 subcommands of `cite`, in help order.
using CiteCommand = std::variant<
    args::cite::Init, args::cite::Add, args::cite::AddLocal, args::cite::SyncZotero,
    args::cite::Ingest, args::cite::Render, args::cite::Status, args::cite::List,
    args::cite::Collections, args::cite::Show, args::cite::Verify, args::cite::Backfill,
    args::cite::Acquire, args::cite::IngestAuthor, args::cite::Migrate, args::cite::Reindex,
    args::cite::PruneStubs, args::cite::MarkNoDoi, args::cite::Doctor, args::cite::Drift,
    args::cite::MigratePdfDigest, args::cite::MigrateArxivVersion, args::cite::ArxivFetch,
    args::cite::ArxivBuild, args::cite::ArxivDiff, args::cite::ArxivVersionDiff, args::cite::Link,
    args::cite::AttachSupplement, args::cite::PromoteUrl, args::cite::Zotero, args::cite::Embed,
    args::cite::Search, args::cite::Ocr, args::cite::CheckFidelity, args::cite::LlmJudge,
    args::cite::SourceView, args::cite::CheckProject>;

struct CiteArgs {
  std::optional<std::filesystem::path> library;
  CiteCommand command;
  bool operator==(const CiteArgs&) const = default;
};

}  // namespace tamrow::cli

namespace tamrow::cli::grammar {
struct Command;
class Matches;
template <class R>
struct Probe;

// The `cite` command with its `--library` option and its subcommands.
Command cite_command();
// The same with, of its subcommands, only the one that the first word of
// `argv` after "cite" naming one names (all when no word does): all that
// a command line can reach, and a fraction of the whole to build.
Command cite_command_for(const std::vector<std::string>& argv);

// Reads the `cite` level of a parse. The errors are those of a table and a
// reader that disagree (a subcommand or a value the reader cannot find);
// the parser never hands over such a level.
tl::expected<CiteArgs, std::string> parse_cite_args(const Matches& m);
// Reads the `cite llm-judge` level, with the same kind of errors.
tl::expected<args::cite::LlmJudgeCommand, std::string> parse_llm_judge_args(const Matches& m);

// parse_cite_args for the top-level table: a reader error stops the program,
// since it means the table itself is broken.
CiteArgs fill_cite(const Matches& m);

// Every argument of the family with the field it fills, for the test that
// gives each one a value and looks for it in that field and nowhere else.
// Probe is defined in bound_args.hpp.
std::vector<Probe<CiteArgs>> cite_fields();
}  // namespace tamrow::cli::grammar
