// `cite arxiv-diff`: the field-by-field differences between arXiv's records
// of two versions of one paper, and `cite migrate-arxiv-version`.

#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/ingest/arxiv_pin.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

// One differing field, with both values already flattened to text. diff_entries builds these and
// the command either prints them or writes them as JSON, so neither output needs to know the
// field's original type.
struct FieldChange {
  std::string field;
  std::string from;
  std::string to;
};

// Folds an absent value into empty text, so diff_entries treats an absent field and a present but
// empty one as equal and reports no change between them.
std::string opt_text(const std::optional<std::string>& s) { return s.value_or(""); }

// The separator goes in only once `out` holds something, so {"A", "B"} gives "A; B" and an empty
// list gives "". Order is kept, so the same authors in another order count as a change.
std::string join_authors(const std::vector<std::string>& a) {
  std::string out;
  for (const auto& x : a) out += (out.empty() ? "" : "; ") + x;
  return out;
}

// `a` supplies the `from` side and `b` the `to` side. Only unequal fields are kept, in the order
// of the calls below, which is also the order of the output; equal records give an empty list.
std::vector<FieldChange> diff_entries(const cite::audit::ArxivEntry& a, const cite::audit::ArxivEntry& b) {
  std::vector<FieldChange> out;
  // The strings are taken by value so they can be moved into the result. The comparison has to
  // come before the moves.
  auto cmp = [&out](std::string field, std::string x, std::string y) {
    if (x != y) out.push_back({std::move(field), std::move(x), std::move(y)});
  };
  cmp("title", a.title, b.title);
  cmp("authors", join_authors(a.authors), join_authors(b.authors));
  cmp("summary", a.summary, b.summary);
  cmp("comment", opt_text(a.comment), opt_text(b.comment));
  cmp("license", opt_text(a.license), opt_text(b.license));
  cmp("doi", opt_text(a.doi), opt_text(b.doi));
  cmp("journal_ref", opt_text(a.journal_ref), opt_text(b.journal_ref));
  cmp("withdrawn", a.withdrawn ? "true" : "false", b.withdrawn ? "true" : "false");
  return out;
}

cite::CiteHttpClient arxiv_api(const cite::config::GlobalConfig& config) {
  return cite::build_cite_http_client(
      cite::config::service_base_url(config, cite::config::EndpointService::Arxiv, cite::audit::kArxivApiRoot),
      cite::config::contact_email_for(config, cite::config::EmailService::Arxiv));
}

}  // namespace

