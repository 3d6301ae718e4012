/*
 * Carries out two commands: a fidelity check of the citations in a bundle, and a comparison of two
 * versions of one arXiv paper. print_check_fidelity_report fills the runner's settings from the
 * global config and `io`, runs it, writes the JSON file if one was asked for, prints an envelope
 * or plain lines, and last derives the exit status from what stayed unchecked or unread.
 * run_cite_arxiv_version_diff settles which two versions to compare, takes a snapshot of each and
 * prints their differences. Both take clock and limiter from `io`, so the caller controls time and
 * pacing.
 */
#include "cli/cite_commands/fidelity_commands.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/retry.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/eprint/build.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/errors/codes.hpp"
#include "cli/support/progress.hpp"
#include "eprint-diff/eprint_diff.hpp"
#include "fidelity-runner/run.hpp"
#include "fidelity-runner/runner.hpp"
#include "paths/paths.hpp"
#include "public-apis/crossref/article_search.hpp"
#include "public-apis/legal/courtlistener.hpp"
#include "public-apis/legal/eurlex.hpp"
#include "public-apis/legal/fedreg.hpp"
#include "public-apis/legal/hudoc.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {

namespace fr = fidelity_runner;
namespace ed = eprint_diff;
using cite::config::EndpointService;

void fidelity_err_line(std::string_view text) {
  // The lock is recursive, so a thread that already holds it can print through here without
  // blocking itself. Write and flush both happen under it, which keeps a line in one piece among
  // the other holders' output.
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Which fields of the verdict are read depends on its kind; the kinds not listed are explained by
// `reason`. A drift from version 1 to 3 starts "v1 -> v3: equations ...", and a PreciseDrift adds
// the cited place at the end.
std::string verdict_detail(const fidelity::Verdict& v) {
  using K = fidelity::Verdict::Kind;
  switch (v.kind) {
    case K::Stable: return fmt::format("v{} is the latest", v.cited_version);
    case K::Drifted:
    case K::PreciseDrift: {
      const auto& d = v.drift;
      std::string s = fmt::format("v{} -> v{}: equations {} modified, {} removed, {} added; figures {} modified, {} removed, {} added",
                                  v.cited_version, v.latest_version, d.equations_modified, d.equations_removed,
                                  d.equations_added, d.figures_modified, d.figures_removed, d.figures_added);
      if (v.kind == K::PreciseDrift) s += fmt::format("; the cited {} {} changed", v.coord_kind, v.coord_identifier);
      return s;
    }
    case K::LegalVerified: return fmt::format("{} ({})", v.canonical_name, v.canonical_url);
    case K::LegalNotFound: return v.identifier;
    case K::ArticleVerified: return "doi:" + v.doi;
    case K::ArticleNotFound: return v.title;
    default: return v.reason;
  }
}

// One line per citation, but none for those left behind a registry the
// run gave up on: they share the one line that says so. Handed to `out` in
// pieces of about 64 KiB, so a quarter of a million lines are never held
// whole.
Status write_human_summary(const fr::FidelityReport& r, const std::function<Status(std::string_view)>& out) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  // Sends the collected text once it has reached `at_least` bytes. The loop asks with kPiece after
  // each full line, so a piece may run over by part of a line; the call with 1 at the end sends
  // whatever is left.
  auto flush = [&](std::size_t at_least) -> Status {
    if (piece.size() < at_least) return {};
    auto w = out(piece);
    piece.clear();
    return w;
  };
  // The keys are views, so the names from verdict_name must outlive the map. Its order also sorts
  // the tally by name.
  std::map<std::string_view, std::size_t> counts;
  std::vector<bool> unchecked(r.citations.size());
  // The indexes are not checked here: each must be below the number of citations.
  for (const std::size_t i : r.unchecked) unchecked[i] = true;
  // A verdict's line text is the same for every citation that shares it.
  std::vector<std::optional<std::string>> details(r.verdicts.size());
  for (std::size_t i = 0; i < r.citations.size(); ++i) {
    const auto& c = r.citations[i];
    const auto& v = r.verdict_of(c);
    // Counted before the skip below, so the tally adds up to the number of citations: with 3
    // citations of which 1 is unchecked, two lines are printed but the counts sum to 3.
    ++counts[fidelity::verdict_name(v.kind)];
    if (unchecked[i]) continue;
    // A citation points to an outcome and the outcome to a verdict; the text is formatted when the
    // first printed citation needs it.
    auto& detail = details[r.outcomes[c.outcome].verdict];
    if (!detail) detail = verdict_detail(v);
    fmt::format_to(std::back_inserter(piece), "{} {}:{}: {}: {}\n", r.cite_key(c), r.source_file(c), c.line,
                   fidelity::verdict_name(v.kind), *detail);
    if (auto w = flush(kPiece); !w) return w;
  }
  std::string tally;
  for (const auto& [name, n] : counts) tally += fmt::format("{}{} {}", tally.empty() ? "" : ", ", n, name);
  for (const auto& n : r.not_checked) piece += fmt::format("check-fidelity: {}\n", n.summary);
  for (const auto& line : r.not_read) piece += fmt::format("check-fidelity: not read: {}\n", line);
  piece += fmt::format("check-fidelity: {} citation(s){}{}\n", r.citations.size(), tally.empty() ? "" : ": ", tally);
  if (!r.graph_write_failures.empty())
    piece += fmt::format("check-fidelity: {} graph write(s) failed (see the warnings above)\n",
                         r.graph_write_failures.size());
  return flush(1);
}

}  // namespace

