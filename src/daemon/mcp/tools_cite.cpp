// The citation library tools: search, status, add and the Zotero sync.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "cite/audit/arxiv_ident.hpp"
#include "cite/config/secrets.hpp"
#include "cite/eprint/build.hpp"
#include "cite/eprint/flow.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/ingest/zotero_import.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"
#include "cite/store/library_handle.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "cite/zotero/zotero_pull.hpp"
#include "cite/zotero/zotero_push.hpp"
#include "file-routines/file_routines.hpp"
#include "paths/paths.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

namespace tamrow::daemon::mcp {

namespace {

// Only a missing key counts as absent: a key that is present is read as a string, even when its
// value is null.
std::optional<std::string> opt_string(const json::json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args[key].get<std::string>();
}

// The library's subdirectories, made when missing; no lock.
std::optional<McpError> open_layout(const std::filesystem::path& root) {
  // The result is the reverse of a success flag: nothing means the layout is ready, a value is the
  // error to hand back. Callers therefore write `if (auto e = open_layout(...)) return ...`.
  auto layout = file_routines::open_library_layout(root);
  if (!layout) return mcp_internal(layout.error().message(), "cite_internal");
  return std::nullopt;
}

// The written form of an audit status in the add tool's answer: the
// variant's name in lower case, nothing between the words.
std::string squashed_status(cite::AuditStatus s) {
  std::string name(cite::name_of(s));
  // std::remove only shifts the kept characters forward and returns the new end, so the erase is
  // needed to cut off the leftover tail. A name `pending_doi` becomes `pendingdoi`. Letters are
  // not changed, so the lower case has to come from the name itself.
  name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
  return name;
}

// A fixed ASCII set, so the result does not depend on the locale, and a negative char can be
// passed, which std::isspace does not allow.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Answers with a tool result whose flag is true, where ordinary answers carry false, and not with
// an McpError. The list of working tools is plain text: it has to be edited by hand when a tool is
// added or removed.
ToolOutcome tool_not_available(std::string_view tool_name) {
  return ToolResult{fmt::format("`{}` is not available in this build of tamrow-daemon: its operation has not been "
                                "built yet. The tools that work here are cite_search, cite_status, cite_add, "
                                "cite_sync_zotero, claim_to_citations, tamrow_library_list, "
                                "tamrow_library_get_entry, tamrow_library_ocr_blocks, tamrow_compose, "
                                "report_feedback, tamrow_embed_text, tamrow_score_nli, tamrow_setup_pdf_ml and "
                                "tamrow_claim_verify.",
                                tool_name),
                    true};
}

// ---- cite_search ---------------------------------------------------------------

ToolOutcome tool_cite_search(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string query = args["query"].get<std::string>();
  // A limit of 0 is accepted and gives an empty array.
  const std::uint64_t limit = args.contains("limit") ? args["limit"].get<std::uint64_t>() : 50;
  if (auto e = open_layout(s.library_root)) return tl::unexpected(*e);
  auto index = cite::Index::open(s.library_root);
  if (!index) return tl::unexpected(cite_error_to_mcp_error(index.error()));

  // Wraps the SQLite error as a CiteError so that database failures go through the same mapping as
  // the other library errors.
  auto sql_failure = [](const sqlite::SqliteError& e) {
    return cite_error_to_mcp_error(cite::CiteError{cite::cite_error::Sqlite{e}});
  };
  // SQLite's LIKE: ASCII letters match either case, and "%" and "_" in the
  // query stay wildcards, as the tool has always matched.
  auto stmt = index->db().prepare("SELECT key FROM entries WHERE key LIKE ?1 ORDER BY key");
  if (!stmt) return tl::unexpected(sql_failure(stmt.error()));
  // The added "%" makes this a prefix match: `smith` finds `smith2020` and `Smith2021` but not
  // `blacksmith`, and an empty query finds every key. The text is bound, not pasted into the SQL,
  // so quotes in it are plain data.
  if (auto b = stmt->bind_text(1, query + "%"); !b) return tl::unexpected(sql_failure(b.error()));
  std::vector<std::string> keys;
  // All matching keys are collected here, since the limit is applied only afterwards. A failing
  // step ends the call without a partial answer.
  for (;;) {
    auto step = stmt->step();
    if (!step) return tl::unexpected(sql_failure(step.error()));
    if (*step != sqlite::StepResult::Row) break;
    keys.push_back(stmt->column_text(0));
  }

  json::json hits = json::json::array();
  // The smaller of the two as 64-bit values, so the result always fits size_t: a limit of 50 with
  // 3 keys gives 3. With a limit of 10 and 2 entries that do not load among the first ten, the
  // answer has 8 hits even if more keys match.
  const std::size_t n = std::min<std::uint64_t>(limit, keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Any load failure skips the entry, whereas cite_status ends the whole call on one.
    auto entry = cite::load_entry(s.library_root, keys[i]);
    if (!entry) continue;  // a stale index row: still counts against the limit
    hits.push_back({{"authors", entry->metadata.authors},
                    {"has_pdf", entry->pdf.present},
                    {"key", entry->key},
                    {"title", entry->metadata.title},
                    {"year", entry->metadata.year ? json::json(*entry->metadata.year) : json::json(nullptr)}});
  }
  return json_tool_result(hits);
}

// ---- cite_status ---------------------------------------------------------------

ToolOutcome tool_cite_status(const McpServer& s, const json::json&, const CallContext&) {
  if (auto e = open_layout(s.library_root)) return tl::unexpected(*e);
  // The counts come from the listed entries themselves, not from the index that cite_search reads.
  auto keys = cite::list_entry_keys(s.library_root);
  if (!keys) return tl::unexpected(cite_error_to_mcp_error(keys.error()));
  std::uint64_t verified = 0, verified_non_doi = 0, pending_doi = 0, no_doi = 0, drifted = 0, missing_pdf = 0;
  for (const auto& key : *keys) {
    auto entry = cite::load_entry(s.library_root, key);
    // One entry that does not load fails the call, so the totals returned never leave an entry out
    // silently.
    if (!entry) return tl::unexpected(cite_error_to_mcp_error(entry.error()));
    switch (entry->audit_status) {
      case cite::AuditStatus::verified: ++verified; break;
      case cite::AuditStatus::verified_non_doi: ++verified_non_doi; break;
      case cite::AuditStatus::pending_doi: ++pending_doi; break;
      case cite::AuditStatus::no_doi: ++no_doi; break;
      case cite::AuditStatus::drift_detected: ++drifted; break;
      // Any other status raises no counter, so the five status counts can add up to less than the
      // number of entries.
      default: break;
    }
    // Counted apart from the status: a verified entry without a PDF raises both `verified` and
    // `missing_pdf`.
    if (!entry->pdf.present) ++missing_pdf;
  }
  return json_tool_result({{"drifted", drifted},
                           {"missing_pdf", missing_pdf},
                           {"no_doi", no_doi},
                           {"pending_doi", pending_doi},
                           {"verified", verified},
                           {"verified_non_doi", verified_non_doi}});
}

// ---- cite_add ------------------------------------------------------------------

Result<std::string, McpError> cite_add_identifier(std::string_view id, const std::optional<std::string>& version) {
  // Without a version the identifier goes through unparsed, whatever its type.
  if (!version) return std::string(id);
  auto bad = [](std::string message) {
    return tl::unexpected(
        mcp_invalid_params(fmt::format("unparseable arXiv identifier: {}", message), "cite_add_bad_version"));
  };
  // A view that is trimmed in place, while `*version` stays whole so the messages can quote what
  // the caller wrote.
  std::string_view v = *version;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // One letter at most is dropped: " V2 " becomes "2", while "vv2" and "v 2" fail the digit check
  // below.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Checking the digits first keeps two errors apart: "-3", "2a" and "v" are malformed, and
  // from_chars is then left to fail only on overflow, as with 4294967296, one more than 32 bits
  // hold.
  const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return bad(fmt::format("version must be `N` or `vN`, got `{}`", *version));
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return bad(fmt::format("version out of range: `{}`", *version));
  // Checked on the number, so "0" and "000" are both refused, while "007" is version 7.
  if (n == 0) return bad("arXiv versions are 1-indexed; there is no v0");
  // The id type is not known here: a version given with some other kind of identifier is refused
  // because that identifier does not parse as an arXiv one.
  auto parsed = cite::audit::parse_arxiv_id(id);
  if (!parsed)
    return tl::unexpected(mcp_invalid_params(
        fmt::format("version applies to arXiv identifiers only: {}", parsed.error()), "cite_add_bad_version"));
  // Written from the parsed number, not the caller's text: id 2101.00001 with version "V03" gives
  // 2101.00001v3.
  return fmt::format("{}v{}", parsed->id, n);
}

ToolOutcome tool_cite_add(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string id = args["id"].get<std::string>();
  const std::string id_type = args["id_type"].get<std::string>();
  const bool eprint = args.contains("eprint") ? args["eprint"].get<bool>() : true;
  const bool all_versions = args.contains("eprint_all_versions") && args["eprint_all_versions"].get<bool>();
  // Settled before the library is opened, so a bad version is refused without taking the lock.
  auto identifier = cite_add_identifier(id, opt_string(args, "version"));
  if (!identifier) return tl::unexpected(identifier.error());

  // Held to the end of the call: a second writer fails at once.
  auto library = cite::LibraryHandle::open(s.cite->library_root);
  if (!library) return tl::unexpected(cite_error_to_mcp_error(library.error()));

  const auto& clients = s.cite->clients;
  // Borrowed from the server's clients, which keep ownership.
  const cite::audit::MetadataSource* source = nullptr;
  cite::audit::IdentifierKind kind = cite::audit::IdentifierKind::doi;
  if (id_type == "doi") {
    source = clients.doi.get();
  } else if (id_type == "arxiv") {
    kind = cite::audit::IdentifierKind::arxiv;
    source = clients.arxiv.get();
  } else {
    // Whatever is neither `doi` nor `arxiv` is looked up as an ISBN, so a new id type needs its
    // own branch above.
    kind = cite::audit::IdentifierKind::isbn;
    source = clients.isbn.get();
  }
  cite::ingest::AddContext add_ctx;
  add_ctx.clock = s.settings.clock;
  // A null pointer tells the call that there is no Unpaywall client.
  auto outcome = cite::ingest::add_entry_by_identifier(*library, *identifier, kind, *source,
                                                       clients.unpaywall ? &*clients.unpaywall : nullptr,
                                                       std::nullopt, add_ctx);
  if (!outcome) return tl::unexpected(cite_error_to_mcp_error(outcome.error()));
  using Kind = cite::ingest::AddOutcome::Kind;
  // An unresolved identifier arrives as a successful outcome, so it has to be turned into an error
  // here, before the key is used.
  if (outcome->kind == Kind::Unresolved) return tl::unexpected(mcp_internal(outcome->message, "cite_add_unresolved"));

  json::json answer;
  answer["key"] = outcome->key;
  if (outcome->kind == Kind::Existing) {
    // "existing" stands in the place of an audit status, and false means that this step fetched no
    // PDF, not that the entry lacks one. The eprint step below may replace the false.
    answer["audit_status"] = "existing";
    answer["pdf_acquired"] = false;
  } else {
    // The outcome gives the status, but whether a PDF is there is read from the stored entry.
    auto entry = cite::load_entry(library->root(), outcome->key);
    if (!entry) return tl::unexpected(cite_error_to_mcp_error(entry.error()));
    answer["audit_status"] = squashed_status(outcome->audit_status);
    answer["pdf_acquired"] = entry->pdf.present;
  }

  // Runs for existing entries too, so adding the same arXiv paper again repeats the eprint step.
  // In the other cases the answer has no `eprint` member at all.
  if (eprint && kind == cite::audit::IdentifierKind::arxiv) {
    json::json log = json::json::array();
    json::json report;
    auto cache = cite::eprint::eprint_cache_dir();
    if (!cache) {
      // From here an eprint failure is put in the report and does not fail the call, because the
      // entry is already in the library.
      report = {{"error", cache.error().message()}};
    } else {
      namespace ce = cite::eprint;
      ce::EprintOptions o;
      o.cache_dir = *cache;
      o.base_url = cite::config::service_base_url(clients.config, cite::config::EndpointService::Arxiv,
                                                  cite::audit::kArxivApiRoot);
      o.contact = cite::config::contact_email_for(clients.config, cite::config::EmailService::Arxiv);
      o.versions.kind = all_versions ? ce::VersionSelection::Kind::All : ce::VersionSelection::Kind::Latest;
      o.max_attempts = 4;
      o.build_pdf = true;
      // The identifier still carries any version the caller asked for. The log lives outside the
      // run, so lines gathered before a failure still reach the report.
      auto run = ce::fetch_and_build_eprint(library->root(), outcome->key, *identifier, o,
                                            [&log](std::string_view line) { log.push_back(std::string(line)); });
      if (!run) {
        report = {{"error", run.error().message()}, {"log", log}};
      } else {
        const auto r = run->report();
        report = {{"arxiv_id", run->arxiv_id},
                  {"failed", r.tex_failed},
                  {"fetched", r.tex_fetched},
                  {"log", log},
                  {"no_source", r.tex_no_source},
                  {"pdf", cite::pdf_build_outcome_label(run->pdf.kind)},
                  {"pinned_version", r.pinned_version ? json::json(*r.pinned_version) : json::json(nullptr)},
                  {"versions", run->versions}};
      }
      // Loaded again after a failed run as well as a good one, so `pdf_acquired` tells what the
      // entry holds now. It replaces the value set above, also for an existing entry.
      auto entry = cite::load_entry(library->root(), outcome->key);
      if (!entry) return tl::unexpected(cite_error_to_mcp_error(entry.error()));
      answer["pdf_acquired"] = entry->pdf.present;
    }
    answer["eprint"] = std::move(report);
  }
  return json_tool_result(answer);
}

// ---- cite_sync_zotero ------------------------------------------------------------

ToolOutcome tool_cite_sync_zotero(const McpServer& s, const json::json& args, const CallContext&) {
  std::string direction = "pull";
  if (args.contains("direction")) {
    const auto& d = args["direction"];
    // In the object form the first key is the direction, so {"both": null} reads as "both"; the
    // value under it is ignored.
    direction = d.is_string() ? d.get<std::string>() : d.begin().key();  // "push" or {"push": null}
  }
  auto root = paths::resolve_data_root();
  if (!root)
    return tl::unexpected(mcp_internal(fmt::format("could not resolve secrets path: {}", root.error().message()),
                                       "no_vorlane_root"));
  // The secrets file lies in the data root, which is resolved separately from the library root.
  // Missing credentials end the call before the library is opened.
  auto creds = cite::config::resolve_zotero_credentials(*root / "secrets.toml", std::nullopt);
  if (!creds) return tl::unexpected(cite_error_to_mcp_error(creds.error()));
  // One handle covers both the pull and the push, so the lock is not given up between them.
  auto library = cite::LibraryHandle::open(s.cite->library_root);
  if (!library) return tl::unexpected(cite_error_to_mcp_error(library.error()));
  auto client = cite::zotero::new_zotero_client(s.settings.zotero_base_url, creds->user_id, creds->api_key);
  if (!client) return tl::unexpected(cite_error_to_mcp_error(client.error()));

  // A direction that does not run leaves its numbers at 0; a push alone therefore answers version
  // 0, since only the pull sets it.
  std::uint64_t pulled = 0, conflicts = 0, pushed = 0, version = 0;
  // With "both" the pull goes first, so the push works on a library that already holds the
  // imported items. If the push then fails, the answer is only its error, and nothing here undoes
  // the import.
  if (direction == "pull" || direction == "both") {
    auto pull = cite::zotero::pull_zotero_items(*client, std::nullopt);
    if (!pull) return tl::unexpected(cite_error_to_mcp_error(pull.error()));
    version = pull->library_version;
    auto totals = cite::ingest::import_zotero_items(*library, pull->items, *s.settings.clock);
    if (!totals) return tl::unexpected(cite_error_to_mcp_error(totals.error()));
    pulled = totals->imported;
    conflicts += totals->deduplicated;
  }
  if (direction == "push" || direction == "both") {
    auto stats = cite::zotero::push_zotero_items(library->root(), *client, *s.settings.clock);
    if (!stats) return tl::unexpected(cite_error_to_mcp_error(stats.error()));
    pushed = stats->created + stats->updated;
    // Adds to the pull's deduplicated items: 3 of those and 2 push conflicts are answered as 5.
    conflicts += stats->conflicts;
  }
  return json_tool_result({{"conflicts", conflicts}, {"pulled", pulled}, {"pushed", pushed}, {"version", version}});
}

}  // namespace tamrow::daemon::mcp
