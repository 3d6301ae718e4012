#include "cite/store/identity.hpp"

#include "base/log.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/render/bibname.hpp"
#include "cite/store/match_text.hpp"

#include <algorithm>
#include <set>

namespace tamrow::cite {

namespace {

bool shares_identifier(const Metadata& a, const std::optional<std::string>& a_digest,
                       const Metadata& b, const std::optional<std::string>& b_digest) {
  // A book and its chapters share the ISBN: it names the same work only
  // when the titles agree too.
  if (a.isbn && b.isbn && titles_agree(a.title, b.title)) {
    const std::string ka = isbn_match_key(*a.isbn);
    if (!ka.empty() && ka == isbn_match_key(*b.isbn)) return true;
  }
  if (a_digest && b_digest && digest_equal(*a_digest, *b_digest)) return true;
  const auto xa = arxiv_match_key(a);
  const auto xb = arxiv_match_key(b);
  if (xa && xb && !xa->empty() && *xa == *xb) return true;
  if (a.doi && b.doi && doi_equal(*a.doi, *b.doi)) return true;
  return false;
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

// Negative when `a` is strictly better, positive when `b` is, 0 when no
// criterion tells them apart.
int compare_survivors(const Entry& a, const Entry& b) {
  if (a.pdf.present != b.pdf.present) return a.pdf.present ? -1 : 1;
  if (int ca = completeness(a.metadata), cb = completeness(b.metadata); ca != cb)
    return ca > cb ? -1 : 1;
  if (int sa = audit_score(a.audit_status), sb = audit_score(b.audit_status); sa != sb)
    return sa > sb ? -1 : 1;
  if (a.created_at != b.created_at) return a.created_at < b.created_at ? -1 : 1;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size() ? -1 : 1;
  return 0;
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
  std::size_t best = 0;
  for (std::size_t i = 1; i < group.size(); ++i)
    if (compare_survivors(*group[best], *group[i]) >= 0) best = i;
  return best;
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

  std::vector<Entry> entries;
  entries.reserve(keys->size());
  for (const auto& key : *keys) {
    auto entry = load_entry(library, key);
    if (!entry) {
      log::warn("tamrow::cite::identity", "skipping an entry that cannot be read",
                {{"key", key}, {"error", entry.error().message()}});
      report.unreadable.push_back({key, std::move(entry.error())});
      continue;
    }
    entries.push_back(std::move(*entry));
  }

  std::vector<bool> marked(entries.size(), false);
  for (std::size_t seed = 0; seed < entries.size(); ++seed) {
    if (marked[seed]) continue;
    std::vector<const Entry*> group{&entries[seed]};
    for (std::size_t j = seed + 1; j < entries.size(); ++j) {
      if (marked[j]) continue;
      const auto m = compare_entry_identity(entries[seed].metadata, entries[seed].pdf.sha256,
                                            entries[j].metadata, entries[j].pdf.sha256);
      if (m == IdentityMatch::Different) continue;
      group.push_back(&entries[j]);
      marked[j] = true;
    }
    marked[seed] = true;
    if (group.size() < 2) continue;
    const std::size_t survivor = choose_merge_survivor(std::span<const Entry* const>(group));
    MergeGroup g;
    g.survivor = group[survivor]->key;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (i != survivor) g.losers.push_back(group[i]->key);
    report.groups.push_back(std::move(g));
  }

  std::vector<EntryMatchKey> match_keys;
  std::vector<std::set<std::string_view>> words;
  match_keys.reserve(entries.size());
  for (const auto& e : entries) match_keys.push_back(entry_match_key(e.metadata));
  words.reserve(entries.size());
  for (const auto& k : match_keys) words.push_back(title_words(k.title));

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryMatchKey& a = match_keys[i];
    if (a.surname.empty() || words[i].empty()) continue;
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      const EntryMatchKey& b = match_keys[j];
      if (a == b) continue;
      if (a.surname != b.surname || a.year != b.year) continue;
      if (words[j].empty()) continue;
      std::size_t shared = 0;
      for (auto w : words[i]) shared += words[j].count(w);
      const std::size_t either = words[i].size() + words[j].size() - shared;
      const double similarity = static_cast<double>(shared) / static_cast<double>(either);
      if (similarity >= 0.6)
        report.review_candidates.push_back(
            {{entries[i].key, entries[j].key}, std::string(kReviewReason)});
    }
  }
  return report;
}

CiteResult<std::optional<std::string>> find_entry_holding(IdentityMap& run, const Metadata& work,
                                                          const std::optional<std::string>& pdf_digest,
                                                          IdentityScan scan) {
  if (work.doi || work.isbn || pdf_digest) {
    if (auto loaded = run.load(); !loaded) return tl::unexpected(std::move(loaded.error()));
    return run.find(work.doi, work.isbn, pdf_digest, work.title);
  }
  if (scan == IdentityScan::never) return std::optional<std::string>{};
  // The map holds each entry's arXiv and match-key forms, so a work
  // without identifiers costs a look-up, not a read of every entry.
  if (auto loaded = run.load(); !loaded) return tl::unexpected(std::move(loaded.error()));
  return run.find_by_match_key(work);
}

}  // namespace tamrow::cite