// A run that ends with gaps is a value with a non-zero status, not an error, because its report
// has been written by then. Errors are kept for runs that could not start, finish or be written
// out.
CmdExit print_check_fidelity_report(const args::cite::CheckFidelity& a, const CiteIo& io) {
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(plain(fmt::format("cannot determine graph db path: {}", root.error().message())));
  auto config = cite::clients::load_cite_global_config();
  if (!config) return tl::unexpected(settings_failure(config.error()));
  auto base = [&](EndpointService s, std::string_view fallback) {
    return cite::config::service_base_url(*config, s, fallback);
  };
  fr::RunnerSettings s;
  s.data_root = *root;
  s.arxiv_base = base(EndpointService::Arxiv, cite::audit::kArxivApiRoot);
  s.courtlistener_base = base(EndpointService::Courtlistener, public_apis::legal::kCourtListenerBase);
  s.eurlex_base = base(EndpointService::Eurlex, public_apis::legal::kEurLexBase);
  s.fedreg_base = base(EndpointService::FederalRegister, public_apis::legal::kFederalRegisterBase);
  s.hudoc_base = base(EndpointService::Hudoc, public_apis::legal::kHudocBase);
  s.crossref_base = base(EndpointService::Crossref, public_apis::crossref::kCrossrefApiRoot);
  s.clock = io.clock;
  s.sleeper = io.sleeper;
  s.limiter = io.limiter;
  // In the JSON formats standard output carries the one envelope.
  s.out = [&io](std::string_view line) {
    if (io.machine) fidelity_err_line(line);
    else (void)io.out(line);
  };
  s.warn = fidelity_err_line;

  // Declared outside the callback, which holds it by reference, so that it lasts through the run
  // and can be finished afterwards.
  std::optional<support::Progress> progress;
  if (io.progress)
    s.progress = [&progress](std::size_t done, std::size_t total) {
      // The total is known only at the first call, so the bar is made there. A run that reports no
      // progress makes none, hence the test before finish.
      if (!progress) progress.emplace("check-fidelity", total, true);
      progress->reach(done);
    };

  auto report = fr::run_fidelity(a.bundle, a.bib, a.llm_judge_queue, s);
  if (!report) return tl::unexpected(typed_failure(report.error()));
  // An item of `not_checked` can stand for many citations: two items with 40 and 2 citations make
  // 42 unanswered.
  std::size_t unanswered = 0;
  for (const auto& n : report->not_checked) unanswered += n.citations;
  if (progress) progress->finish(fmt::format("{} citation(s), {} not checked", report->citations.size(), unanswered));
  // Both JSON forms are written as they are produced: a report of a
  // hundred thousand citations is far longer than the paper. When standard
  // output carries the envelope too, the report is rendered once, for the
  // file, and its compact form kept in a spool for the envelope.
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> spool;
  if (a.json) {
    if (io.machine) {
      // A file from tmpfile vanishes when it is closed, and the unique_ptr closes it on every
      // return below, the failing ones included.
      spool.reset(std::tmpfile());
      if (!spool) return tl::unexpected(plain(fmt::format("spool the report: {}", std::strerror(errno))));
    }
    // One stripper serves the whole report, so what it knows at the end of a piece carries over to
    // the next.
    json::BlankStripper strip;
    std::string compact;
    auto w = fs::write_file_atomic_streamed(*a.json, [&](const fs::PieceWriter& write) -> Status {
      auto both = [&](std::string_view piece) -> Status {
        // The file gets the indented piece as it is, the spool the same piece without its blanks.
        // `compact` is emptied for each piece, so it holds no more than one at a time.
        if (auto st = write(piece); !st) return st;
        if (!spool) return {};
        compact.clear();
        strip.feed(piece, compact);
        // A short count means a failed write, for instance on a full disk. Returning the error
        // ends the rendering, so no envelope is built from half a spool.
        if (std::fwrite(compact.data(), 1, compact.size(), spool.get()) != compact.size())
          return tl::unexpected(Error(fmt::format("spool the report: {}", std::strerror(errno))));
        return {};
      };
      if (auto st = json::write_in_pieces(json::Style::Pretty, both,
                                          [&](json::Writer& jw) { fr::write_fidelity_report_json(jw, *report); });
          !st)
        return st;
      // Goes through `write` and not `both`: the line end belongs to the file, while the spool
      // must hold the bare JSON value that is put into the envelope.
      return write("\n");
    });
    if (!w) return tl::unexpected(plain(fmt::format("write {}: {}", fs::display(*a.json), w.error().message())));
    // C requires a flush or a seek between writing and reading the same stream. Checking the flush
    // also catches write errors that stayed hidden in the buffer until now.
    if (spool && (std::fflush(spool.get()) != 0 || std::fseek(spool.get(), 0, SEEK_SET) != 0))
      return tl::unexpected(plain(fmt::format("spool the report: {}", std::strerror(errno))));
  }
  if (io.machine) {
    // The callback that reads the spool can only tell whether more follows, so a read error is
    // noted here and reported once the envelope is out.
    bool spool_failed = false;
    auto write_data = [&](json::Writer& w) {
      w.begin_object();
      w.key("report");
      // Without a JSON file there is no spool, and the report is rendered straight into the
      // envelope.
      if (spool) {
        w.raw_value([&](std::string& out) {
          char buf[1 << 16];
          // Each call adds up to 65536 bytes: a spool of 150000 gives 65536, 65536, 18928 and then
          // 0. The 0 means either the end or an error, which ferror tells apart.
          const std::size_t n = std::fread(buf, 1, sizeof buf, spool.get());
          if (n == 0 && std::ferror(spool.get())) spool_failed = true;
          out.append(buf, n);
          return n != 0;
        });
      } else {
        fr::write_fidelity_report_json(w, *report);
      }
      w.key("graph_write_failures").begin_array();
      for (const auto& f : report->graph_write_failures) w.string(f);
      w.end_array();
      w.key("not_checked").begin_array();
      for (const auto& n : report->not_checked) {
        w.begin_object();
        w.key("citations").unsigned_integer(n.citations);
        w.key("detail").string(n.summary);
        w.key("service").string(n.service);
        w.end_object();
      }
      w.end_array();
      w.key("not_read").begin_array();
      for (const auto& line : report->not_read) w.string(line);
      w.end_array();
      if (a.json) w.key("json").string(fs::display(*a.json));
      w.end_object();
    };
    // A run that left a citation without a verdict because a registry did
    // not answer, or a source unread, is incomplete, not ok, whatever it
    // found in the others.
    const auto frame = envelope_frame("cite.check-fidelity", io.deterministic, std::nullopt, {}, false,
                                      !report->not_checked.empty() || !report->not_read.empty());
    // The head with its `ok` goes out before the spool is read, so a failed read can no longer
    // turn `ok` false; the error below has to report it.
    if (auto w = write_framed_envelope(frame, io.out, write_data); !w) return tl::unexpected(CommandError(w.error()));
    // The envelope is cut short where the spool could not be read back.
    if (spool_failed) return tl::unexpected(plain("read back the spooled report: the envelope above is incomplete"));
  } else if (auto w = write_human_summary(*report, io.out); !w) {
    return tl::unexpected(CommandError(w.error()));
  }
  // A registry that did not answer left the run incomplete: the network's status.
  if (!report->not_checked.empty()) return static_cast<std::uint8_t>(errors::ExitCode::NetworkError);
  // A source passed over may cite what was never checked.
  if (!report->not_read.empty()) return static_cast<std::uint8_t>(errors::ExitCode::VerifyUnknown);
  // Drifted works and ones not found do not change the status; only gaps in the run do. With both
  // kinds of gap the network's status wins, being tested first.
  return std::uint8_t{0};
}

