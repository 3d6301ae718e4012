#include "latex-bridge/citations.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/cite_commands.hpp"
#include "latex-bridge/cite_context.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

namespace tamrow::latex_bridge {
namespace {

// The sentence as a reader of the claim sees it: without its citation
// commands and comments, runs of white space made one space; with, for
// each citation command, where it stood in the cleaned text.
struct CleanSentence {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (command start in the sentence, offset in text)
};

CleanSentence clean_sentence(std::string_view sentence) {
  const std::string code = blank_tex_comments(sentence);
  CleanSentence out;
  out.text.reserve(code.size());
  bool space = false;
  auto put = [&](std::string_view piece) {
    for (char c : piece) {
      if (text::is_ascii_white_space(c)) {
        space = !out.text.empty();
        continue;
      }
      if (space) out.text.push_back(' ');
      space = false;
      out.text.push_back(c);
    }
  };
  std::size_t at = 0;
  for_each_citation_command(sentence, [&](const CitationCommand& cmd) {
    put(std::string_view(code).substr(at, cmd.start - at));
    space = !out.text.empty();
    out.places.emplace_back(cmd.start, out.text.size());
    at = cmd.end;
  });
  put(std::string_view(code).substr(at));
  return out;
}

// How much of its cleaned sentence each citation shows. A sentence is
// cleaned and held once however many citations it holds, and each
// citation shows the part of it around itself: at most kMaxCitingSentence
// bytes, the parts of one sentence sharing kSentenceBudget bytes (never
// less than kLeastShare each), so that the report of a sentence of a
// hundred thousand citations is a small multiple of its own size, not its
// size a hundred thousand times. Real sentences of prose stay whole.
constexpr std::size_t kMaxCitingSentence = 2000;
constexpr std::size_t kSentenceBudget = 64 * 1024;
constexpr std::size_t kLeastShare = 100;

// The part [begin, end) of `clean` of at most `width` bytes centred on
// `at`, cut on character boundaries and trimmed.
std::pair<std::size_t, std::size_t> window_around(std::string_view clean, std::size_t at, std::size_t width) {
  if (clean.size() <= width) return {0, clean.size()};
  std::size_t begin = at > width / 2 ? at - width / 2 : 0;
  begin = std::min(begin, clean.size() - width);
  std::size_t end = begin + width;
  auto continuation = [&](std::size_t i) { return i < clean.size() && (static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80; };
  while (begin < end && continuation(begin)) ++begin;
  while (end > begin && continuation(end)) --end;
  const std::string_view part = text::trim(clean.substr(begin, end - begin));
  if (part.empty()) return {begin, begin};
  const auto from = static_cast<std::size_t>(part.data() - clean.data());
  return {from, from + part.size()};
}

std::uint32_t offset32(std::uint64_t at) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(at, UINT32_MAX)); }

std::optional<std::string> field(const BibEntry& e, const char* name) {
  auto it = e.fields.find(name);
  if (it == e.fields.end()) return std::nullopt;
  return it->second;
}

// Targets of \input and \include written inside brace groups, nested up to
// the depth a bundle follows includes.
std::vector<std::string> braced_include_targets(std::string_view text) {
  std::vector<std::string> out;
  for_each_include_target(text, [&](const std::string& target, std::uint64_t depth) {
    if (depth > 0) out.push_back(target);
  });
  return out;
}

}  // namespace

std::string_view support_verdict_text(SupportVerdict v) {
  switch (v) {
    case SupportVerdict::backed: return "backed";
    case SupportVerdict::contested: return "contested";
    case SupportVerdict::unsupported: return "unsupported";
    case SupportVerdict::unresolvable: return "unresolvable";
  }
  return "unresolvable";
}

std::string_view unresolvable_reason_text(UnresolvableReason r) {
  switch (r) {
    case UnresolvableReason::source_unresolved: return "source_unresolved";
    case UnresolvableReason::source_text_unavailable: return "source_text_unavailable";
    case UnresolvableReason::scorer_unavailable: return "scorer_unavailable";
    case UnresolvableReason::model_unavailable: return "model_unavailable";
  }
  return "source_unresolved";
}

void write_support_verdict(SupportVerdict v, std::string& out) {
  // The words are plain ASCII letters: nothing to escape.
  out.push_back('"');
  out.append(support_verdict_text(v));
  out.push_back('"');
}

