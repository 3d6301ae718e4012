#include "check/citation_check.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/text_blocks.hpp"
#include "cite/ingest/bib_record.hpp"
#include "cite/store/library_identity.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "rag/corpus/library.hpp"
#include "style-checks/includes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace tamrow::check {

namespace lb = latex_bridge;
namespace sfs = std::filesystem;

namespace {

std::string path_text(const sfs::path& p) { return text::from_utf8_lossy(p.native()); }

Res<std::string> read_utf8(const sfs::path& p) {
  auto bytes = fs::read_regular_file(p, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return fail("not valid UTF-8");
  return std::move(*bytes);
}

Res<std::string> read_bibliography(const sfs::path& bib) {
  auto bib_text = read_utf8(bib);
  if (!bib_text) return fail(fmt::format("read bibliography {}: {}", path_text(bib.lexically_normal()), bib_text.error().message()));
  return bib_text;
}

// A bibliography's records by key, each with what it inherits (crossref
// parent, xdata) filled in, as the import files them; the records that are
// no work (`@set`, `@xdata`) stay as written, so citing one is still citing
// a key the file holds. The records are held compact as they are read, and
// read again to lend only when some record names another.
Res<lb::BibIndex> read_bib_index(const sfs::path& bib) {
  auto bib_text = read_bibliography(bib);
  if (!bib_text) return tl::unexpected(std::move(bib_text.error()));
  lb::BibStore written;
  bool names_another = false;
  lb::for_each_bib_entry(*bib_text, [&](lb::BibEntry&& r) {
    names_another = names_another || r.fields.contains("crossref") || r.fields.contains("xdata");
    written.add(r);
  });
  bib_text = std::string();
  if (!names_another) return lb::BibIndex(std::move(written));
  cite::BibInheritance lenders;
  for (std::size_t i = 0; i < written.size(); ++i) lenders.note(written.entry(i));
  if (lenders.lends())
    for (std::size_t i = 0; i < written.size(); ++i) lenders.keep(written.entry(i));
  lb::BibStore resolved;
  for (std::size_t i = 0; i < written.size(); ++i) {
    lb::BibEntry r = written.entry(i);
    if (auto work = lenders.resolve(r)) resolved.add(*work);
    else resolved.add(r);
  }
  return lb::BibIndex(std::move(resolved));
}

// The record of the key asked for last, made whole once for a run of
// citations of that key (a line of `\cite{x}` reads x's record once). A
// record given out stands until the next key is asked for.
class RecordOfKey {
 public:
  explicit RecordOfKey(const lb::BibIndex& index) : index_(index) {}
  const lb::BibEntry* operator()(std::string_view key) {
    if (!held_ || key_ != key) {
      key_ = key;
      record_ = index_.find(key);
      held_ = true;
    }
    return record_ ? &*record_ : nullptr;
  }

 private:
  const lb::BibIndex& index_;
  bool held_ = false;
  std::string key_;
  std::optional<lb::BibEntry> record_;
};

// The keys a citation of `key` cites: the members of a `@set` record, each
// a work of its own (the set is none), else the key itself.
std::vector<std::string> cited_works(RecordOfKey& record_of, const std::string& key) {
  if (const lb::BibEntry* at = record_of(key))
    if (auto members = lb::bib_set_members(*at); !members.empty()) return members;
  return {key};
}

// The library's answer for each record of one bibliography, asked once
// per key however often the key is cited: a key cited a hundred thousand
// times is looked up once. A failure is not kept, so it is met again.
class WorksOfKeys final : public lb::LibraryIdentity {
 public:
  explicit WorksOfKeys(lb::LibraryIdentity& library) : library_(library) {}
  Res<std::vector<std::string>> list_entry_keys() override { return library_.list_entry_keys(); }
  Res<lb::IdentityMatch> compare_with(const std::string& key, const lb::CandidateEntry& candidate) override {
    return library_.compare_with(key, candidate);
  }
  Res<std::optional<std::string>> find_work(const lb::BibEntry& record) override {
    const std::size_t h = std::hash<std::string_view>{}(record.key);
    if (auto at = table_.find(h, [&](std::uint32_t i) { return found_[i].key() == record.key; })) {
      const Found& f = found_[*at];
      return f.has_work ? std::optional<std::string>(f.work()) : std::nullopt;
    }
    auto work = library_.find_work(record);
    if (!work) return work;
    const std::string_view w = *work ? std::string_view(**work) : std::string_view();
    found_.push_back({texts_.add_both(record.key, w), static_cast<std::uint32_t>(record.key.size()),
                      static_cast<std::uint32_t>(w.size()), work->has_value()});
    table_.add(h, static_cast<std::uint32_t>(found_.size() - 1),
               [&](std::uint32_t i) { return std::hash<std::string_view>{}(found_[i].key()); });
    return work;
  }

 private:
  // One key's answer: the key and the work it names side by side in `texts_`.
  struct Found {
    const char* texts;
    std::uint32_t key_size, work_size;
    bool has_work;
    std::string_view key() const { return {texts, key_size}; }
    std::string_view work() const { return {texts + key_size, work_size}; }
  };
  lb::LibraryIdentity& library_;
  // Held compactly: a bibliography of a quarter of a million keys is
  // answered once per key.
  TextBlocks texts_;
  std::deque<Found> found_;
  PositionTable table_;
};

// The citations of one main, added to `m`, or the message that ended it.
Status check_main(const sfs::path& main, const sfs::path& bib, cite::LibraryIdentitySource& identity, SupportRun& run,
                  std::vector<std::string>& not_read, MainReport& m) {
  auto main_text = read_utf8(main);
  if (!main_text) return fail(fmt::format("read {}: {}", path_text(main), main_text.error().message()));
  auto files = lb::collect_main_citation_files(main, *main_text, &not_read);
  main_text = std::string();
  // An unreadable bibliography is this main's failure: reading it as empty
  // would pass off every citation as missing from it.
  auto read_index = read_bib_index(bib);
  if (!read_index) return tl::unexpected(std::move(read_index.error()));
  RecordOfKey record_of(*read_index);
  WorksOfKeys library(identity);

  // One record per key cited (a set counts once here and grows the list
  // later): sized once, a list of a quarter of a million citations is never
  // copied while it grows.
  std::size_t cited = 0;
  for (const auto& file : files) cited += file.occurrences.key_count();
  m.citations.reserve(cited);
  for (auto& file : files) {
    const std::uint32_t shown = m.file_id(path_text(file.path));
    const LineStarts lines = line_starts(file.text);
    file.text = std::string();
    // The report holds the file's occurrences, and each place names one.
    const std::uint32_t source = m.add_source(std::move(file.occurrences));
    const std::size_t count = m.sources[source].size();
    for (std::size_t k = 0; k < count; ++k) {
      const lb::CiteOccurrence occurrence = m.sources[source][k];
      const std::uint32_t line = line_at(lines, occurrence.byte_start);
      // The place is the report's: a verdict resolved need not carry a
      // copy of its sentence, section and command. Scoring reads them.
      lb::CiteOccurrence unplaced;
      unplaced.byte_start = occurrence.byte_start;
      unplaced.byte_end = occurrence.byte_end;
      std::optional<std::uint32_t> place;
      for (const std::string_view written : occurrence.keys) {
        // `\nocite{*}` lists the whole bibliography and claims nothing:
        // there is no sentence whose support could be checked.
        if (written == "*") continue;
        for (const auto& key : cited_works(record_of, std::string(written))) {
          auto resolved = lb::resolve_citation(unplaced, key, record_of(key), library);
          if (!resolved) return fail(fmt::format("resolve `{}`: {}", key, resolved.error().message()));
          lb::CitationVerdict v = std::move(*resolved);
          if (!v.reason && v.resolved_entry_key) v = run.score(occurrence, key, *v.resolved_entry_key);
          // The place is held once, by the report, for all the keys.
          if (!place) place = m.add_place({shown, line, source, static_cast<std::uint32_t>(k)});
          m.add(*place, std::move(v));
        }
      }
    }
  }
  return {};
}

}  // namespace

Res<std::map<std::string, std::string>> library_entries_of_bib_keys(const sfs::path& bib,
                                                                    const std::vector<std::string>& keys,
                                                                    const sfs::path& library) {
  auto read_index = read_bib_index(bib);
  if (!read_index) return tl::unexpected(std::move(read_index.error()));
  const lb::BibIndex& index = *read_index;
  cite::LibraryIdentitySource identity(library);
  std::map<std::string, std::string> out;
  for (const auto& key : keys) {
    const auto record = index.find(key);
    if (!record) continue;
    auto work = identity.find_work(*record);
    if (!work) return tl::unexpected(std::move(work.error()));
    if (*work) out.emplace(key, std::move(**work));
  }
  return out;
}

Res<std::map<std::string, std::vector<std::string>>> bib_sets(const sfs::path& bib) {
  auto bib_text = read_bibliography(bib);
  if (!bib_text) return tl::unexpected(std::move(bib_text.error()));
  std::map<std::string, std::vector<std::string>> out;
  lb::for_each_bib_entry(*bib_text, [&](lb::BibEntry&& record) {
    if (auto members = lb::bib_set_members(record); !members.empty()) out.insert_or_assign(record.key, std::move(members));
  });
  return out;
}

Res<std::vector<std::string>> bib_work_keys(const sfs::path& bib) {
  auto bib_text = read_bibliography(bib);
  if (!bib_text) return tl::unexpected(std::move(bib_text.error()));
  std::vector<std::string> out;
  std::set<std::string> seen;
  lb::for_each_bib_entry(*bib_text, [&](lb::BibEntry&& record) {
    const std::string kind = text::ascii_lower(record.entry_type);
    if (record.key.empty() || kind == "set" || kind == "xdata" || kind == "preamble" || kind == "string" ||
        kind == "comment")
      return;
    if (seen.insert(record.key).second) out.push_back(std::move(record.key));
  });
  return out;
}

std::uint32_t MainReport::file_id(std::string_view file) {
  if (auto it = file_ids_.find(file); it != file_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(files.size());
  files.emplace_back(file);
  file_ids_.emplace(std::string(file), id);
  return id;
}

std::uint32_t MainReport::add_place(CitationPlace place) {
  if (!places.empty() && places.back() == place) return static_cast<std::uint32_t>(places.size() - 1);
  places.push_back(place);
  return static_cast<std::uint32_t>(places.size() - 1);
}

std::uint32_t MainReport::add_source(lb::CiteOccurrences occurrences) {
  sources.push_back(std::move(occurrences));
  return static_cast<std::uint32_t>(sources.size() - 1);
}

std::uint32_t MainReport::key_id(std::string&& key) {
  return key_slots_
      .find_or_add(
          std::hash<std::string_view>{}(key), [&](std::uint32_t k) { return keys[k] == key; },
          [&] {
            keys.push_back(std::move(key));
            return static_cast<std::uint32_t>(keys.size() - 1);
          },
          [&](std::uint32_t k) { return std::hash<std::string_view>{}(keys[k]); })
      .first;
}

void MainReport::add(std::uint32_t place, lb::CitationVerdict v) {
  CheckedCitation c;
  c.place = place;
  c.verdict = v.verdict;
  c.reason = v.reason;
  c.score = v.score;
  c.key = key_id(std::move(v.cite_key));
  CitationFinding f{std::move(v.resolved_entry_key), std::move(v.best_passage), std::move(v.suggestion),
                    std::move(v.detail), v.admission};
  // Citations in a row mostly find the same: the last citation's plain
  // finding is tried before the list of them is searched.
  const bool plain = !f.best_passage && !f.suggestion && !f.admission;
  if (plain && !citations.empty()) {
    const CitationFinding& last = findings[citations.back().finding];
    if (!last.best_passage && !last.suggestion && !last.admission &&
        last.resolved_entry_key == f.resolved_entry_key && last.detail == f.detail) {
      c.finding = citations.back().finding;
      citations.push_back(c);
      return;
    }
  }
  if (plain) {
    auto [it, added] = plain_findings_.try_emplace({f.resolved_entry_key, f.detail}, 0);
    if (added) {
      it->second = static_cast<std::uint32_t>(findings.size());
      findings.push_back(std::move(f));
    }
    c.finding = it->second;
  } else {
    c.finding = static_cast<std::uint32_t>(findings.size());
    findings.push_back(std::move(f));
  }
  citations.push_back(c);
}

void MainReport::add(lb::CitationVerdict v, std::string_view file, std::uint32_t line) {
  const std::uint32_t shown = file_id(file);
  // The same place as the last citation's is the last place again.
  if (!places.empty() && places.back().file == shown && places.back().line == line &&
      places.back().source == loose_source_) {
    const lb::CiteOccurrence last = occurrence_of(places.back());
    if (last.sentence == v.sentence && last.section_path == v.section_path && last.macro_name == v.macro_name &&
        last.byte_start == v.byte_start && last.byte_end == v.byte_end) {
      add(static_cast<std::uint32_t>(places.size() - 1), std::move(v));
      return;
    }
  }
  if (!loose_source_) loose_source_ = add_source({});
  const std::size_t at =
      sources[*loose_source_].add({}, v.sentence, v.section_path, v.macro_name, v.byte_start, v.byte_end);
  const std::uint32_t place = add_place({shown, line, *loose_source_, static_cast<std::uint32_t>(at)});
  add(place, std::move(v));
}

lb::CitationVerdict MainReport::verdict_of(const CheckedCitation& c) const {
  const lb::CiteOccurrence p = occurrence_of(c);
  const CitationFinding& f = finding_of(c);
  lb::CitationVerdict v;
  v.cite_key = cite_key(c);
  v.sentence = std::string(p.sentence);
  v.section_path = p.section_path.strings();
  v.macro_name = std::string(p.macro_name);
  v.byte_start = p.byte_start;
  v.byte_end = p.byte_end;
  v.verdict = c.verdict;
  v.score = c.score;
  v.resolved_entry_key = f.resolved_entry_key;
  v.best_passage = f.best_passage;
  v.suggestion = f.suggestion;
  v.detail = f.detail;
  v.admission = f.admission;
  v.reason = c.reason;
  return v;
}

LineStarts line_starts(std::string_view text) {
  LineStarts out;
  out.starts.push_back(0);
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1))
    out.starts.push_back(nl + 1);
  return out;
}

