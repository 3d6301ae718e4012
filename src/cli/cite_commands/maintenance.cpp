// Commands that set up or tend the library: init, link, reindex,
// collections and mark-no-doi.

#include "base/json.hpp"
#include "base/time.hpp"
#include "cite/config/collections.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/envelope_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {


}  // namespace

CmdStatus run_cite_init(const Path& library, const args::cite::Init& a, const CiteIo& io) {
  const int seeds = int(a.scan) + int(a.from.has_value()) + int(a.from_zotero);
  if (seeds > 1) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "--scan, --from, and --from-zotero are mutually exclusive"));
  // A bibliography that cannot be imported is told before anything is
  // made, so a mistyped name leaves no empty library behind.
  if (a.from)
    if (auto ok = check_bib_source(*a.from, "cite init --from"); !ok) return ok;
  {
    auto lib = wait_for_locked_library(library, io);
    if (!lib) return tl::unexpected(lib.error());
    // Released here: a seeding step takes the lock again for its own run.
  }
  const bool seeding = a.scan || a.from || a.from_zotero;
  if (!io.machine) {
    if (auto r = emit(io, fmt::format("library initialised at {}\n", library.string())); !r) return r;
    if (seeding) return seed_library(library, a, io);
    return {};
  }
  // In JSON the seeding step's report lines go inside the one envelope.
  std::vector<std::string> report;
  if (seeding) {
    CiteIo inner = io;
    inner.machine = false;
    inner.stdout_terminal = false;  // every record's line goes into the envelope
    std::string text;
    inner.out = [&text](std::string_view s) -> Status {
      text += s;
      return {};
    };
    if (auto r = seed_library(library, a, inner); !r) return r;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      if (end > pos) report.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("library").string(library.string());
  w.key("seed_report").begin_array();
  for (const auto& line : report) w.string(line);
  w.end_array();
  w.key("seeded_from");
  if (a.from) w.string(a.from->string());
  else if (a.scan) w.string("scan");
  else if (a.from_zotero) w.string("zotero");
  else w.null();
  w.end_object();
  return emit(io, envelope_with_data("cite.init", data, io.deterministic));
}

CmdStatus run_cite_link(const Path& library, const args::cite::Link& a, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  if (auto r = cite::attach_pdf_to_entry(library, a.key, a.pdf, a.force); !r)
    return tl::unexpected(cite_failure("link", r.error()));
  return emit(io, fmt::format("linked {} -> {}\n", a.pdf.string(), a.key));
}

CmdExit run_cite_reindex(const Path& library, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  // Asked for when the index is in doubt: every entry file is read again.
  auto report = lib->handle.reindex(cite::ReindexScope::All);
  if (!report) return tl::unexpected(cite_failure("reindex", report.error()));
  auto keys = cite::list_entry_keys(library);
  if (!keys) return tl::unexpected(cite_failure("list", keys.error()));
  const auto& unreadable = report->unreadable;
  // `entries` counts the entries the index now holds.
  const std::size_t indexed = keys->size() - std::min(keys->size(), unreadable.size());
  CmdStatus written;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("entries").unsigned_integer(indexed);
    write_unreadable_member(w, unreadable);
    w.end_object();
    written = emit(io, envelope_with_data("cite.reindex", data, io.deterministic, std::nullopt,
                                          unreadable_diagnostics(unreadable)));
  } else {
    warn_unreadable(unreadable);
    written = emit(io, fmt::format("reindexed {} entries\n", indexed));
  }
  if (!written) return tl::unexpected(written.error());
  return unreadable_exit(unreadable);
}

