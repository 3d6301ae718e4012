#include "cite/store/identity.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/store/match_text.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

namespace tamrow::cite {

namespace {

// A shared ISBN, arXiv id or DOI makes one work only where
// judge_shared_identifier says so (a book and its chapters share the ISBN,
// a chapter may carry its book's DOI, an export may copy one DOI onto
// another work).
bool shares_identifier(const Metadata& a, const std::optional<std::string>& a_digest,
                       const Metadata& b, const std::optional<std::string>& b_digest) {
  std::optional<WorkSketch> sa, sb;
  auto one_work = [&](SharedIdentifier kind) {
    if (!sa) sa = sketch_of(a);
    if (!sb) sb = sketch_of(b);
    return judge_shared_identifier(kind, *sa, *sb) == SharedVerdict::one_work;
  };
  if (a.isbn && b.isbn) {
    const std::string ka = isbn_match_key(*a.isbn);
    if (!ka.empty() && ka == isbn_match_key(*b.isbn) && one_work(SharedIdentifier::isbn)) return true;
  }
  if (a_digest && b_digest && digest_equal(*a_digest, *b_digest)) return true;
  const auto xa = arxiv_match_key(a);
  const auto xb = arxiv_match_key(b);
  if (xa && xb && !xa->empty() && *xa == *xb && one_work(SharedIdentifier::arxiv)) return true;
  return a.doi && b.doi && doi_equal(*a.doi, *b.doi) && one_work(SharedIdentifier::doi);
}

int audit_score(AuditStatus s) {
  switch (s) {
    case AuditStatus::verified: return 4;
    case AuditStatus::verified_non_doi: return 3;
    case AuditStatus::no_doi: return 2;
    case AuditStatus::pending_doi: return 1;
    default: return 0;
  }
}

int completeness(const Metadata& m) {
  int n = 0;
  n += m.year.has_value();
  n += !m.authors.empty();
  for (const auto* f : {&m.isbn, &m.doi, &m.arxiv_id, &m.journal, &m.publisher, &m.volume,
                        &m.number, &m.pages, &m.url})
    n += f->has_value();
  return n;
}

// What choosing a group's survivor reads of an entry.
struct SurvivorTraits {
  bool pdf = false;
  int completeness = 0;
  int audit = 0;
  UtcTime created_at;
  std::size_t key_size = 0;
};

SurvivorTraits survivor_traits(const Entry& e) {
  return {e.pdf.present, completeness(e.metadata), audit_score(e.audit_status), e.created_at, e.key.size()};
}

// Negative when `a` is strictly better, positive when `b` is, 0 when no
// criterion tells them apart.
int compare_survivors(const SurvivorTraits& a, const SurvivorTraits& b) {
  if (a.pdf != b.pdf) return a.pdf ? -1 : 1;
  if (a.completeness != b.completeness) return a.completeness > b.completeness ? -1 : 1;
  if (a.audit != b.audit) return a.audit > b.audit ? -1 : 1;
  if (a.created_at != b.created_at) return a.created_at < b.created_at ? -1 : 1;
  if (a.key_size != b.key_size) return a.key_size < b.key_size ? -1 : 1;
  return 0;
}

// Among equals the later member stays.
template <typename Traits>
std::size_t best_survivor(std::size_t n, Traits traits) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (compare_survivors(traits(best), traits(i)) >= 0) best = i;
  return best;
}

std::set<std::string_view> title_words(const std::string& title) {
  std::set<std::string_view> words;
  std::string_view rest = title;
  while (!rest.empty()) {
    auto blank = rest.find(' ');
    auto word = rest.substr(0, blank);
    if (!word.empty()) words.insert(word);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return words;
}

}  // namespace

IdentityMatch compare_entry_identity(const Metadata& a, const std::optional<std::string>& a_digest,
                                     const Metadata& b,
                                     const std::optional<std::string>& b_digest) {
  if (shares_identifier(a, a_digest, b, b_digest)) return IdentityMatch::SameWork;
  const EntryMatchKey ka = entry_match_key(a);
  if (ka.title.empty()) return IdentityMatch::Different;
  return ka == entry_match_key(b) ? IdentityMatch::Probable : IdentityMatch::Different;
}

std::size_t choose_merge_survivor(std::span<const Entry* const> group) {
  return best_survivor(group.size(), [&](std::size_t i) { return survivor_traits(*group[i]); });
}

std::size_t choose_merge_survivor(std::span<const Entry> group) {
  std::vector<const Entry*> ptrs;
  ptrs.reserve(group.size());
  for (const auto& e : group) ptrs.push_back(&e);
  return choose_merge_survivor(std::span<const Entry* const>(ptrs));
}

CiteResult<DuplicateReport> find_duplicate_entries(const std::filesystem::path& library) {
  DuplicateReport report;
  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));
  std::sort(keys->begin(), keys->end());

  // Of each entry only what the comparison reads: its identifier forms,
  // match key, shape and survivor traits, never the entry. The entries are
  // read a slice at a time, so a large library is never in memory whole.
  struct Forms {
    std::string key;
    std::string doi, isbn, digest, arxiv;  // empty: none
    EntryMatchKey match;  // its title and surname are normalised, as judge_shared_identifier compares them
    std::string match_text;  // the match key as one string, empty without a title
    std::string author_year;  // surname and year, empty without a surname
    WorkShape shape;
    SurvivorTraits traits;
  };
  std::vector<Forms> forms;
  forms.reserve(keys->size());
  for_each_entry_slice(library, *keys, [&](std::span<const std::string> slice, std::vector<CiteResult<Entry>>& loaded) {
    const std::size_t first = forms.size();
    std::vector<const Entry*> read;
    for (std::size_t k = 0; k < slice.size(); ++k) {
      auto& entry = loaded[k];
      if (!entry) {
        log::warn("tamrow::cite::identity", "skipping an entry that cannot be read",
                  {{"key", slice[k]}, {"error", entry.error().message()}});
        report.unreadable.push_back({slice[k], std::move(entry.error())});
        continue;
      }
      read.push_back(&*entry);
    }
    forms.resize(first + read.size());
    // Lower-casing and normalising titles dominates the cost of comparing
    // entries; each entry's forms are its own, so the slice is shared out
    // among the cores as the loading was.
    for_each_entry_in_parallel(read.size(), [&](std::size_t i) {
      const Entry& e = *read[i];
      Forms& f = forms[first + i];
      f.key = e.key;
      if (e.metadata.doi) f.doi = text::ascii_lower(*e.metadata.doi);
      if (e.metadata.isbn) f.isbn = isbn_match_key(*e.metadata.isbn);
      if (e.pdf.sha256) f.digest = text::ascii_lower(*e.pdf.sha256);
      if (auto x = arxiv_match_key(e.metadata)) f.arxiv = *x;
      f.match = entry_match_key(e.metadata);
      const std::string year = f.match.year ? std::to_string(*f.match.year) : std::string("-");
      if (!f.match.title.empty()) f.match_text = f.match.title + '\x1f' + f.match.surname + '\x1f' + year;
      if (!f.match.surname.empty()) f.author_year = f.match.surname + '\x1f' + year;
      f.shape = shape_of(e.metadata);
      f.traits = survivor_traits(e);
    });
  });

  // Entries that can be the same work share at least one of these forms, so
  // each entry is compared only with the others in its buckets, never with
  // the whole library. The buckets view the forms, which no longer move.
  using Buckets = std::unordered_map<std::string_view, std::vector<std::size_t>>;
  enum Kind : std::size_t { kDoi, kIsbn, kDigest, kArxiv, kMatch, kKinds };
  auto form_of = [&](std::size_t i, std::size_t kind) -> const std::string& {
    const Forms& f = forms[i];
    switch (kind) {
      case kDoi: return f.doi;
      case kIsbn: return f.isbn;
      case kDigest: return f.digest;
      case kArxiv: return f.arxiv;
      default: return f.match_text;
    }
  };
  std::array<Buckets, kKinds> buckets;
  for (std::size_t i = 0; i < forms.size(); ++i)
    for (std::size_t kind = 0; kind < kKinds; ++kind)
      if (const std::string& form = form_of(i, kind); !form.empty()) buckets[kind][form].push_back(i);
  auto sketch = [&](std::size_t i) { return WorkSketch{forms[i].shape, forms[i].match.title, forms[i].match.surname}; };
  auto verdict = [&](std::size_t kind, std::size_t i, std::size_t j) {
    const SharedIdentifier id = kind == kDoi ? SharedIdentifier::doi
                                : kind == kIsbn ? SharedIdentifier::isbn
                                                : SharedIdentifier::arxiv;
    return judge_shared_identifier(id, sketch(i), sketch(j));
  };
  auto same_work = [&](std::size_t i, std::size_t j) {
    const Forms& fa = forms[i];
    const Forms& fb = forms[j];
    if (!fa.isbn.empty() && fa.isbn == fb.isbn && verdict(kIsbn, i, j) == SharedVerdict::one_work) return true;
    if (!fa.digest.empty() && fa.digest == fb.digest) return true;
    if (!fa.arxiv.empty() && fa.arxiv == fb.arxiv && verdict(kArxiv, i, j) == SharedVerdict::one_work) return true;
    if (!fa.doi.empty() && fa.doi == fb.doi && verdict(kDoi, i, j) == SharedVerdict::one_work) return true;
    return !fa.match_text.empty() && fa.match_text == fb.match_text;
  };

  // Entries that carry one identifier and cannot both be right: listed,
  // never merged, for the user (or a registry) to settle.
  for (std::size_t kind : {kDoi, kIsbn, kArxiv}) {
    for (const auto& [form, members] : buckets[kind]) {
      for (std::size_t x = 0; x < members.size(); ++x)
        for (std::size_t y = x + 1; y < members.size(); ++y)
          if (verdict(kind, members[x], members[y]) == SharedVerdict::conflict)
            report.shared_identifiers.push_back(
                {kind == kDoi ? SharedIdentifier::doi : kind == kIsbn ? SharedIdentifier::isbn : SharedIdentifier::arxiv,
                 std::string(form), {forms[members[x]].key, forms[members[y]].key}});
    }
  }
  std::sort(report.shared_identifiers.begin(), report.shared_identifiers.end(),
            [](const SharedIdentifierPair& a, const SharedIdentifierPair& b) { return a.keys < b.keys; });
  report.shared_identifiers.erase(
      std::unique(report.shared_identifiers.begin(), report.shared_identifiers.end(),
                  [](const SharedIdentifierPair& a, const SharedIdentifierPair& b) { return a.keys == b.keys; }),
      report.shared_identifiers.end());

  // Groups form around the first unmarked entry in key order, each taking
  // every later unmarked entry that is the same work as that first one.
  std::vector<bool> marked(forms.size(), false);
  for (std::size_t seed = 0; seed < forms.size(); ++seed) {
    if (marked[seed]) continue;
    marked[seed] = true;
    std::vector<std::size_t> candidates;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      const std::string& form = form_of(seed, kind);
      if (form.empty()) continue;
      for (std::size_t j : buckets[kind].at(form))
        if (j > seed && !marked[j]) candidates.push_back(j);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::size_t> group{seed};
    for (std::size_t j : candidates) {
      if (!same_work(seed, j)) continue;
      group.push_back(j);
      marked[j] = true;
    }
    if (group.size() < 2) continue;
    const std::size_t survivor = best_survivor(group.size(), [&](std::size_t i) { return forms[group[i]].traits; });
    MergeGroup g;
    g.survivor = forms[group[survivor]].key;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (i != survivor) g.losers.push_back(forms[group[i]].key);
    report.groups.push_back(std::move(g));
  }
  buckets = {};

  // Review candidates share the first author's surname and the year: only
  // entries in one such bucket are compared by their title words, and only
  // their words are split out.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_author_year;
  for (std::size_t i = 0; i < forms.size(); ++i)
    if (!forms[i].author_year.empty() && !forms[i].match.title.empty()) by_author_year[forms[i].author_year].push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> similar;
  for (const auto& [_, members] : by_author_year) {
    if (members.size() < 2) continue;
    std::vector<std::set<std::string_view>> words;
    words.reserve(members.size());
    for (std::size_t i : members) words.push_back(title_words(forms[i].match.title));
    for (std::size_t x = 0; x < members.size(); ++x) {
      for (std::size_t y = x + 1; y < members.size(); ++y) {
        const std::size_t i = members[x];
        const std::size_t j = members[y];
        if (forms[i].match == forms[j].match) continue;
        std::size_t shared = 0;
        for (auto w : words[x]) shared += words[y].count(w);
        const std::size_t either = words[x].size() + words[y].size() - shared;
        const double similarity = static_cast<double>(shared) / static_cast<double>(either);
        if (similarity >= 0.6) similar.emplace_back(i, j);
      }
    }
  }
  std::sort(similar.begin(), similar.end());
  for (const auto& [i, j] : similar)
    report.review_candidates.push_back({{forms[i].key, forms[j].key}, std::string(kReviewReason)});
  return report;
}

CiteResult<std::optional<std::string>> find_entry_holding(IdentityMap& run, const Metadata& work,
                                                          const std::optional<std::string>& pdf_digest,
                                                          IdentityScan scan) {
  return find_entry_holding(run, work, IdentityMap::work_forms(work, pdf_digest), pdf_digest, scan);
}

CiteResult<std::optional<std::string>> find_entry_holding(IdentityMap& run, const Metadata& work,
                                                          const IdentityMap::WorkForms& forms,
                                                          const std::optional<std::string>& pdf_digest,
                                                          IdentityScan scan) {
  if (work.doi || work.isbn || pdf_digest) {
    if (auto loaded = run.load(); !loaded) return tl::unexpected(std::move(loaded.error()));
    auto held = run.find(forms);
    if (held || work.doi || work.isbn || scan != IdentityScan::when_no_identifier_matched) return held;
  }
  if (scan == IdentityScan::never) return std::optional<std::string>{};
  // The map holds each entry's arXiv and match-key forms, so a work
  // without identifiers costs a look-up, not a read of every entry.
  if (auto loaded = run.load(); !loaded) return tl::unexpected(std::move(loaded.error()));
  return run.find_by_match_key(forms);
}

}  // namespace tamrow::cite