std::uint32_t line_at(const LineStarts& lines, std::uint64_t byte) {
  // The lines that start at or before the byte; the start after a final
  // line feed counts only for bytes past it.
  const auto after = std::upper_bound(lines.starts.begin(), lines.starts.end(), byte);
  const auto n = static_cast<std::uint64_t>(after - lines.starts.begin());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

VerdictCounts count_verdicts(const MainReport& m) {
  VerdictCounts c;
  for (const auto& cc : m.citations) {
    ++c.total;
    switch (cc.verdict) {
      case lb::SupportVerdict::backed: ++c.backed; break;
      case lb::SupportVerdict::contested: ++c.contested; break;
      case lb::SupportVerdict::unsupported: ++c.unsupported; break;
      case lb::SupportVerdict::unresolvable:
        ++c.unresolvable;
        if (cc.reason == lb::UnresolvableReason::source_unresolved) ++c.not_in_library;
        else if (cc.reason == lb::UnresolvableReason::source_text_unavailable) ++c.no_fulltext;
        else if (cc.reason == lb::UnresolvableReason::model_unavailable) ++c.not_checked;
        else ++c.could_not_check;
        break;
    }
  }
  return c;
}

namespace {

CheckReport run_with(const std::vector<sfs::path>& mains, const sfs::path& library, cite::LibraryIdentitySource& identity,
                     SupportRun& run) {
  // Every main's bibliography is chosen before the first main is checked.
  std::vector<std::optional<sfs::path>> bibs;
  bibs.reserve(mains.size());
  for (const auto& m : mains) {
    // A bare file name is a main in the current directory.
    bibs.push_back(lb::choose_bibliography(m.has_parent_path() ? m : sfs::path(".") / m));
  }

  CheckReport report;
  std::vector<std::string> not_read;
  for (std::size_t i = 0; i < mains.size(); ++i) {
    MainReport m;
    m.main = path_text(mains[i]);
    if (bibs[i]) m.bib = path_text(bibs[i]->lexically_normal());
    if (!bibs[i]) {
      m.error = "no .bib found";
    } else if (auto st = check_main(mains[i], *bibs[i], identity, run, not_read, m); !st) {
      const std::string why = st.error().message();
      const std::string main_path = std::move(m.main);
      auto bib_path = std::move(m.bib);
      m = MainReport{};
      m.main = main_path;
      m.bib = std::move(bib_path);
      m.error = why;
    }
    report.mains.push_back(std::move(m));
  }
  for (const auto& u : identity.unreadable()) report.unreadable_entries.push_back({u.key, u.error.message()});
  // Sibling mains often include the same chapter: it is named once.
  std::set<std::string> named;
  for (auto& line : not_read)
    if (named.insert(line).second) report.not_read.push_back(std::move(line));
  report.divergences = find_divergences(report.mains);
  report.models_unavailable = run.models_unavailable();
  return report;
}

// The library's units of a cited work, from the entry the resolution of
// the citation has already read when it did (a work is read once a run,
// not once to be found and again to be scored).
UnitSource units_reading_once(const sfs::path& library, const cite::LibraryIdentitySource& identity) {
  return [library, &identity](std::string_view key) -> Res<std::vector<rag::UnitDraft>> {
    if (const cite::Entry* entry = identity.entry_read(key)) return rag::library_entry_units(library, *entry);
    return rag::library_entry_units(library, key);
  };
}

}  // namespace

CheckReport run_citation_check(const std::vector<sfs::path>& mains, const sfs::path& library,
                               const SupportScorer& scorer, const UnitSource& units) {
  cite::LibraryIdentitySource identity(library);
  SupportRun run(scorer, units);
  return run_with(mains, library, identity, run);
}

CheckReport run_citation_check(const std::vector<sfs::path>& mains, const sfs::path& library,
                               const SupportScorer& scorer) {
  cite::LibraryIdentitySource identity(library);
  SupportRun run(scorer, units_reading_once(library, identity));
  return run_with(mains, library, identity, run);
}

CheckReport run_citation_check(const std::vector<sfs::path>& mains, const sfs::path& library, const ModelLoader& load,
                               const UnitSource& units) {
  cite::LibraryIdentitySource identity(library);
  SupportRun run(load, units);
  return run_with(mains, library, identity, run);
}

CheckReport run_citation_check(const std::vector<sfs::path>& mains, const sfs::path& library,
                               const ModelLoader& load) {
  cite::LibraryIdentitySource identity(library);
  SupportRun run(load, units_reading_once(library, identity));
  return run_with(mains, library, identity, run);
}

std::vector<Divergence> find_divergences(const std::vector<MainReport>& mains) {
  std::vector<const MainReport*> comparable;
  for (const auto& m : mains) {
    if (!m.error && !m.citations.empty()) comparable.push_back(&m);
  }
  if (comparable.size() < 2) return {};
  std::vector<std::map<std::string, lb::SupportVerdict>> first(comparable.size());
  std::set<std::string> keys;
  for (std::size_t i = 0; i < comparable.size(); ++i) {
    for (const auto& c : comparable[i]->citations) {
      const std::string& key = comparable[i]->cite_key(c);
      first[i].emplace(key, c.verdict);  // the first verdict of a key stays
      keys.insert(key);
    }
  }
  std::vector<Divergence> out;
  for (const auto& key : keys) {
    Divergence d{key, {}, true};
    bool same = true;
    for (std::size_t i = 0; i < comparable.size(); ++i) {
      auto it = first[i].find(key);
      DivergenceEntry e{comparable[i]->main, std::nullopt};
      if (it == first[i].end()) d.cited_in_every_main = false;
      else e.verdict = it->second;
      if (!d.per_main.empty() && d.per_main.front().verdict != e.verdict) same = false;
      d.per_main.push_back(std::move(e));
    }
    if (!same || !d.cited_in_every_main) out.push_back(std::move(d));
  }
  return out;
}

bool check_project_has_problems(const CheckReport& report) {
  if (!report.divergences.empty()) return true;
  for (const auto& m : report.mains) {
    if (m.error) return true;
    for (const auto& c : m.citations) {
      if (c.reason == lb::UnresolvableReason::scorer_unavailable) return true;
    }
  }
  return false;
}

CheckOutcome check_project_outcome(const CheckReport& report) {
  using K = CheckOutcome::Kind;
  if (report.models_unavailable)
    return {K::unknown, fmt::format("support not checked: model unavailable ({})", *report.models_unavailable)};
  if (report.mains.empty()) return {K::unknown, "no main .tex file (with \\documentclass) found: nothing was checked"};
  std::size_t total = 0, measured = 0, not_in_library = 0, no_text = 0, failed = 0, other = 0;
  for (const auto& m : report.mains) {
    if (m.error) ++failed;
    const VerdictCounts c = count_verdicts(m);
    total += c.total;
    measured += c.backed + c.contested + c.unsupported;
    not_in_library += c.not_in_library;
    no_text += c.no_fulltext;
    other += c.could_not_check;
  }
  // A run that measured nothing checked nothing, whatever it found besides.
  if (measured == 0) {
    std::vector<std::string> why;
    if (failed > 0) why.push_back(fmt::format("{} of {} mains failed", failed, report.mains.size()));
    if (total == 0 && failed < report.mains.size()) why.emplace_back("no citations found");
    if (total > 0) {
      why.push_back(fmt::format("{} of {} citations not in the library, {} without full text, {} could not be checked",
                                not_in_library, total, no_text, other));
    }
    return {K::unknown, fmt::format("no citation could be checked: {}", fmt::join(why, "; "))};
  }
  if (check_project_has_problems(report)) return {K::flagged, {}};
  // A source left unread may hold citations that were never checked.
  if (!report.not_read.empty())
    return {K::unknown, fmt::format("{} source{} could not be read: {}", report.not_read.size(),
                                    report.not_read.size() == 1 ? "" : "s", fmt::join(report.not_read, "; "))};
  return {K::clean, {}};
}

Res<std::vector<sfs::path>> find_main_tex_files(const sfs::path& root, std::vector<std::string>* not_read) {
  fs::WalkOptions opts;
  opts.include_directories = false;
  opts.skip_unreadable = true;
  opts.max_depth = 6;
  opts.descend = [](const fs::WalkEntry& e) {
    return !lb::is_ignored_dir_name(e.relative.filename().native());
  };
  auto entries = fs::walk(root, opts);
  // The walk's failure names the root already.
  if (!entries) return tl::unexpected(std::move(entries.error()));
  std::vector<sfs::path> out;
  for (const auto& e : *entries) {
    if (e.type == fs::EntryType::Directory) continue;
    const sfs::path ext = e.relative.extension();
    const sfs::path shown = root == "." ? e.relative : e.path;
    if (ext == ".bib") {
      // The bibliography search passes over what is not a regular file; a
      // FIFO named like one is named here, where the project is walked.
      if (not_read != nullptr && e.type != fs::EntryType::File)
        if (auto opened = fs::open_regular_file(e.path, fs::FinalLink::Follow);
            !opened && fs::refused_as_not_regular(opened.error()))
          not_read->push_back(fs::not_regular_note(path_text(shown), opened.error()));
      continue;
    }
    if (ext != ".tex") continue;
    auto text = fs::read_regular_file(e.path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!text) {
      // A FIFO or a device named like a source is never opened for its
      // content; it may be a chapter, so it is named.
      if (not_read != nullptr && fs::refused_as_not_regular(text.error()))
        not_read->push_back(fs::not_regular_note(path_text(shown), text.error()));
      continue;
    }
    if (!style::is_main_document(*text)) continue;
    out.push_back(shown);
  }
  return out;
}

}  // namespace tamrow::check
