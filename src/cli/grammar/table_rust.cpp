// The `rust` family: queries over an indexed Cargo workspace.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace rust_rows {

namespace r = args::rust;

// Shared by the query subcommands so that the option reads the same in each. The return type
// demands that R has a workspace member of type std::optional<Path>; a record without one fails to
// compile. The optional keeps an omitted path distinct from a given one.
template <class R>
Field<R, std::optional<Path>> workspace() {
  using Record = R;
  // FIELD finds the member through the local alias Record, so the alias is needed although nothing
  // else here mentions it.
  return option(FIELD(workspace)).about("Path to workspace root (defaults to CWD's workspace)");
}

// The subcommand's own output format. It shares its value with the global
// `--format` so both places mean the same thing, but its "human" default is
// kept to this field: copying it into the global option would make piped
// output human text instead of the JSON the global default promises.
template <class R>
Field<R, std::string> format() {
  using Record = R;
  return option(FIELD(format)).share_global().about("Output format: human (default) | json");
}

// Takes the workspace as a positional argument, where the other subcommands take it as an option
// through workspace<>(). It has no format option of its own. Both arguments may be left out:
// without a path the help promises the current directory, and without force an existing store is
// resumed.
Form<r::Index> index_cmd() {
  using Record = r::Index;
  return Form<Record>("index", "Index a Rust workspace (or the current directory's workspace)")
      .long_text("Index a Rust workspace (or the current directory's workspace).\n\n"
                 "Persists nodes + edges into ~/.tamrow/rust/<workspace-key>/store.sqlite. "
                 "The workspace-key is the first 16 hex chars of blake3(canonical path).\n\n"
                 "Re-running on an existing store resumes: any crate whose "
                 "tamrow.code.crate node is already present is skipped. This is the "
                 "recovery path after a partial run (e.g. OOM kill on a heavy rustdoc-JSON "
                 "build). Use --force to wipe and rebuild from scratch.")
      .arg(positional(FIELD(workspace)).about(
          "Path to a workspace Cargo.toml or workspace root directory. Defaults to the "
          "current directory"))
      .arg(flag(FIELD(force)).about(
          "Delete the existing store and rebuild from scratch. Without this flag, "
          "re-running resumes from where a previous invocation left off"));
}

// Only the name is required. The values listed for kind are help text and not a choice list
// declared here, so a new kind needs no change beyond the wording.
Form<r::FindSymbol> find_symbol_cmd() {
  using Record = r::FindSymbol;
  return Form<Record>("find-symbol", "Look up a symbol by name (substring match)")
      .arg(positional(FIELD(name)).req().about("Substring to match against symbol names"))
      .arg(option(FIELD(kind)).about("Restrict to kind: fn | struct | enum | trait | impl | module | ..."))
      .arg(workspace<Record>())
      .arg(format<Record>());
}

// One positional serves both questions, impls of a trait and impls for a type: the form has no
// switch to tell them apart, and the text given is matched as a substring of the target node's
// name.
Form<r::FindImpls> find_impls_cmd() {
  using Record = r::FindImpls;
  return Form<Record>("find-impls", "List impls of a trait, or impls for a type")
      .long_text("List impls of a trait, or impls for a type.\n\n"
                 "Queries `tamrow.code.impls_for` edges whose target node name matches "
                 "the given substring.")
      .arg(positional(FIELD(target)).req().about("Trait or type name (substring match) to find impls for"))
      .arg(workspace<Record>())
      .arg(format<Record>());
}

