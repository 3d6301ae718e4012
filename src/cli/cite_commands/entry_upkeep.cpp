// Commands that tend single entries: attach-supplement, promote-url,
// prune-stubs and migrate-pdf-digest.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/upkeep/upkeep.hpp"
#include "cite/web/web_source.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/library_upkeep.hpp"
#include "cli/grammar/cite_secret_input.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {

// The first line of the user's answer: typed at a prompt on a terminal,
// else the first line of what was piped in ("yes" confirms a script's run).
std::string read_answer(const CiteIo& io, const std::string& question) {
  // The question goes to stderr, so stdout carries nothing but the command's result even when the
  // answer is typed by hand.
  if (::isatty(STDIN_FILENO) == 1) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    read_input_line(line);
    return line;
  }
  // With no reader, or when reading fails, the answer is empty, which confirms() takes as a no.
  if (!io.read_stdin) return {};
  auto all = io.read_stdin();
  if (!all) return {};
  // Without a newline, find gives npos and substr returns the whole text; "yes\nmore" gives "yes".
  return all->substr(0, all->find('\n'));
}

// Accepts only y or yes, whatever the case and surrounding blanks: " Yes " passes, while "yep" and
// an empty answer do not.
bool confirms(std::string_view answer) {
  const std::string a = text::ascii_lower(text::trim(answer));
  return a == "y" || a == "yes";
}

}  // namespace

CmdStatus run_cite_attach_supplement(const Path& library, const args::cite::AttachSupplement& a, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto added = cite::attach_supplements(library, a.key, a.files, a.label, a.force, *io.clock);
  if (!added) return tl::unexpected(cite_failure(fmt::format("attach-supplement {}", a.key), added.error()));
  // Runs while the lock is still held and before anything is printed. If it fails the command
  // returns the error, although the supplements have already been attached.
  if (auto r = reindex_after_change(library); !r) return r;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("attached").begin_array();
    for (const auto& s : *added) {
      w.begin_object().key("filename").string(s.filename).key("label").string(s.label);
      w.key("media_type").string(s.media_type).key("path").string(s.path.string());
      w.key("sha256").string(s.sha256).key("size_bytes").unsigned_integer(s.size_bytes).end_object();
    }
    w.end_array().key("key").string(a.key).end_object();
    return emit(io, envelope_with_data("cite.attach-supplement", data, io.deterministic));
  }
  std::string out;
  for (const auto& s : *added)
    out += fmt::format("attached {} -> {} ({}, {} bytes)\n", s.filename, s.path.string(), s.media_type, s.size_bytes);
  return emit(io, out);
}