CmdStatus run_cite_collections(const Path& library, const args::cite::Collections& a, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto reg = cite::config::load_collections(library);
  if (!reg) return tl::unexpected(cite_failure("collections", reg.error()));

  std::uint64_t pruned = 0;
  if (a.prune) {
    // A membership is stale when its entry file is gone (removed, or
    // renamed by the doctor); empty collections go with their last member.
    for (auto it = reg->collections.begin(); it != reg->collections.end();) {
      if (a.name && it->first != *a.name) {
        ++it;
        continue;
      }
      for (auto m = it->second.begin(); m != it->second.end();) {
        if (cite::entry_exists(library, *m)) {
          ++m;
        } else {
          m = it->second.erase(m);
          ++pruned;
        }
      }
      it = it->second.empty() ? reg->collections.erase(it) : std::next(it);
    }
    if (pruned > 0) {
      if (auto s = cite::config::save_collections(*reg, library); !s)
        return tl::unexpected(cite_failure("collections", s.error()));
    }
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("collections").begin_object();
    for (const auto& [name, keys] : reg->collections) {
      if (a.name && name != *a.name) continue;
      w.key(name).begin_array();
      for (const auto& k : keys) w.string(k);
      w.end_array();
    }
    w.end_object();
    if (a.prune) w.key("pruned").unsigned_integer(pruned);
    w.end_object();
    out = envelope_with_data("cite.collections", data, io.deterministic);
  } else {
    if (a.prune) out += fmt::format("pruned {} stale memberships\n", pruned);
    if (a.name) {
      for (const auto& k : cite::config::collection_members(*reg, *a.name)) out += k + "\n";
    } else if (!a.prune) {
      for (const auto& [name, keys] : reg->collections) out += fmt::format("{}  {}\n", name, keys.size());
    }
  }
  return emit(io, out);
}

CmdExit run_cite_mark_no_doi(const Path& library, const args::cite::MarkNoDoi& a, const CiteIo& io) {
  if (a.keys.empty()) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "no keys supplied; list the keys to mark"));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  struct Outcome {
    std::string key;
    std::string status;  // marked, would-mark, already, has-doi, not-found
    std::string detail;
  };
  std::vector<Outcome> outcomes;
  bool refused = false;
  std::vector<output::Diagnostic> diagnostics;
  auto refuse = [&](const std::string& key, errors::CodedKind kind, std::string message) {
    refused = true;
    output::Diagnostic d;
    d.code = errors::code_number(errors::error_code_of(coded(kind, message)));
    d.source = "cite";
    d.message = fmt::format("{}: {}", key, std::move(message));
    diagnostics.push_back(std::move(d));
  };
  for (const auto& key : a.keys) {
    auto e = cite::load_entry(library, key);
    if (!e) {
      if (e.error().kind() != cite::CiteErrorKind::EntryNotFound)
        return tl::unexpected(cite_failure(fmt::format("read {}", key), e.error()));
      outcomes.push_back({key, "not-found", ""});
      refuse(key, errors::CodedKind::KeyNotInLibrary, "no such entry");
      continue;
    }
    if (e->metadata.doi && !e->metadata.doi->empty()) {
      // An entry with a DOI is auditable; marking it would hide it from verify.
      outcomes.push_back({key, "has-doi", *e->metadata.doi});
      refuse(key, errors::CodedKind::InvalidArgument, fmt::format("has DOI {}; not marked", *e->metadata.doi));
      continue;
    }
    if (e->audit_status == cite::AuditStatus::no_doi) {
      outcomes.push_back({key, "already", ""});
      continue;
    }
    if (a.dry_run) {
      outcomes.push_back({key, "would-mark", ""});
      continue;
    }
    e->audit_status = cite::AuditStatus::no_doi;
    e->updated_at = io.clock->now();
    if (auto w = cite::write_entry(library, *e); !w)
      return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
    outcomes.push_back({key, "marked", ""});
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("dry_run").boolean(a.dry_run).key("outcomes").begin_array();
    for (const auto& o : outcomes) {
      w.begin_object().key("key").string(o.key).key("status").string(o.status);
      w.key("doi");
      if (o.status == "has-doi") w.string(o.detail); else w.null();
      w.end_object();
    }
    w.end_array().end_object();
    // A key that could not be marked fails the run, so the envelope says
    // so too: `ok` false, one coded diagnostic per refused key.
    out = envelope_with_data("cite.mark-no-doi", data, io.deterministic, std::nullopt, diagnostics, false, refused);
  } else {
    for (const auto& o : outcomes) {
      if (o.status == "has-doi")
        out += fmt::format("{}: has DOI {}; not marked\n", o.key, o.detail);
      else if (o.status == "not-found")
        out += fmt::format("{}: no such entry\n", o.key);
      else
        out += fmt::format("{}: {}\n", o.key, o.status);
    }
  }
  if (auto r = emit(io, out); !r) return tl::unexpected(r.error());
  // Keys that could not be marked make the run fail as a whole, after the
  // others were marked, so scripts notice the typo or the DOI.
  return static_cast<std::uint8_t>(refused ? 1 : 0);
}

}  // namespace tamrow::cli::cite_cmd