// The target is the symbol being referred to, not the one that refers. The long text states the
// limit on function calls because a user would otherwise read an empty answer as "never called".
Form<r::FindReferences> find_references_cmd() {
  using Record = r::FindReferences;
  return Form<Record>("find-references",
                      "Find symbols that reference a given symbol (via tamrow.code.references edges)")
      .long_text("Find symbols that reference a given symbol (via tamrow.code.references "
                 "edges).\n\n"
                 "NOTE: rustdoc-JSON does not carry function-call edges, so this surfaces "
                 "type/trait references, not call-site references.  Call-graph extraction "
                 "requires a different tool (rust-analyzer, cargo-call-stack, etc.).")
      .arg(positional(FIELD(target)).req().about(
          "Symbol name (substring match) \u2014 the *target* of the references"))
      .arg(workspace<Record>())
      .arg(format<Record>());
}

// The target here is the symbol that does the citing, the opposite direction from
// find_references_cmd, whose target is the one referred to.
Form<r::Cites> cites_cmd() {
  using Record = r::Cites;
  return Form<Record>("cites",
                      "List the literature a symbol cites (resolves `[@key]` doc markers against the "
                      "cite library)")
      .arg(positional(FIELD(target)).req().about("Symbol name (substring match) whose citations to list"))
      .arg(workspace<Record>())
      .arg(format<Record>());
}

// The default of 10 for k stands only in the help text here, since the option sets no def().
// Whoever changes the default must keep this wording in step with the code that reads the record.
Form<r::SemanticSearch> semantic_search_cmd() {
  using Record = r::SemanticSearch;
  return Form<Record>("semantic-search", "Semantic (embedding kNN) search over code by natural-language query")
      .long_text("Semantic (embedding kNN) search over code by natural-language query.\n\n"
                 "Builds/refreshes a per-workspace embedding index on first use, which "
                 "spins up the local ML worker (requires `uv` + the tamrow-ml-worker "
                 "crate; override its path with `TAMROW_ML_WORKER_CRATE`).")
      .arg(positional(FIELD(query)).req().about("Natural-language query"))
      .arg(workspace<Record>())
      .arg(option(FIELD(k)).about("Max hits (default 10)"))
      .arg(option(FIELD(kind)).about("Optional kind filter (fn / struct / trait / ...)"))
      .arg(format<Record>());
}

// Spells out its record type instead of declaring the alias Record, because no FIELD is used in
// the body. It adds no format option, so the only format setting a user can give is the global
// one; the same holds for stats_cmd.
Form<r::ListCrates> list_crates_cmd() {
  return Form<r::ListCrates>("list-crates", "List crates known to the indexed workspace")
      .arg(workspace<r::ListCrates>());
}

Form<r::Stats> stats_cmd() {
  return Form<r::Stats>("stats", "Aggregate node + edge counts by kind for a workspace").arg(workspace<r::Stats>());
}

// The rows read left to right, then down, and must follow the order of RustCommand's alternatives:
// index, find-symbol, find-impls, find-references, and so on to stats.
constexpr Alternative<RustCommand> kSubcommands[] = {
    alternative<RustCommand, index_cmd>(),           alternative<RustCommand, find_symbol_cmd>(),
    alternative<RustCommand, find_impls_cmd>(),      alternative<RustCommand, find_references_cmd>(),
    alternative<RustCommand, cites_cmd>(),           alternative<RustCommand, semantic_search_cmd>(),
    alternative<RustCommand, list_crates_cmd>(),     alternative<RustCommand, stats_cmd>(),
};
static_assert(in_variant_order(kSubcommands));

// The parent declares no options of its own; each subcommand brings what it needs, which is why
// workspace and format are repeated through the helpers above.
Form<Rust> rust_form() {
  using Record = Rust;
  return Form<Record>("rust", "Semantic queries over an indexed Rust workspace")
      .subcommands(&Record::command, kSubcommands);
}

}  // namespace rust_rows

// The name in rust_form must equal the one in the top-level table, because root_table compares the
// two and aborts when they differ.
Command rust_command() { return rust_rows::rust_form().build(); }

Rust fill_rust(const Matches& m) { return filled<rust_rows::rust_form>(m); }

std::vector<Probe<CliCommand>> rust_fields() { return fields_of<rust_rows::rust_form>(); }

}  // namespace tamrow::cli::grammar