// Reads arXiv and the configuration only; the library argument is unused and no entry is touched.
// Every probe must succeed before anything is written, so a failure never leaves half a diff on
// the output.
CmdStatus run_cite_arxiv_diff(const Path& /*library*/, const args::cite::ArxivDiff& a, const CiteIo& io) {
  auto parsed = cite::audit::parse_arxiv_id(a.id);
  if (!parsed) return tl::unexpected(plain(fmt::format("unparseable arxiv id: {}", parsed.error())));
  const std::string id = parsed->id;
  auto config = cite::clients::load_cite_global_config();
  if (!config) return tl::unexpected(settings_failure(config.error()));
  cite::CiteHttpClient api = arxiv_api(*config);
  const auto seams = eprint_seams(io);
  const cite::ingest::ArxivProbeContext ctx{{seams.limiter, seams.clock}, seams.sleeper};
  constexpr std::uint32_t kAttempts = 4;

  const std::uint32_t from = a.from.value_or(1);
  // The target version is the explicit `to` if given, else the suffix of the id, else the latest
  // one, which costs an extra probe. An id ending in v3 with neither option set compares v1 with
  // v3.
  std::optional<std::uint32_t> to = a.to ? a.to : parsed->version;
  if (!to) {
    auto latest = cite::ingest::probe_arxiv_metadata_with_retry(api, id, std::nullopt, kAttempts, {}, ctx);
    if (!latest) return tl::unexpected(cite_failure("fetch latest", latest.error()));
    // The result has two layers: the outer one fails when the probe itself failed, the inner one
    // is empty when arXiv answered without an entry. Each gets its own message.
    if (!*latest) return tl::unexpected(plain(fmt::format("arXiv returned no entry for {}", id)));
    if (!(*latest)->latest_version)
      return tl::unexpected(plain(fmt::format("arXiv response for {} did not report a version number", id)));
    to = (*latest)->latest_version;
  }
  std::optional<cite::audit::ArxivEntry> records[2];
  const std::uint32_t wanted[2] = {from, *to};
  // Leaves the loop only with both records filled, which is what makes the two dereferences after
  // it valid.
  for (int i = 0; i < 2; ++i) {
    auto got = cite::ingest::probe_arxiv_metadata_with_retry(api, id, wanted[i], kAttempts, {}, ctx);
    if (!got) return tl::unexpected(cite_failure(fmt::format("fetch v{}", wanted[i]), got.error()));
    if (!*got) return tl::unexpected(plain(fmt::format("arXiv returned no entry for {}v{}", id, wanted[i])));
    records[i] = std::move(*got);
  }
  const auto changes = diff_entries(*records[0], *records[1]);

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("arxiv_id").string(id);
    w.key("changes").begin_array();
    for (const auto& c : changes) {
      w.begin_object();
      w.key("field").string(c.field);
      w.key("from").string(c.from);
      w.key("to").string(c.to);
      w.end_object();
    }
    w.end_array();
    w.key("from").unsigned_integer(from);
    w.key("to").unsigned_integer(*to);
    w.end_object();
    out = envelope_with_data("cite.arxiv-diff", data, io.deterministic);
  } else {
    out = fmt::format("arxiv-diff {}: v{} -> v{}\n", id, from, *to);
    if (changes.empty()) out += "  no field differences\n";
    for (const auto& c : changes) out += fmt::format("  {}:\n    - {}\n    + {}\n", c.field, c.from, c.to);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// ---- cite migrate-arxiv-version ------------------------------------------------------

CmdStatus run_cite_migrate_arxiv_version(const Path& library, const args::cite::MigrateArxivVersion& a,
                                         const CiteIo& io) {
  // Plain lines in every output format.
  auto print = [&io](const std::string& line) { (void)io.out(line + "\n"); };
  // Nothing below uses `lib` by name, but it stays in scope until the function returns, through
  // the entry writes and the final reindex. Don't narrow its scope.
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("migrate-arxiv-version", keys.error()));

  // These need not add up to `examined`: an entry whose id is already canonical and has no version
  // is counted there and nowhere else.
  std::uint64_t examined = 0, populated = 0, already = 0, no_arxiv = 0;
  std::vector<std::string> unparseable;
  for (const auto& key : *keys) {
    auto entry = cite::load_entry(library, key);
    if (!entry) return tl::unexpected(cite_failure("migrate-arxiv-version", entry.error()));
    ++examined;
    auto& m = entry->metadata;
    if (!m.arxiv_id) {
      ++no_arxiv;
      continue;
    }
    if (m.arxiv_version) {
      ++already;
      continue;
    }
    auto parsed = cite::audit::parse_arxiv_id(*m.arxiv_id);
    // An id that doesn't parse is left as it is and listed after the totals; it doesn't stop the
    // run, while an entry that can't be read or written does.
    if (!parsed) {
      unparseable.push_back(fmt::format("{}: {} ({})", key, *m.arxiv_id, parsed.error()));
      continue;
    }
    // An id already in canonical form without a version has nothing to
    // move: rewriting it would add the same event on every run.
    if (!parsed->version && *m.arxiv_id == parsed->id) continue;
    // One timestamp serves both `updated_at` and the audit event, so the two agree.
    const time::UtcTime now = io.clock->now();
    // Splits the stored id: one ending in v2 loses the suffix, the version becomes 2 and the event
    // reads "migrate:arxiv_version:v2". A non-canonical id without a version is only rewritten;
    // its event ends in "none", and it still counts as populated.
    m.arxiv_id = parsed->id;
    m.arxiv_version = parsed->version;
    entry->updated_at = now;
    cite::AuditEvent ev;
    ev.at = now;
    ev.by = cite::MetadataSource::manual;
    ev.schema_version = entry->schema_version;
    ev.fields_changed = {fmt::format("migrate:arxiv_version:{}",
                                     parsed->version ? fmt::format("v{}", *parsed->version) : std::string("none"))};
    // The event joins the entry before the write, so the change and its record are stored
    // together.
    entry->audits.push_back(std::move(ev));
    if (auto w = cite::write_entry(library, *entry); !w)
      return tl::unexpected(cite_failure("migrate-arxiv-version", w.error()));
    ++populated;
  }
  print(fmt::format("examined: {}  populated: {}  already: {}  no-arxiv: {}  unparseable: {}", examined, populated,
                    already, no_arxiv, unparseable.size()));
  for (const auto& l : unparseable) print(fmt::format("  unparseable: {}", l));

  // Runs after the local pass, so the resolver finds ids that have already been split and versions
  // that needed no request.
  if (a.from_arxiv) {
    auto config = cite::clients::load_cite_global_config();
    if (!config) return tl::unexpected(settings_failure(config.error()));
    cite::CiteHttpClient api = arxiv_api(*config);
    auto cache = cite::eprint::eprint_cache_dir();
    if (!cache)
      return tl::unexpected(plain(fmt::format("cannot determine the e-print cache: {}", cache.error().message())));
    const auto seams = eprint_seams(io);
    cite::ingest::ArxivResolveContext ctx;
    ctx.probe = {{seams.limiter, seams.clock}, seams.sleeper};
    ctx.clock = io.clock;
    std::optional<std::size_t> limit;
    if (a.limit) limit = static_cast<std::size_t>(*a.limit);
    auto report = cite::ingest::resolve_arxiv_versions(
        limit, library, api, *cache, [&print](std::string_view l) { print(std::string(l)); }, 4, ctx);
    if (!report) return tl::unexpected(cite_failure("resolve versions", report.error()));
    print(fmt::format("resolve: candidates {}  from cache {}  from arXiv {}  unresolved {}  failed {}{}",
                      report->candidates, report->from_cache, report->from_arxiv, report->unresolved.size(),
                      report->failed.size(), report->stopped_at_limit ? "  (stopped at --limit)" : ""));
    for (const auto& l : report->failed) print("  " + l);
    for (const auto& l : report->unresolved) print("  " + l);
  }
  // One reindex covers both passes. It also runs when no entry changed.
  if (auto r = cite::reindex_library(library); !r) return tl::unexpected(cite_failure("reindex after migrate", r.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