// Works in two passes: the first loads each entry and fetches its page without the lock, the
// second promotes the fetched ones under it. The exit value is 0 when every outcome is promoted,
// or when there are none, and 1 when any key was refused or unreachable; failures that stop the
// run come back as errors instead.
CmdExit run_cite_promote_url(const Path& library, const args::cite::PromoteUrl& a, const CiteIo& io) {
  if (a.all && !a.keys.empty())
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "promote-url: pass keys or --all, not both"));
  if (!a.all && a.keys.empty())
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "promote-url: pass the keys to promote, or --all"));

  // The pages are fetched before the library is locked, so that a slow
  // server holds no other writer back; each entry is read again under the
  // lock before it changes.
  std::vector<std::string> keys = a.keys;
  if (a.all) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(cite_failure("promote-url", all.error()));
    keys.clear();
    // A sweep takes only the eligible entries; the others are not news.
    for (const auto& key : *all) {
      auto e = cite::load_entry(library, key);
      // An entry that fails to load is dropped from the sweep too, whereas a typed key that fails
      // to load gets an outcome or ends the run.
      if (e && !cite::url_promotion_refusal(*e)) keys.push_back(key);
    }
  }
  // One outcome per key, in the order the keys were given.
  std::vector<cite::PromotionOutcome> outcomes;
  // A page waiting for the locked pass. The slot is an index into outcomes, not a pointer, because
  // outcomes still grows while pages are fetched and may move its elements.
  struct Fetched {
    std::size_t slot;
    std::string url;
    cite::web::WebSource page;
  };
  std::vector<Fetched> fetched;
  for (const auto& key : keys) {
    auto e = cite::load_entry(library, key);
    if (!e) {
      // Only a key that is not found becomes an outcome of its own. Any other load error ends the
      // run, at a point where this command has written nothing yet.
      if (e.error().kind() != cite::CiteErrorKind::EntryNotFound)
        return tl::unexpected(cite_failure(fmt::format("promote {}", key), e.error()));
      outcomes.push_back({key, cite::PromotionState::refused, "no such entry"});
      continue;
    }
    if (auto why = cite::url_promotion_refusal(*e)) {
      outcomes.push_back({key, cite::PromotionState::refused, *why});
      continue;
    }
    const std::string url = cite::promotion_url(*e);
    auto page = cite::web::fetch_web_source(url);
    if (!page) {
      outcomes.push_back({key, cite::PromotionState::unreachable, page.error().message()});
      continue;
    }
    // Holds the key's place in the order until the locked pass fills it in. If the first key is
    // unknown and the second fetches well, outcomes[0] is final and the single fetched item has
    // slot 1.
    outcomes.push_back({key, cite::PromotionState::refused, {}});
    fetched.push_back({outcomes.size() - 1, url, std::move(*page)});
  }

  bool any_promoted = false;
  // When no page was fetched there is nothing to write, so the lock is not taken at all.
  if (!fetched.empty()) {
    auto lib = wait_for_locked_library(library, io);
    if (!lib) return tl::unexpected(lib.error());
    for (const auto& f : fetched) {
      cite::PromotionOutcome& slot = outcomes[f.slot];
      auto o = cite::promote_url_entry(library, slot.key, f.url, f.page, *io.clock);
      if (!o) {
        // The entry was there in the first pass and has gone since. The placeholder's refused
        // state stands and just its detail is filled in.
        if (o.error().kind() != cite::CiteErrorKind::EntryNotFound) {
          // Earlier promotions in this loop are already in the library, so they are reindexed
          // before leaving. The result is discarded so that the error reported is the one that
          // stopped the run.
          if (any_promoted) (void)reindex_after_change(library);
          return tl::unexpected(cite_failure(fmt::format("promote {}", slot.key), o.error()));
        }
        slot.detail = "no such entry";
        continue;
      }
      // Read the state before the move below, which hands the outcome over to the slot.
      any_promoted = any_promoted || o->state == cite::PromotionState::promoted;
      slot = std::move(*o);
    }
    if (any_promoted) {
      if (auto r = reindex_after_change(library); !r) return tl::unexpected(r.error());
    }
  }
  const bool any_left = std::any_of(outcomes.begin(), outcomes.end(),
                                    [](const auto& o) { return o.state != cite::PromotionState::promoted; });

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("outcomes").begin_array();
    for (const auto& o : outcomes)
      w.begin_object().key("detail").string(o.detail).key("key").string(o.key).key("status").string(cite::name_of(o.state)).end_object();
    w.end_array().end_object();
    // A key the library does not hold is named with its code, as the
    // commands that take one key name it.
    std::vector<output::Diagnostic> diagnostics;
    for (const auto& o : outcomes) {
      // The detail text is what tells an unknown key from other refusals, so it must stay
      // identical to the string set in both passes above; a changed wording there would drop the
      // diagnostic.
      if (o.state != cite::PromotionState::refused || o.detail != "no such entry") continue;
      output::Diagnostic d;
      d.code = errors::code_number(errors::error_code_of(coded(errors::CodedKind::KeyNotInLibrary, o.detail)));
      d.source = "cite";
      d.message = fmt::format("{}: {}", o.key, o.detail);
      diagnostics.push_back(std::move(d));
    }
    out = envelope_with_data("cite.promote-url", data, io.deterministic, std::nullopt, diagnostics, false, any_left);
  } else {
    for (const auto& o : outcomes) out += fmt::format("{}: {} ({})\n", o.key, cite::name_of(o.state), o.detail);
    // Reached only by a sweep with --all, since every typed key leaves an outcome and a run with
    // neither keys nor --all is turned away at the start.
    if (outcomes.empty()) out = "no eligible entries\n";
  }
  if (auto r = emit(io, out); !r) return tl::unexpected(r.error());
  return static_cast<std::uint8_t>(any_left ? 1 : 0);
}

