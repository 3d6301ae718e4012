/*
 * Carries a parsed command line, as plain values, to the code that runs the chosen command.
 * Control follows the nesting: `Cli` holds one command, and where that is a family a second
 * variant picks the subcommand, in some families with shared options stored beside it. The records
 * check nothing themselves: an initialiser supplies a default, an empty optional means that no
 * value was stored, and contradictory flags can both be set. Defaulted equality compares every
 * member, down through nested variants.
 */
#pragma once
// The parsed argument records of `tamrow`: `Cli` holds the global options
// and one `CliCommand`, a variant whose alternatives are the 35 top-level
// commands in their help order, so the program dispatches with std::visit.
//
// Records of one family live in `args::<family>`; an alternative is either
// an empty marker (a command without arguments), a record, or a family's own
// subcommand variant. Paths keep their bytes as given; nothing is resolved.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/cite.hpp"

namespace tamrow::cli {

using Path = std::filesystem::path;

// ---- workspace and manuscript ----------------------------------------------
struct Init {
  // A plain string cannot show absence: a name never filled in and an empty one look alike.
  std::string name;
  bool operator==(const Init&) const = default;
};
struct Check {
  // Equality follows order and repeats, so {"a", "b"} and {"b", "a"} make two different records.
  std::vector<std::string> check;
  bool json = false;
  // The two paths are independent members: either, both or neither may hold a value.
  std::optional<Path> baseline;
  std::optional<Path> write_baseline;
  bool fix = false;
  bool operator==(const Check&) const = default;
};
struct Build {
  // With no members to compare, two values are always equal; the type alone carries the
  // information.
  bool operator==(const Build&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Verify {
  // Paths compare element by element without touching the disk: "a//b" equals "a/b", but "a/./b"
  // does not.
  Path path;
  std::optional<std::string> entry;
  bool operator==(const Verify&) const = default;
};

// ---- formalize -------------------------------------------------------------
namespace args::formalize {
// Inside this namespace `Check` means this record and hides the top-level one, while `Path` still
// resolves to the alias outside. Code elsewhere must qualify the name to reach this record.
struct Check {
  std::optional<std::string> slice;
  bool fail_on_dag = false;
  // Repeated in all four formalize records, which is why FormalizeCommand can stand in CliCommand
  // without a wrapper holding shared options.
  std::optional<Path> lean_root;
  bool operator==(const Check&) const = default;
};
struct Status {
  std::optional<Path> lean_root;
  bool operator==(const Status&) const = default;
};
struct Approve {
  std::string binding_id;
  std::string by;
  bool yes = false;
  std::optional<Path> lean_root;
  bool operator==(const Approve&) const = default;
};
struct Receipt {
  std::string binding_id;
  std::optional<Path> lean_root;
  bool operator==(const Receipt&) const = default;
};
}  // namespace args::formalize
using FormalizeCommand = std::variant<args::formalize::Check, args::formalize::Status,
                                      args::formalize::Approve, args::formalize::Receipt>;

// ---- provenance and numerics -----------------------------------------------
struct Numerics {
  bool operator==(const Numerics&) const = default;
};
struct Trace {
  std::string claim_id;
  bool operator==(const Trace&) const = default;
};
struct Coverage {
  bool operator==(const Coverage&) const = default;
};
struct StaleSummaries {
  bool operator==(const StaleSummaries&) const = default;
};
struct Materialize {
  bool operator==(const Materialize&) const = default;
};

// ---- compose ---------------------------------------------------------------
struct ComposeArgs {
  std::string query;
  // Left empty rather than given a number, so a reader can tell an omitted count from a stored 0.
  // `embedder` below cannot show that difference: it reads "bge" whether omitted or given as such.
  std::optional<std::uint64_t> top_k;
  std::optional<Path> workspace;
  std::string embedder = "bge";
  bool operator==(const ComposeArgs&) const = default;
};

// ---- claim -----------------------------------------------------------------
namespace args::claim {
struct Add {
  std::string workspace;
  std::string text;
  std::vector<std::string> evidence;
  std::string provenance = "manual";
  bool verified = false;
  std::optional<std::string> source_doc;
  std::optional<std::string> speaker_label;
  bool operator==(const Add&) const = default;
};
struct Ingest {
  std::string workspace;
  Path file;
  bool operator==(const Ingest&) const = default;
};
struct One {
  std::string claim_id;
  bool operator==(const One&) const = default;
};
struct All {
  bool continue_on_error = false;
  std::uint64_t concurrency = 64;
  bool operator==(const All&) const = default;
};
using ClaimVerifyCommand = std::variant<One, All>;
// `workspace` sits beside the variant, so it is available whichever of One and All was chosen. A
// default-constructed record holds One with an empty `claim_id`, because a variant starts at its
// first alternative; reordering the alternatives would change that.
struct ClaimVerifyArgs {
  ClaimVerifyCommand command;
  std::optional<Path> workspace;
  bool operator==(const ClaimVerifyArgs&) const = default;
};
}  // namespace args::claim
using ClaimCommand = std::variant<args::claim::Add, args::claim::Ingest, args::claim::ClaimVerifyArgs>;

// ---- rag -------------------------------------------------------------------
namespace args::rag {
struct Query {
  std::string query;
  std::uint64_t k = 5;
  std::optional<std::string> corpus;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  std::optional<std::string> collection;
  bool hybrid = false;
  bool rerank = false;
  // Keeps its 50 while `rerank` is false, so a depth alone does not show that reranking was asked
  // for; test the flag.
  std::uint64_t rerank_depth = 50;
  // Follows float comparison: a stored NaN makes the record unequal even to a copy of itself.
  std::optional<float> min_score;
  bool operator==(const Query&) const = default;
};
struct Sync {
  std::string corpus = "library";
  // Both depth flags start false and nothing here stops both being true, so a reader has to handle
  // all four combinations.
  bool shallow = false;
  bool deep = false;
  bool force = false;
  std::optional<Path> root;
  std::optional<std::string> project;
  bool operator==(const Sync&) const = default;
};
struct Rebuild {
  bool deep = false;
  bool force = false;
  bool operator==(const Rebuild&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Prune {
  // Unlike the corpus of Sync, this has no "library" to fall back on: left unfilled it is an empty
  // string.
  std::string corpus;
  std::optional<std::string> project;
  bool yes = false;
  bool operator==(const Prune&) const = default;
};
}  // namespace args::rag
using RagCommand = std::variant<args::rag::Query, args::rag::Sync, args::rag::Rebuild,
                                args::rag::Status, args::rag::Doctor, args::rag::Prune>;
// The two directories belong to the family, so code can read them before it visits `command` and
// need not know which subcommand was chosen.
struct RagArgs {
  std::optional<Path> rag_dir;
  std::optional<Path> library;
  RagCommand command;
  bool operator==(const RagArgs&) const = default;
};

// ---- results ---------------------------------------------------------------
namespace args::results {
struct Sync {
  bool operator==(const Sync&) const = default;
};
struct Status {
  std::optional<std::string> id;
  bool operator==(const Status&) const = default;
};
struct Trace {
  std::string id;
  bool operator==(const Trace&) const = default;
};
}  // namespace args::results
using ResultsCommand = std::variant<args::results::Sync, args::results::Status, args::results::Trace>;
// Shares the pattern of RagArgs and adds `root`. The directories are separate members from those
// of RagArgs, so a value set in one record has no effect on the other.
struct ResultsArgs {
  std::optional<Path> root;
  std::optional<Path> rag_dir;
  std::optional<Path> library;
  ResultsCommand command;
  bool operator==(const ResultsArgs&) const = default;
};

// ---- account, installation and update --------------------------------------
struct Login {
  bool emit_code = false;
  bool no_browser = false;
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};

// ---- rust ------------------------------------------------------------------
namespace args::rust {
struct Index {
  std::optional<Path> workspace;
  bool force = false;
  bool operator==(const Index&) const = default;
};
struct FindSymbol {
  std::string name;
  std::optional<std::string> kind;
  std::optional<Path> workspace;
  // Five records of this family each write this default themselves, so changing it means changing
  // all five. Index, ListCrates and Stats have no format.
  std::string format = "human";
  bool operator==(const FindSymbol&) const = default;
};
// Has the same members as FindReferences and Cites, so only the type tells the three apart.
// Turning them into aliases of one record would put that type into RustCommand more than once, and
// std::get by type would no longer compile.
struct FindImpls {
  std::string target;
  std::optional<Path> workspace;
  std::string format = "human";
  bool operator==(const FindImpls&) const = default;
};
struct FindReferences {
  std::string target;
  std::optional<Path> workspace;
  std::string format = "human";
  bool operator==(const FindReferences&) const = default;
};
struct Cites {
  std::string target;
  std::optional<Path> workspace;
  std::string format = "human";
  bool operator==(const Cites&) const = default;
};
struct SemanticSearch {
  std::string query;
  std::optional<Path> workspace;
  // Empty when omitted, unlike the `k` of the rag query, which is already 5; the fallback has to
  // come from the code that reads this.
  std::optional<std::uint64_t> k;
  std::optional<std::string> kind;
  std::string format = "human";
  bool operator==(const SemanticSearch&) const = default;
};
struct ListCrates {
  std::optional<Path> workspace;
  bool operator==(const ListCrates&) const = default;
};
struct Stats {
  std::optional<Path> workspace;
  bool operator==(const Stats&) const = default;
};
}  // namespace args::rust
using RustCommand =
    std::variant<args::rust::Index, args::rust::FindSymbol, args::rust::FindImpls,
                 args::rust::FindReferences, args::rust::Cites, args::rust::SemanticSearch,
                 args::rust::ListCrates, args::rust::Stats>;
struct Rust {
  RustCommand command;
  bool operator==(const Rust&) const = default;
};

// Two of the flags are negatives, so a default-constructed record opts out of nothing and is not a
// dry run.
struct MigrateArgs {
  bool dry_run = false;
  bool no_client = false;
  bool no_modify_path = false;
  bool operator==(const MigrateArgs&) const = default;
};
struct ClaudePluginPath {
  bool operator==(const ClaudePluginPath&) const = default;
};

// ---- daemon ----------------------------------------------------------------
namespace args::daemon {
struct Install {
  bool operator==(const Install&) const = default;
};
// Variant equality compares the active alternative first, so a DaemonCommand holding Start differs
// from one holding Stop although both records are empty.
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Restart {
  bool operator==(const Restart&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Logs {
  bool follow = false;
  bool operator==(const Logs&) const = default;
};
}  // namespace args::daemon
using DaemonCommand =
    std::variant<args::daemon::Install, args::daemon::Start, args::daemon::Stop, args::daemon::Restart,
                 args::daemon::Status, args::daemon::Uninstall, args::daemon::Logs>;

namespace args::update {
struct Check {
  bool operator==(const Check&) const = default;
};
// The only update record with a member: Apply{true} and Apply{false} differ, while Check and Info
// are pure markers.
struct Apply {
  bool allow_major = false;
  bool operator==(const Apply&) const = default;
};
struct Info {
  bool operator==(const Info&) const = default;
};
}  // namespace args::update
using UpdateCommand = std::variant<args::update::Check, args::update::Apply, args::update::Info>;
struct Update {
  // Empty when no subcommand was stored, which is a state of its own: Update{} is not equal to an
  // Update holding Check. Test it before visiting; without the optional, a default record would
  // silently mean Check.
  std::optional<UpdateCommand> command;
  bool operator==(const Update&) const = default;
};

// The reception service's built-in address, which the help of
// `reception lookup --base-url` names and the reception command uses when
// no `--base-url` is given.
inline constexpr const char* kReceptionDefaultBaseUrl = "https://tamrow.dev";

// ---- reception, extract, explain, feedback, fleet --------------------------
namespace args::reception {
struct Lookup {
  std::string canonical_id;
  bool json = false;
  // Stays empty when omitted instead of being filled with kReceptionDefaultBaseUrl, so the record
  // still shows whether an address was given.
  std::optional<std::string> base_url;
  bool operator==(const Lookup&) const = default;
};
struct Refresh {
  std::string canonical_id;
  std::optional<std::string> base_url;
  bool operator==(const Refresh&) const = default;
};
}  // namespace args::reception
using ReceptionCommand = std::variant<args::reception::Lookup, args::reception::Refresh>;

namespace args::extract {
struct Segment {
  Path file;
  Path out;
  bool operator==(const Segment&) const = default;
};
struct GoldInit {
  Path segments;
  Path out;
  // Starts false here and in Import, so overwriting consent, or whatever a reader ties to it, has
  // to be set explicitly.
  bool force = false;
  bool operator==(const GoldInit&) const = default;
};
struct Batch {
  Path segments;
  Path out;
  bool prefilter = false;
  std::optional<Path> classifier;
  bool operator==(const Batch&) const = default;
};
struct EmbedGold {
  // A list, where the other extract records hold single paths; it may be empty here, and its order
  // counts in equality.
  std::vector<Path> gold;
  Path out;
  bool operator==(const EmbedGold&) const = default;
};
struct Prompt {
  Path batch;
  bool operator==(const Prompt&) const = default;
};
struct AnswerBatch {
  Path batch;
  Path responses;
  bool operator==(const AnswerBatch&) const = default;
};
struct Eval {
  Path gold;
  Path batches;
  bool operator==(const Eval&) const = default;
};
struct Import {
  Path file;
  std::string dataset;
  Path out;
  bool force = false;
  bool operator==(const Import&) const = default;
};
struct Coherence {
  Path file;
  bool operator==(const Coherence&) const = default;
};
struct Citations {
  Path segments;
  std::optional<Path> bib;
  bool operator==(const Citations&) const = default;
};
}  // namespace args::extract
using ExtractCommand =
    std::variant<args::extract::Segment, args::extract::GoldInit, args::extract::Batch,
                 args::extract::EmbedGold, args::extract::Prompt, args::extract::AnswerBatch,
                 args::extract::Eval, args::extract::Import, args::extract::Coherence,
                 args::extract::Citations>;

// Code and list flag are independent, so the record can also hold both or neither; a reader must
// decide those two cases as well.
struct ExplainArgs {
  std::optional<std::string> code;
  bool list = false;
  bool operator==(const ExplainArgs&) const = default;
};
struct FeedbackCmd {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<Path> context_file;
  std::optional<std::string> dedup_key;
  bool operator==(const FeedbackCmd&) const = default;
};
struct FleetArgs {
  std::optional<std::string> machine_id;
  std::optional<std::string> account_id;
  // Unsigned and optional: a stored 0 differs from no value, and a negative number cannot be
  // represented.
  std::optional<std::uint64_t> stale_secs;
  std::optional<std::uint32_t> limit;
  bool operator==(const FleetArgs&) const = default;
};

// ---- schema, completions, repl ---------------------------------------------
struct Schema {
  bool operator==(const Schema&) const = default;
};
// The enumerators have no explicit values, so they number 0 to 4 in this order and inserting one
// shifts those after it.
enum class CompletionShell { Bash, Zsh, Fish, Powershell, Elvish };
struct Completions {
  CompletionShell shell = CompletionShell::Bash;
  bool operator==(const Completions&) const = default;
};
struct Repl {
  bool operator==(const Repl&) const = default;
};

// ---- daemon-side families ---------------------------------------------------
namespace args::pdf_ml {
struct Setup {
  // All three records of this family write this default separately; change them together, or setup
  // and ingest would fall back to different backends.
  std::string backend = "mineru";
  bool operator==(const Setup&) const = default;
};
struct Status {
  std::string backend = "mineru";
  bool operator==(const Status&) const = default;
};
struct Ingest {
  std::string workspace;
  Path file;
  std::string backend = "mineru";
  bool operator==(const Ingest&) const = default;
};
}  // namespace args::pdf_ml
using PdfMlCommand = std::variant<args::pdf_ml::Setup, args::pdf_ml::Status, args::pdf_ml::Ingest>;
struct PdfMl {
  PdfMlCommand command;
  bool operator==(const PdfMl&) const = default;
};

namespace args::gpu {
struct Release {
  // Release{} leaves this false; Resume and Status carry no state, so this flag is the one value
  // within GpuCommand besides the choice of alternative.
  bool hold = false;
  bool operator==(const Release&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace args::gpu
using GpuCommand = std::variant<args::gpu::Release, args::gpu::Resume, args::gpu::Status>;
struct Gpu {
  GpuCommand command;
  bool operator==(const Gpu&) const = default;
};

// The top-level commands, in declaration (and help) order.
using CliCommand = std::variant<
    Init, Check, Build, Status, Doctor, Verify, FormalizeCommand, Numerics, Trace, Coverage,
    StaleSummaries, Materialize, ComposeArgs, ClaimCommand, CiteArgs, RagArgs, ResultsArgs, Login,
    Logout, Whoami, Rust, MigrateArgs, ClaudePluginPath, DaemonCommand, Update, ReceptionCommand,
    ExtractCommand, ExplainArgs, FeedbackCmd, FleetArgs, Schema, Completions, Repl, PdfMl, Gpu>;

// An aggregate without constructors, so positional initialisation depends on member order; a new
// member in the middle shifts the values after it.
struct Cli {
  std::string socket;
  std::optional<std::string> format;
  bool quiet = false;
  // Holds 0 to 255; incrementing it past 255 wraps to 0.
  std::uint8_t verbose = 0;
  // A default-constructed Cli holds Init with an empty name, the first alternative, so it cannot
  // signal that no command was chosen. A visitor must accept every alternative, and the bare
  // family variants among them, such as FormalizeCommand, need a second visit.
  CliCommand command;
  // `--socket` was on the command line (else `socket` is its default).
  bool socket_given = false;
  bool operator==(const Cli&) const = default;
};

}  // namespace tamrow::cli
