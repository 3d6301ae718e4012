// The `rust` family: queries over an indexed Cargo workspace.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace {

Arg workspace() {
  return option("workspace").path().about("Path to workspace root (defaults to CWD's workspace)");
}

// The subcommand's own output format. It shares its value with the global
// `--format` so both places mean the same thing, but its "human" default is
// kept to this field: copying it into the global option would make piped
// output human text instead of the JSON the global default promises.
Arg format() {
  return option("format").def("human").share_global().about("Output format: human (default) | json");
}

}  // namespace

Command rust_command() {
  return command("rust", "Semantic queries over an indexed Rust workspace")
      .needs_subcommand()
      .sub(command("index", "Index a Rust workspace (or the current directory's workspace)")
               .long_text("Index a Rust workspace (or the current directory's workspace).\n\n"
                          "Persists nodes + edges into ~/.tamrow/rust/<workspace-key>/store.sqlite. "
                          "The workspace-key is the first 16 hex chars of blake3(canonical path).\n\n"
                          "Re-running on an existing store resumes: any crate whose "
                          "tamrow.code.crate node is already present is skipped. This is the "
                          "recovery path after a partial run (e.g. OOM kill on a heavy rustdoc-JSON "
                          "build). Use --force to wipe and rebuild from scratch.")
               .arg(positional("workspace").path().about(
                   "Path to a workspace Cargo.toml or workspace root directory. Defaults to the "
                   "current directory"))
               .arg(flag("force").about(
                   "Delete the existing store and rebuild from scratch. Without this flag, "
                   "re-running resumes from where a previous invocation left off")))
      .sub(command("find-symbol", "Look up a symbol by name (substring match)")
               .arg(positional("name").req().about("Substring to match against symbol names"))
               .arg(option("kind").about(
                   "Restrict to kind: fn | struct | enum | trait | impl | module | ..."))
               .arg(workspace())
               .arg(format()))
      .sub(command("find-impls", "List impls of a trait, or impls for a type")
               .long_text("List impls of a trait, or impls for a type.\n\n"
                          "Queries `tamrow.code.impls_for` edges whose target node name matches "
                          "the given substring.")
               .arg(positional("target").req().about(
                   "Trait or type name (substring match) to find impls for"))
               .arg(workspace())
               .arg(format()))
      .sub(command("find-references",
                   "Find symbols that reference a given symbol (via tamrow.code.references edges)")
               .long_text("Find symbols that reference a given symbol (via tamrow.code.references "
                          "edges).\n\n"
                          "NOTE: rustdoc-JSON does not carry function-call edges, so this surfaces "
                          "type/trait references, not call-site references.  Call-graph extraction "
                          "requires a different tool (rust-analyzer, cargo-call-stack, etc.).")
               .arg(positional("target").req().about(
                   "Symbol name (substring match) \u2014 the *target* of the references"))
               .arg(workspace())
               .arg(format()))
      .sub(command("cites",
                   "List the literature a symbol cites (resolves `[@key]` doc markers against the "
                   "cite library)")
               .arg(positional("target").req().about(
                   "Symbol name (substring match) whose citations to list"))
               .arg(workspace())
               .arg(format()))
      .sub(command("semantic-search", "Semantic (embedding kNN) search over code by natural-language query")
               .long_text("Semantic (embedding kNN) search over code by natural-language query.\n\n"
                          "Builds/refreshes a per-workspace embedding index on first use, which "
                          "spins up the local ML worker (requires `uv` + the tamrow-ml-worker "
                          "crate; override its path with `TAMROW_ML_WORKER_CRATE`).")
               .arg(positional("query").req().about("Natural-language query"))
               .arg(workspace())
               .arg(option("k").u64().about("Max hits (default 10)"))
               .arg(option("kind").about("Optional kind filter (fn / struct / trait / ...)"))
               .arg(format()))
      .sub(command("list-crates", "List crates known to the indexed workspace").arg(workspace()))
      .sub(command("stats", "Aggregate node + edge counts by kind for a workspace").arg(workspace()));
}

Rust fill_rust(const Matches& m) {
  namespace r = args::rust;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "index") return Rust{r::Index{s.opt_path("workspace"), s.flag("force")}};
  if (name == "find-symbol")
    return Rust{r::FindSymbol{s.text("name"), s.opt_text("kind"), s.opt_path("workspace"), s.text("format")}};
  if (name == "find-impls")
    return Rust{r::FindImpls{s.text("target"), s.opt_path("workspace"), s.text("format")}};
  if (name == "find-references")
    return Rust{r::FindReferences{s.text("target"), s.opt_path("workspace"), s.text("format")}};
  if (name == "cites") return Rust{r::Cites{s.text("target"), s.opt_path("workspace"), s.text("format")}};
  if (name == "semantic-search")
    return Rust{r::SemanticSearch{s.text("query"), s.opt_path("workspace"), s.opt_u64("k"),
                                  s.opt_text("kind"), s.text("format")}};
  if (name == "list-crates") return Rust{r::ListCrates{s.opt_path("workspace")}};
  return Rust{r::Stats{s.opt_path("workspace")}};
}

}  // namespace tamrow::cli::grammar