// The scan, the question and the deletion share one lock, held while the answer is awaited, so the
// stubs counted in the question are the same list that is handed to the deletion.
CmdStatus run_cite_prune_stubs(const Path& library, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto scan = cite::find_stub_entries(library);
  if (!scan) return tl::unexpected(cite_failure("prune-stubs", scan.error()));

  // Deleting is asked for, never assumed: without a "yes" the run lists.
  bool confirmed = false;
  // With no stubs nothing is asked and stdin is not read.
  if (!scan->stubs.empty())
    confirmed = confirms(read_answer(io, fmt::format("delete these {} stub entries? [y/N] ", scan->stubs.size())));
  std::vector<std::string> pruned;
  if (confirmed) {
    auto r = cite::prune_stub_entries(library, scan->stubs);
    if (!r) return tl::unexpected(cite_failure("prune-stubs", r.error()));
    pruned = std::move(*r);
  }

  if (io.machine) {
    std::string data;
    json::Writer w(data);
    // Tells whether deletion was confirmed, so it is true as well when there were no stubs to ask
    // about.
    w.begin_object().key("dry_run").boolean(!confirmed).key("pruned").begin_array();
    for (const auto& k : pruned) w.string(k);
    w.end_array().key("stubs").begin_array();
    for (const auto& k : scan->stubs) w.string(k);
    w.end_array().key("unreadable").begin_array();
    for (const auto& u : scan->unreadable)
      w.begin_object().key("error").string(u.error.message()).key("key").string(u.key).end_object();
    w.end_array().end_object();
    return emit(io, envelope_with_data("cite.prune-stubs", data, io.deterministic));
  }
  std::string out;
  for (const auto& u : scan->unreadable) out += fmt::format("left alone, unreadable: {}: {}\n", u.key, u.error.message());
  // The lines on unreadable entries gathered so far are kept in front of this message.
  if (scan->stubs.empty()) return emit(io, out + "no stub entries\n");
  if (confirmed) {
    for (const auto& k : pruned) out += fmt::format("pruned: {}\n", k);
    out += fmt::format("pruned {} stub entries\n", pruned.size());
  } else {
    for (const auto& k : scan->stubs) out += fmt::format("stub: {}\n", k);
    out += fmt::format("{} stub entries; nothing deleted (answer yes to delete them)\n", scan->stubs.size());
  }
  return emit(io, out);
}

// Checks the recorded PDF digests and, with --commit, corrects those that differ. Without it the
// same scan runs under the same lock but writes nothing.
CmdStatus run_cite_migrate_pdf_digest(const Path& library, const args::cite::MigratePdfDigest& a, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto scan = cite::check_pdf_digests(library);
  if (!scan) return tl::unexpected(cite_failure("migrate-pdf-digest", scan.error()));
  std::uint64_t corrected = 0, differ = 0, missing = 0;
  for (const auto& c : scan->checks) {
    if (c.state == cite::PdfDigestState::file_missing) ++missing;
    // Missing files are counted above but never corrected. With ten checks, two differing and one
    // missing, a dry run ends with differ 2, missing 1 and corrected 0.
    if (c.state != cite::PdfDigestState::differs) continue;
    ++differ;
    if (!a.commit) continue;
    // A check in the differs state must carry an actual digest, because it is dereferenced here
    // and again in the text report.
    if (auto r = cite::correct_pdf_digest(library, c.key, *c.actual, c.size_bytes, *io.clock); !r) {
      // Corrections made before the failure stay in the library, so the index is refreshed for
      // them; a failure of that refresh gives way to the error returned next.
      if (corrected > 0) (void)reindex_after_change(library);
      return tl::unexpected(cite_failure(fmt::format("correct {}", c.key), r.error()));
    }
    ++corrected;
  }
  if (corrected > 0) {
    if (auto r = reindex_after_change(library); !r) return r;
  }
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("checked").unsigned_integer(scan->checks.size()).key("corrected").unsigned_integer(corrected);
    w.key("dry_run").boolean(!a.commit).key("entries").begin_array();
    for (const auto& c : scan->checks) {
      // Matching entries are left out of the list, so its length can be smaller than the checked
      // count.
      if (c.state == cite::PdfDigestState::matches) continue;
      w.begin_object().key("actual");
      // Either digest may be absent; it is then written as null, so both keys appear in every
      // object.
      if (c.actual) w.string(*c.actual); else w.null();
      w.key("key").string(c.key).key("recorded");
      if (c.recorded) w.string(*c.recorded); else w.null();
      w.key("state").string(cite::name_of(c.state)).end_object();
    }
    w.end_array().key("missing").unsigned_integer(missing).key("mismatched").unsigned_integer(differ).end_object();
    return emit(io, envelope_with_data("cite.migrate-pdf-digest", data, io.deterministic));
  }
  std::string out;
  for (const auto& c : scan->checks) {
    if (c.state == cite::PdfDigestState::differs)
      out += fmt::format("{}: recorded {} but the file's SHA-256 is {}{}\n", c.key, c.recorded.value_or("nothing"),
                         *c.actual, a.commit ? "; corrected" : "");
    else if (c.state == cite::PdfDigestState::file_missing)
      out += fmt::format("{}: PDF file missing or unreadable; left alone\n", c.key);
  }
  // The dry-run hint appears only when there is something that --commit would correct; missing
  // files alone do not bring it up.
  out += fmt::format("pdf digests: {} checked, {} mismatched, {} corrected, {} missing{}\n", scan->checks.size(), differ,
                     corrected, missing, a.commit || differ == 0 ? "" : " (dry run; pass --commit to correct)");
  return emit(io, out);
}

}  // namespace tamrow::cli::cite_cmd