CiteOccurrence CiteOccurrences::operator[](std::size_t i) const {
  const Record& r = list_[i];
  CiteOccurrence occ;
  occ.keys = strings_.keys(r.first_key, r.key_count);
  occ.sentence = std::string_view(sentences_).substr(r.sentence_begin, r.sentence_end - r.sentence_begin);
  occ.section_path = strings_.section_path(r.section);
  occ.macro_name = strings_.name(r.macro);
  occ.byte_start = r.byte_start;
  occ.byte_end = r.byte_end;
  return occ;
}

std::size_t CiteOccurrences::add(std::span<const std::string> keys, std::string_view sentence,
                                 std::span<const std::string> section_path, std::string_view macro_name,
                                 std::uint64_t byte_start, std::uint64_t byte_end) {
  Record r;
  r.byte_start = offset32(byte_start);
  r.byte_end = offset32(byte_end);
  r.first_key = strings_.key_count();
  for (const auto& k : keys) strings_.add_key(k);
  r.key_count = strings_.key_count() - r.first_key;
  // The sentence is held once when it is the last one added.
  const std::string_view last = std::string_view(sentences_).substr(
      list_.empty() ? 0 : list_.back().sentence_begin,
      list_.empty() ? 0 : list_.back().sentence_end - list_.back().sentence_begin);
  if (!list_.empty() && last == sentence) {
    r.sentence_begin = list_.back().sentence_begin;
    r.sentence_end = list_.back().sentence_end;
  } else {
    r.sentence_begin = offset32(sentences_.size());
    sentences_.append(sentence);
    r.sentence_end = offset32(sentences_.size());
  }
  std::array<CitationStrings::Id, 3> titles{};
  std::size_t n = 0;
  for (const auto& t : section_path)
    if (n < titles.size()) titles[n++] = strings_.intern(t);
  r.section = strings_.add_path(std::span(titles.data(), n));
  r.macro = strings_.intern(macro_name);
  list_.push_back(r);
  return list_.size() - 1;
}

CiteOccurrences collect_cite_occurrences(std::string_view text, std::string_view) {
  CitationSites sites = extract_citation_sites(text);
  const auto records = sites.records();
  CiteOccurrences out;
  out.list_.reserve(records.size());
  // The keys, titles, paths and names are the sites': taken over whole.
  out.strings_ = sites.take_strings();
  // The sites of one sentence follow each other: each run is cleaned once,
  // and its cleaned text held once.
  for (std::size_t first = 0; first < records.size();) {
    const auto& head = records[first];
    std::size_t last = first + 1;
    while (last < records.size() && records[last].sentence_begin == head.sentence_begin &&
           records[last].sentence_end == head.sentence_end)
      ++last;
    const std::string_view sentence = text.substr(head.sentence_begin, head.sentence_end - head.sentence_begin);
    const CleanSentence clean = clean_sentence(sentence);
    const std::size_t base = out.sentences_.size();
    out.sentences_.append(clean.text);
    const std::size_t share =
        std::min(kMaxCitingSentence, std::max(kLeastShare, kSentenceBudget / (last - first)));
    std::size_t place = 0;  // the places are in text order, as the sites are
    for (std::size_t k = first; k < last; ++k) {
      const auto& site = records[k];
      std::size_t at = 0;
      while (place < clean.places.size() && head.sentence_begin + clean.places[place].first < site.start) ++place;
      if (place < clean.places.size()) at = clean.places[place].second;
      else if (!clean.places.empty()) at = clean.text.size();
      const auto [begin, end] = window_around(clean.text, at, share);
      CiteOccurrences::Record occ;
      occ.byte_start = site.start;
      occ.byte_end = site.end;
      occ.sentence_begin = offset32(base + begin);
      occ.sentence_end = offset32(base + end);
      occ.first_key = site.first_key;
      occ.key_count = site.key_count;
      occ.section = site.section;
      occ.macro = site.command;
      out.list_.push_back(occ);
    }
    first = last;
  }
  return out;
}

namespace {

// The walk behind both: with `scan`, each file's occurrences too.
std::vector<CitationFile> walk_main_files(const std::filesystem::path& main_path, std::string_view main_text,
                                          std::vector<std::string>* not_read, bool scan) {
  std::vector<CitationFile> files;
  files.push_back({main_path, std::string(main_text),
                   scan ? collect_cite_occurrences(main_text, text::from_utf8_lossy(main_path.native()))
                        : CiteOccurrences{}});
  std::filesystem::path root = main_path.parent_path();
  if (root.empty()) root = ".";
  const std::string name = main_path.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return files;
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);