CmdStatus run_cite_arxiv_version_diff(const args::cite::ArxivVersionDiff& a, const CiteIo& io) {
  auto parsed = cite::audit::parse_arxiv_id(a.id);
  if (!parsed) return tl::unexpected(plain(fmt::format("unparseable arxiv id: {}", parsed.error())));
  // The id without its version: the version, if the user typed one, is used further down as the
  // default for `to`.
  const std::string id = parsed->id;
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(plain(fmt::format("cannot determine tamrow root: {}", root.error().message())));
  auto config = cite::clients::load_cite_global_config();
  if (!config) return tl::unexpected(settings_failure(config.error()));
  const std::string arxiv = cite::config::service_base_url(*config, EndpointService::Arxiv, cite::audit::kArxivApiRoot);
  const auto contact = cite::config::contact_email_for(*config, cite::config::EmailService::Arxiv);
  auto fetcher = public_apis::eprint::build_eprint_http_client(arxiv, *root / "eprint", contact);
  // A null limiter leaves the one the client was built with. The clock has no such fallback and is
  // dereferenced for the diff, so `io.clock` must be set.
  if (io.limiter != nullptr) fetcher.limiter = io.limiter;
  fetcher.clock = io.clock;

  const std::uint32_t from = a.from.value_or(1);
  // An explicit `to` wins over the version in the id, and the latest version is looked up only
  // when both are missing. An id ending in v3 without options is compared from v1 to v3.
  std::optional<std::uint32_t> to = a.to ? a.to : parsed->version;
  if (!to) {
    auto api = cite::build_cite_http_client(arxiv, contact);
    // The lookup uses the fetcher's own limiter, so this request and the downloads that follow are
    // paced together.
    const cite::audit::ArxivVersionContext ctx{fetcher.limiter, io.clock};
    auto latest = cite::audit::fetch_arxiv_atom_entry(api, id, std::nullopt, ctx);
    if (!latest) return tl::unexpected(cite_failure("fetch latest", latest.error()));
    // The lookup can succeed and still hold no entry, so the inner optional is tested apart from
    // the failure above.
    if (!*latest) return tl::unexpected(plain(fmt::format("arXiv returned no entry for {}", id)));
    if (!(*latest)->latest_version) return tl::unexpected(plain(fmt::format("arXiv response for {} had no version", id)));
    to = (*latest)->latest_version;
  }
  // Tested before any snapshot is taken, which spares two downloads when there is nothing to
  // compare.
  if (from == *to) {
    const std::string line = fmt::format("{}: from v{} == to v{} (nothing to diff)\n", id, from, *to);
    if (auto w = io.out(line); !w) return tl::unexpected(CommandError(w.error()));
    return {};
  }
  ed::EprintVersion versions[2];
  const std::uint32_t wanted[2] = {from, *to};
  for (int i = 0; i < 2; ++i) {
    auto snap = fr::snapshot_version(fetcher, id, wanted[i]);
    // The first snapshot that fails ends the command, so no diff is made from one side alone.
    if (auto* failure = std::get_if<fr::SnapshotFailure>(&snap)) return tl::unexpected(plain(failure->text));
    auto& v = std::get<fr::VersionSnapshot>(snap);
    // The objects are moved out of the snapshot, so it must not be used after this.
    versions[i] = {fmt::format("v{}", wanted[i]), v.bundle_root, std::move(v.objects)};
  }
  auto diff = ed::diff_eprint_versions(versions[0], versions[1], *io.clock);
  if (!diff) return tl::unexpected(plain(fmt::format("diff: {}", diff.error().message())));

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    // `from` and `to` of a status hold numbers or hashes depending on its kind, and the member
    // names say which. An item renumbered from 3 to 4 gets "from_number" 3 and "to_number" 4;
    // kinds not named below get only key and status.
    auto items = [&w](std::string_view name, const std::vector<ed::ItemChange>& list) {
      w.key(name).begin_array();
      for (const auto& c : list) {
        w.begin_object();
        w.key("key").string(c.key);
        w.key("status").string(ed::kind_name(c.status.kind));
        if (c.status.kind == ed::ItemStatus::Kind::Renumbered) {
          w.key("from_number").string(c.status.from);
          w.key("to_number").string(c.status.to);
        } else if (c.status.kind == ed::ItemStatus::Kind::Modified) {
          w.key("from_hash").string(c.status.from);
          w.key("to_hash").string(c.status.to);
        } else if (c.status.kind == ed::ItemStatus::Kind::Unknown) {
          w.key("reason").string(c.status.reason);
        }
        w.end_object();
      }
      w.end_array();
    };
    w.begin_object();
    w.key("arxiv_id").string(id);
    w.key("from_version").string(diff->from_version);
    w.key("to_version").string(diff->to_version);
    w.key("from_source_digest").string(diff->from_source_digest);
    w.key("to_source_digest").string(diff->to_source_digest);
    items("equations", diff->equations);
    items("figures", diff->figures);
    w.key("unknown_count").unsigned_integer(diff->unknown_count);
    w.key("computed_at").string(time::format_rfc3339(diff->computed_at));
    w.end_object();
    // Neither a verdict nor `failed` is passed, so `ok` is true even when some items are unknown.
    // A script has to look at `unknown_count` for that.
    out = envelope_with_data("cite.arxiv-version-diff", data, io.deterministic);
  } else {
    // The first two counts are the lengths of the lists printed below, one line per item.
    out = fmt::format("{} -> {}  ({} equations, {} figures, {} unknown)\n", diff->from_version, diff->to_version,
                      diff->equations.size(), diff->figures.size(), diff->unknown_count);
    for (const auto& c : diff->equations) out += fmt::format("  eq {}: {}\n", c.key, ed::display(c.status));
    for (const auto& c : diff->figures) out += fmt::format("  fig {}: {}\n", c.key, ed::display(c.status));
  }
  // Both forms are complete before this single write, so a failed snapshot or diff leaves nothing
  // on the output.
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
