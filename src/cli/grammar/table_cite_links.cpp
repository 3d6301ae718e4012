// The `cite` subcommands that link entries to what lies beside them:
// arxiv-version-diff to zotero.
#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- linking, supplements and Zotero ---------------------------------------

Form<c::ArxivVersionDiff> arxiv_version_diff_cmd() {
  using Record = c::ArxivVersionDiff;
  // This compares the content of the sources, equations and figures, where `arxiv-diff` compares
  // the metadata fields of two versions. The id is the only required argument. The form leaves
  // `from` and `to` unset when they are omitted, so v1 and the latest version are filled in later.
  return Form<Record>("arxiv-version-diff",
                      "Structurally diff two arXiv versions: fetch both e-print bundles (WI-3), extract "
                      "their equation+figure coordinates (WI-5), and emit a per-item status (Unchanged / "
                      "Renumbered / Moved / Modified / Removed / Added / Unknown). Identity-first "
                      "matching: \\label first, then content-hash, then position")
      .arg(positional(FIELD(id)).req().about("arXiv identifier (bare, versioned, prefixed, or URL)"))
      .arg(option(FIELD(from)).about("Older version to compare from. Defaults to v1"))
      .arg(option(FIELD(to)).about("Newer version to compare to. Defaults to the latest known"));
}

// Both the key and `--pdf` are required, although the second is written as an option: `link
// somekey --pdf paper.pdf`. Without `--force`, an entry that already has a linked PDF is an error,
// so repeating a command does not quietly replace the file.
Form<c::Link> link_cmd() {
  using Record = c::Link;
  return Form<Record>("link", "Attach a PDF to an existing entry")
      .arg(positional(FIELD(key)).req())
      .arg(option(FIELD(pdf)).req())
      .arg(flag(FIELD(force)).about("Overwrite an existing linked PDF rather than erroring"));
}

// The key has to stay ahead of the files, since the files take more than one value: in
// `attach-supplement somekey si.pdf data.csv` the key is `somekey` and the other two are files.
// One `--label` covers the whole call, so files with different roles need separate calls.
Form<c::AttachSupplement> attach_supplement_cmd() {
  using Record = c::AttachSupplement;
  return Form<Record>("attach-supplement",
                      "Attach supplementary material (SI PDF, dataset, structure file) to an existing "
                      "entry. Distinct from the primary PDF; multiple files allowed")
      .arg(positional(FIELD(key)).req())
      .arg(positional(FIELD(files)).req().about("One or more files to attach"))
      .arg(option(FIELD(label)).about(
          "Role label applied to every attached file (e.g. \"SI\")"))
      .arg(flag(FIELD(force)).about(
          "Replace an already-attached file of the same name rather than erroring"));
}

// The keys are optional so that `--all` can stand alone. Eligibility needs every condition at
// once: an entry with a URL and an ISBN stays as it is, because the ISBN already identifies it.
Form<c::PromoteUrl> promote_url_cmd() {
  using Record = c::PromoteUrl;
  return Form<Record>("promote-url",
                      "Promote `pending_doi` entries that have a URL (and no DOI / arXiv id / ISBN) to "
                      "`verified_non_doi`, recording an audit event from the URL fetch. Pass specific "
                      "keys, or `--all` to sweep every eligible entry")
      .arg(positional(FIELD(keys)))
      .arg(flag(FIELD(all)).about(
          "Promote every eligible entry (`pending_doi` + has URL + no DOI/arXiv/ISBN). Mutually "
          "exclusive with positional keys"));
}

// Three ways to pass the key make three pairs that must not meet. The first option declares two of
// them and `--api-key-stdin` declares the last, so `--api-key-env` needs no rule of its own. A
// fourth source would need a conflict with each of these. Giving none of them is valid and leads
// to the prompt.
Form<c::zotero::Login> zotero_login_cmd() {
  using Record = c::zotero::Login;
  return Form<Record>("login",
                      "Persist Zotero credentials to ~/.tamrow/secrets.toml (mode 0600). If "
                      "--api-key / --user-id are omitted, prompts interactively (api-key prompt "
                      "uses no-echo)")
      // One source for the key.
      .arg(option(FIELD(api_key)).conflicts_with(FIELD(api_key_stdin)).conflicts_with(FIELD(api_key_env)))
      .arg(option(FIELD(user_id)))
      // A key typed on the command line is readable by every local user
      // through the process list and lands in shell history; these two
      // carry it in without that.
      .arg(flag(FIELD(api_key_stdin)).conflicts_with(FIELD(api_key_env)).about(
          "Read the API key from the first line of standard input instead of "
          "`--api-key`, which other local users can see in the process list"))
      .arg(option(FIELD(api_key_env)).named("VAR")
               .about("Read the API key from this environment variable (e.g. "
                      "`ZOTERO_API_KEY`) instead of `--api-key`"));
}

Form<c::zotero::Logout> zotero_logout_cmd() {
  // No field is bound here, so the Record alias that FIELD needs is left out and the record type
  // is written directly.
  return Form<c::zotero::Logout>("logout",
                                 "Remove the [zotero] section from ~/.tamrow/secrets.toml. Deletes "
                                 "the file entirely if it becomes empty");
}

// This shares the name `status` with the library's health report. The two do not clash because
// this one is reached only through `zotero`, by way of kZotero.
Form<c::zotero::Status> zotero_status_cmd() {
  return Form<c::zotero::Status>("status",
                                 "Report which resolution path resolves Zotero credentials right "
                                 "now for the current working directory");
}

// These use alternative() directly because cite_sub() is tied to CiteCommand, while this table
// indexes the nested ZoteroCommand.
constexpr Alternative<c::ZoteroCommand> kZotero[] = {
    alternative<c::ZoteroCommand, zotero_login_cmd>(),
    alternative<c::ZoteroCommand, zotero_logout_cmd>(),
    alternative<c::ZoteroCommand, zotero_status_cmd>(),
};
// The nested table covers a variant of its own, so its check takes no starting offset, unlike the
// one for the family's parts.
static_assert(in_variant_order(kZotero));

// The form has no arguments of its own. The chosen subcommand's record is stored in the `command`
// member, and kZotero has to be defined above this point to be passed in.
Form<c::Zotero> zotero_cmd() {
  return Form<c::Zotero>("zotero", "Manage persistent Zotero credentials at ~/.tamrow/secrets.toml")
      .subcommands(&c::Zotero::command, kZotero);
}

}  // namespace

// The position of an entry is its position in CiteCommand, counted from kCiteLinksFirst. A new
// subcommand has to go at the same place in both and raise kCiteLinksCount; the start of the
// reading part then moves by itself, since it is computed from that sum.
constexpr Alternative<CiteCommand> kCiteLinksCommands[] = {
    cite_sub<arxiv_version_diff_cmd>(),
    cite_sub<link_cmd>(),
    cite_sub<attach_supplement_cmd>(),
    cite_sub<promote_url_cmd>(),
    cite_sub<zotero_cmd>(),
};
// The parts before this one hold 7 + 7 + 11 alternatives, so the first index here must be 25 and
// `zotero` must be 29.
static_assert(cite_commands_from(kCiteLinksFirst, kCiteLinksCommands));

}  // namespace tamrow::cli::grammar