  // The bundle walk follows the includes a document's structure shows; an
  // include inside a brace group (`{\input{intro}}`, a common way to keep a
  // section's settings local) is not one of them, yet its citations are the
  // paper's. Each file such an include reaches starts a walk of its own.
  std::set<std::string> scanned{name};
  std::deque<std::string> entries{name};
  std::set<std::string> walked;
  // An include the resolver finds missing may name something that is there
  // but is no regular file (a FIFO named like the chapter): it is named,
  // once, so the chapter is not passed over without a word.
  std::set<std::string> noted;
  auto note_not_regular = [&](const IncludeRecord& rec) {
    if (not_read == nullptr || rec.outcome != IncludeOutcome::Missing) return;
    for (const std::string& written : {rec.target, rec.target + ".tex"}) {
      const std::filesystem::path at = root / written;
      if (!fs::path_exists(at) || fs::is_dir(at)) continue;
      auto opened = fs::open_regular_file(at, fs::FinalLink::Follow);
      if (opened || !fs::refused_as_not_regular(opened.error())) continue;
      const std::filesystem::path shown =
          main_path.parent_path().empty() ? std::filesystem::path(written) : main_path.parent_path() / written;
      if (noted.insert(written).second) not_read->push_back(fs::not_regular_note(fs::display(shown), opened.error()));
      return;
    }
  };
  auto add_braced = [&](std::string_view text, const std::string& from) {
    for (const auto& raw : braced_include_targets(text)) {
      auto rec = resolve_include(root, canonical_root, from, raw);
      if (rec.outcome == IncludeOutcome::Resolved && !scanned.count(rec.to)) entries.push_back(rec.to);
      note_not_regular(rec);
    }
  };
  add_braced(main_text, name);
  while (!entries.empty() && walked.size() < ExtractionLimits{}.max_followed_includes) {
    std::string entry = std::move(entries.front());
    entries.pop_front();
    if (!walked.insert(entry).second) continue;
    auto includes = follow_latex_includes(root, entry, ExtractionLimits{});
    if (!includes) continue;
    std::vector<std::string> reached{entry};
    for (const auto& rec : *includes) {
      if (rec.outcome == IncludeOutcome::Resolved) reached.push_back(rec.to);
      note_not_regular(rec);
    }
    for (const auto& to : reached) {
      if (!scanned.insert(to).second) continue;
      const std::filesystem::path shown =
          main_path.parent_path().empty() ? std::filesystem::path(to) : main_path.parent_path() / to;
      auto bytes = fs::read_regular_file(root / to, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
      if (!bytes) {
        if (not_read != nullptr && fs::refused_as_not_regular(bytes.error()))
          not_read->push_back(fs::not_regular_note(fs::display(shown), bytes.error()));
        continue;
      }
      if (!text::is_valid_utf8(*bytes)) continue;
      add_braced(*bytes, to);
      auto found = scan ? collect_cite_occurrences(*bytes, to) : CiteOccurrences{};
      files.push_back({shown, std::move(*bytes), std::move(found)});
    }
  }
  return files;
}

}  // namespace

std::vector<CitationFile> collect_main_citation_files(const std::filesystem::path& main_path,
                                                      std::string_view main_text,
                                                      std::vector<std::string>* not_read) {
  return walk_main_files(main_path, main_text, not_read, true);
}

std::vector<CitationFile> collect_main_files(const std::filesystem::path& main_path, std::string_view main_text,
                                             std::vector<std::string>* not_read) {
  return walk_main_files(main_path, main_text, not_read, false);
}

CiteOccurrences collect_main_citations(const std::filesystem::path& main_path, std::string_view main_text) {
  CiteOccurrences out;
  for (const auto& f : collect_main_citation_files(main_path, main_text)) {
    for (const CiteOccurrence occ : f.occurrences)
      out.add(occ.keys.strings(), occ.sentence, occ.section_path.strings(), occ.macro_name, occ.byte_start,
              occ.byte_end);
  }
  return out;
}

std::optional<BibEntry> BibIndex::find(std::string_view key) const {
  const auto at = records_.find(key, BibStore::Pick::Last);
  if (!at) return std::nullopt;
  return records_.entry(*at);
}

BibIndex index_bib_entries(const std::vector<BibEntry>& entries) {
  BibStore records;
  for (const auto& e : entries) records.add(e);
  return BibIndex(std::move(records));
}

CandidateEntry library_entry_from_bib(const BibEntry& e) {
  CandidateEntry c;
  if (auto author = field(e, "author")) {
    std::string_view a = *author;
    std::size_t pos = 0;
    while (pos <= a.size()) {
      std::size_t sep = a.find(" and ", pos);
      if (sep == std::string_view::npos) sep = a.size();
      auto piece = text::trim(a.substr(pos, sep - pos));
      if (!piece.empty()) c.authors.emplace_back(piece);
      pos = sep + 5;
    }
  }
  if (auto year = field(e, "year")) {
    std::size_t n = 0;
    while (n < year->size() && (*year)[n] >= '0' && (*year)[n] <= '9') ++n;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(year->data(), year->data() + n, value);
    if (n > 0 && ec == std::errc() && ptr == year->data() + n) c.year = value;
  }
  auto archive_prefix = field(e, "archiveprefix");
  auto eprint_type = field(e, "eprinttype");
  if (archive_prefix && text::ascii_iequals(*archive_prefix, "arxiv")) {
    c.arxiv_id = field(e, "arxiv");
    if (!c.arxiv_id) c.arxiv_id = field(e, "eprint");
  } else if (auto arxiv = field(e, "arxiv")) {
    c.arxiv_id = arxiv;
  } else if (eprint_type && text::ascii_iequals(*eprint_type, "arxiv")) {
    c.arxiv_id = field(e, "eprint");
  }
  c.title = field(e, "title").value_or("");
  c.doi = field(e, "doi");
  c.isbn = field(e, "isbn");
  c.url = field(e, "url");
  c.journal = field(e, "journal");
  return c;
}

Res<std::optional<std::string>> first_identity_match(
    const std::vector<std::string>& keys, const std::function<Res<IdentityMatch>(const std::string&)>& compare) {
  std::optional<std::string> likely;
  for (const auto& key : keys) {
    auto m = compare(key);
    if (!m) return tl::unexpected(std::move(m.error()));
    if (*m == IdentityMatch::same) return std::optional<std::string>(key);
    if (*m == IdentityMatch::likely && !likely) likely = key;
  }
  return likely;
}

Res<std::optional<std::string>> match_library_entry(LibraryIdentity& library,
                                                    const CandidateEntry& candidate) {
  auto keys = library.list_entry_keys();
  if (!keys) return tl::unexpected(std::move(keys.error()));
  return first_identity_match(*keys, [&](const std::string& key) { return library.compare_with(key, candidate); });
}

Res<std::optional<std::string>> LibraryIdentity::find_work(const BibEntry& record) {
  return match_library_entry(*this, library_entry_from_bib(record));
}

CitationVerdict new_citation_verdict(const CiteOccurrence& occ, const std::string& key) {
  CitationVerdict v;
  v.cite_key = key;
  v.sentence = std::string(occ.sentence);
  v.section_path = occ.section_path.strings();
  v.macro_name = std::string(occ.macro_name);
  v.byte_start = occ.byte_start;
  v.byte_end = occ.byte_end;
  return v;
}

Res<CitationVerdict> resolve_citation(const CiteOccurrence& occ, const std::string& key,
                                      const BibIndex& bib, LibraryIdentity& library) {
  const auto entry = bib.find(key);
  return resolve_citation(occ, key, entry ? &*entry : nullptr, library);
}

Res<CitationVerdict> resolve_citation(const CiteOccurrence& occ, const std::string& key, const BibEntry* entry,
                                      LibraryIdentity& library) {
  CitationVerdict v = new_citation_verdict(occ, key);
  if (entry == nullptr) {
    v.verdict = SupportVerdict::unresolvable;
    v.reason = UnresolvableReason::source_unresolved;
    v.detail = "this \\cite key is not in the .bib file";
    return v;
  }
  auto match = library.find_work(*entry);
  if (!match) return tl::unexpected(std::move(match.error()));
  if (!*match) {
    v.verdict = SupportVerdict::unresolvable;
    v.reason = UnresolvableReason::source_unresolved;
    v.detail = "no entry in your local library matches this reference";
    return v;
  }
  v.resolved_entry_key = std::move(**match);
  return v;
}

}  // namespace tamrow::latex_bridge
