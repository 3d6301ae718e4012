#include "cite/store/citekey.hpp"

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/store/index.hpp"
#include "cite/store/match_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tamrow::cite {

namespace {

constexpr std::array<std::string_view, 23> kCorporateWords = {
    "collaboration", "consortium", "group",       "team",       "institute",  "society",
    "association",   "foundation", "university",  "committee",  "organization",
    "organisation",  "council",    "agency",      "ministry",   "department", "laboratory",
    "center",        "centre",     "nations",     "administration", "bureau", "commission",
};

constexpr std::array<std::string_view, 16> kStopWords = {
    "a", "an", "on", "of", "in", "at", "to", "by", "or", "as", "is", "the", "for", "and", "with", "from",
};

template <std::size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// `word` without its leading and trailing characters that are neither
// letters nor digits.
std::string_view strip_non_alphanumeric(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  while (begin < end) {
    const auto d = text::decode_next(word, begin);
    if (d.valid && text::is_alphanumeric(d.cp)) break;
    begin += d.length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    const auto d = text::decode_next(word, start);
    if (d.valid && d.length == end - start && text::is_alphanumeric(d.cp)) break;
    end = start;
  }
  return word.substr(begin, end - begin);
}

// The ASCII letters and digits of the text transliterated to ASCII
// (latin_ascii: "Ø" gives "o", Cyrillic and Greek their Latin spelling),
// small, at most `limit` of them; what has no ASCII form falls away.
std::string ascii_fold(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : text::nfd(text::latin_ascii(s))) {
    if (out.size() >= limit) break;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    c = text::ascii_lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

constexpr std::string_view kKeylessReason =
    "metadata produced no surname / year / title tokens; refusing to write a keyless entry. "
    "Supply at least one of first-author surname, year, or a non-stopword title word.";

}  // namespace

std::string citekey_surname_token(std::string_view author) {
  const std::string_view name = text::trim(author);
  if (is_fully_braced(name)) return std::string(name);
  if (auto comma = name.find(','); comma != std::string_view::npos)
    return std::string(text::trim(name.substr(0, comma)));
  const std::string lower = text::to_lower(name);
  for (auto word : text::split_white_space(lower))
    if (one_of(strip_non_alphanumeric(word), kCorporateWords)) return std::string(name);
  auto words = text::split_white_space(name);
  return words.empty() ? std::string() : std::string(words.back());
}

// A booktitle makes a record part of a book, unless the record is the book
// itself: a proceedings volume is often exported with only a booktitle.
WorkShape shape_of(const Metadata& work) {
  return WorkShape{work.type, work.booktitle.has_value() && work.type != EntryType::book};
}

bool needs_agreeing_titles(const WorkShape& a, const WorkShape& b) {
  if (a.part || b.part) return true;
  return a.type != b.type && (a.type == EntryType::book || b.type == EntryType::book);
}

WorkSketch sketch_of(const Metadata& work) {
  EntryMatchKey k = entry_match_key(work);
  return WorkSketch{shape_of(work), std::move(k.title), std::move(k.surname)};
}

std::string_view shared_identifier_name(SharedIdentifier kind) {
  switch (kind) {
    case SharedIdentifier::doi: return "DOI";
    case SharedIdentifier::isbn: return "ISBN";
    case SharedIdentifier::arxiv: return "arXiv id";
  }
  return "DOI";
}

SharedVerdict judge_shared_identifier(SharedIdentifier kind, const WorkSketch& a, const WorkSketch& b) {
  const bool titles = titles_agree(a.title, b.title);
  // Known to differ in both: a side without the datum is not.
  const bool apart = !a.title.empty() && !b.title.empty() && !titles && !a.surname.empty() && !b.surname.empty() &&
                     a.surname != b.surname;
  const bool parts = needs_agreeing_titles(a.shape, b.shape);
  if (kind == SharedIdentifier::isbn) {
    if (titles) return SharedVerdict::one_work;
    return apart && !parts ? SharedVerdict::conflict : SharedVerdict::distinct;
  }
  if (kind == SharedIdentifier::doi && parts) return titles ? SharedVerdict::one_work : SharedVerdict::distinct;
  return apart ? SharedVerdict::conflict : SharedVerdict::one_work;
}

CitekeySeed citekey_seed(const Metadata& work) {
  CitekeySeed seed{work.authors.empty() ? std::string() : citekey_surname_token(work.authors.front()), work.title,
                   work.year.value_or(0), shape_of(work)};
  seed.match_surname = entry_match_key(work).surname;
  return seed;
}

std::string citekey_base(const CitekeySeed& seed) {
  std::vector<std::string> parts;

  const std::string_view surname = text::trim(seed.surname);
  const auto surname_words = text::split_white_space(surname);
  std::string surname_part;
  if (surname.find(',') != std::string_view::npos || surname_words.size() <= 1) {
    if (!surname_words.empty()) surname_part = ascii_fold(surname_words.back(), std::string::npos);
  } else {
    // A corporate author: its words run together, cut to a usable length.
    surname_part = ascii_fold(surname, 16);
  }
  if (!surname_part.empty()) parts.push_back(std::move(surname_part));

  if (seed.year != 0) parts.push_back(std::to_string(seed.year));

  int counted = 0;
  for (auto word : text::split_white_space(seed.title)) {
    if (counted == 3) break;
    const std::string lower = text::to_lower(word);
    if (one_of(std::string_view(lower), kStopWords)) continue;
    ++counted;
    std::string token = ascii_fold(lower, 3);
    if (!token.empty()) parts.push_back(std::move(token));
  }

  std::string key;
  for (const auto& p : parts) {
    if (!key.empty()) key += '-';
    key += p;
  }
  if (key.empty()) key = safe_key_text(seed.fallback);
  return key;
}

std::string safe_key_text(std::string_view text) {
  std::string_view s = text::trim(text);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos && scheme > 0 && scheme < 10)
    s.remove_prefix(scheme + 3);
  std::string out;
  bool gap = false;
  for (char c : text::nfd(text::latin_ascii(s))) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;  // what has no ASCII form
    c = text::ascii_lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      if (out.size() >= 48) break;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

bool citekey_taken(std::string_view candidate, const std::unordered_set<std::string>& vacated,
                   const std::unordered_set<std::string>& claimed,
                   const std::filesystem::path& library) {
  const std::string key(candidate);
  if (claimed.contains(key)) return true;
  if (vacated.contains(key)) return false;
  return entry_exists(library, candidate);
}

// ---- IdentityMap ---------------------------------------------------------------

namespace {

// The identity comparison's match key as one text; empty for a work
// without a title, which nothing matches that way.
std::string match_form(const Metadata& m) {
  const EntryMatchKey k = entry_match_key(m);
  if (k.title.empty()) return {};
  return k.title + '\x1f' + k.surname + '\x1f' + (k.year ? std::to_string(*k.year) : std::string("-"));
}

// The surname part of a match form; empty without a title (no form).
std::string surname_in_match(std::string_view match) {
  const auto first = match.find('\x1f');
  if (first == std::string_view::npos) return {};
  const auto second = match.find('\x1f', first + 1);
  return std::string(match.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                              : second - first - 1));
}

// Every bibliographic field of the metadata as one text, for records that
// only an exact repeat identifies.
std::string whole_form(const Metadata& m) {
  std::string out = std::string(name_of(m.type));
  auto add = [&](std::string_view v) {
    out += '\x1f';
    out += v;
  };
  auto opt = [&](const std::optional<std::string>& v) { add(v ? "=" + *v : std::string("-")); };
  auto num = [&](const std::optional<std::uint32_t>& v) { add(v ? std::to_string(*v) : std::string("-")); };
  add(m.title);
  for (const auto& a : m.authors) add("a:" + a);
  num(m.year);
  num(m.edition);
  for (const auto* f : {&m.series, &m.volume, &m.number, &m.pages, &m.publisher, &m.address, &m.journal,
                        &m.booktitle, &m.isbn, &m.issn, &m.doi, &m.arxiv_id, &m.url, &m.eid, &m.langid})
    opt(*f);
  // A record read from a .bib file is the same only under the same key
  // there, with every field it kept: two title-less works of one author and
  // year (a 2020a and a 2020b, one in press) stay two.
  // The author field as written, kept beside the names when its braces or
  // TeX say more than they do, is the same authors: it counts no more than
  // the names, so an entry filed before the field was kept stays the same
  // work as its record read again.
  if (m.bib) {
    add("bib:" + m.bib->type);
    add("key:" + m.bib->key);
    for (const auto& [name, value] : m.bib->fields)
      if (name != "author") add(name + "=" + value);
  }
  return out;
}

}  // namespace

// The statements a map answering from the index runs at every look-up.
struct IdentityMap::IndexLookups {
  Index* index = nullptr;
  sqlite::Stmt holders;
  sqlite::Stmt has_row;
  // The index held no form when the map was loaded, so each row of a form
  // it holds since is of an entry the map settled into it: a form none of
  // those has is held by no row, and costs no query. The first half of
  // each settled entry's form digests (a form that only shares it with
  // one is asked of the index as before).
  bool only_settled_forms = false;
  std::unordered_set<std::uint64_t> settled_forms;
};

IdentityMap::IdentityMap(std::filesystem::path library) : library_(std::move(library)) {}
IdentityMap::IdentityMap(IdentityMap&&) noexcept = default;
IdentityMap& IdentityMap::operator=(IdentityMap&&) noexcept = default;
IdentityMap::~IdentityMap() = default;

CiteStatus IdentityMap::load() {
  if (loaded_) return {};
  auto keys = list_entry_keys(library_);
  if (!keys) return cite_fail(std::move(keys.error()));
  for_each_entry_slice(library_, *keys, [&](std::span<const std::string> slice, std::vector<CiteResult<Entry>>& loaded) {
    for (std::size_t k = 0; k < slice.size(); ++k) {
      auto& entry = loaded[k];
      if (!entry) {
        log::warn("tamrow::cite::citekey", "skipping an entry that cannot be read",
                  {{"key", slice[k]}, {"error", entry.error().message()}});
        unreadable_.push_back({slice[k], std::move(entry.error())});
        continue;
      }
      remember(*entry);
    }
  });
  loaded_ = true;
  return {};
}

IdentityMap::FormDigest IdentityMap::digest_of(FormKind kind, std::string_view text) {
  if (text.empty()) return {};
  hash::Blake3 h;
  const std::uint8_t tag = kind;
  h.update(hash::ByteView(&tag, 1));
  h.update(text);
  const hash::Blake3Digest d = h.finish();
  FormDigest out{};
  std::memcpy(out.data(), d.data(), sizeof out);
  // All zero stands for no form.
  if (out == FormDigest{}) out[0] = 1;
  return out;
}

void IdentityMap::insert(const std::string& key, const Forms& forms, const FormDigests& digests) {
  forget(key);
  std::uint32_t id = 0;
  if (!free_slots_.empty()) {
    id = free_slots_.back();
    free_slots_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(held_.size());
    held_.emplace_back();
  }
  Held& h = held_[id];
  h.key = key;
  h.forms = digests;
  if (!forms.doi.empty() || !forms.isbn.empty() || !forms.arxiv.empty()) {
    h.title = forms.title;
    h.surname = surname_in_match(forms.match);
  }
  h.shape = forms.shape;
  id_of_.emplace(std::string_view(h.key), id);
  for (const FormDigest& d : h.forms)
    if (d != FormDigest{}) by_form_.emplace(d, id);
}

void IdentityMap::forget(std::string_view key) {
  if (index_) shadowed_.emplace(key);
  drop(key);
}

void IdentityMap::settle(std::string_view key) {
  // Its forms are not known here: the index is asked for every form.
  index_written_elsewhere();
  settle(key, {});
}

void IdentityMap::settle(std::string_view key, std::span<const IdentityFormRow> forms) {
  if (!index_) return;
  if (index_->only_settled_forms)
    for (const IdentityFormRow& f : forms) {
      std::uint64_t half = 0;
      std::memcpy(&half, f.digest.data(), sizeof half);
      index_->settled_forms.insert(half);
    }
  drop(key);
  if (auto it = shadowed_.find(std::string(key)); it != shadowed_.end()) shadowed_.erase(it);
}

void IdentityMap::index_written_elsewhere() {
  if (!index_) return;
  index_->only_settled_forms = false;
  index_->settled_forms = {};
}

void IdentityMap::drop(std::string_view key) {
  auto it = id_of_.find(key);
  if (it == id_of_.end()) return;
  const std::uint32_t id = it->second;
  id_of_.erase(it);
  Held& h = held_[id];
  for (const FormDigest& d : h.forms) {
    if (d == FormDigest{}) continue;
    auto [from, to] = by_form_.equal_range(d);
    for (auto f = from; f != to; ++f) {
      if (f->second != id) continue;
      by_form_.erase(f);
      break;
    }
  }
  h = Held{};
  free_slots_.push_back(id);
}

template <typename Visit>
void IdentityMap::each_holder(FormKind kind, const FormDigest& digest, Visit visit) const {
  if (digest == FormDigest{}) return;
  auto [from, to] = by_form_.equal_range(digest);
  std::vector<const Held*> holders;
  for (auto f = from; f != to; ++f) holders.push_back(&held_[f->second]);
  const std::vector<Held> indexed = indexed_holders(digest, kind);
  for (const Held& h : indexed) holders.push_back(&h);
  std::sort(holders.begin(), holders.end(), [](const Held* a, const Held* b) { return a->key < b->key; });
  for (const Held* h : holders)
    if (visit(*h)) return;
}

template <typename Admit>
std::optional<std::string> IdentityMap::smallest_key(FormKind kind, const FormDigest& digest, Admit admit) const {
  std::optional<std::string> found;
  each_holder(kind, digest, [&](const Held& h) {
    if (!admit(h)) return false;
    found = h.key;
    return true;
  });
  return found;
}

WorkSketch IdentityMap::sketch_of_held(const Held& held) { return WorkSketch{held.shape, held.title, held.surname}; }

IdentityMap::Forms IdentityMap::forms_of(const Metadata& work, const std::optional<std::string>& pdf_sha256) {
  Forms forms;
  if (work.doi) forms.doi = text::ascii_lower(*work.doi);
  if (work.isbn) forms.isbn = isbn_match_key(*work.isbn);
  if (pdf_sha256) forms.digest = text::ascii_lower(*pdf_sha256);
  if (auto x = arxiv_match_key(work)) forms.arxiv = *x;
  forms.match = match_form(work);
  forms.title = normalise_match_key_text(work.title);
  forms.whole = whole_form(work);
  forms.shape = shape_of(work);
  return forms;
}

IdentityMap::FormDigests IdentityMap::digests_of(const Forms& forms) {
  FormDigests d{};
  d[kDoi] = digest_of(kDoi, forms.doi);
  d[kIsbn] = digest_of(kIsbn, forms.isbn);
  d[kDigest] = digest_of(kDigest, forms.digest);
  d[kArxiv] = digest_of(kArxiv, forms.arxiv);
  d[kMatch] = digest_of(kMatch, forms.match);
  d[kWhole] = digest_of(kWhole, forms.whole);
  return d;
}

IdentityMap::WorkForms IdentityMap::work_forms(const Metadata& work, const std::optional<std::string>& pdf_sha256) {
  WorkForms out;
  out.forms_ = forms_of(work, pdf_sha256);
  out.digests_ = digests_of(out.forms_);
  out.sketch_ = sketch_of(work);
  return out;
}

void IdentityMap::remember(const Entry& entry) { remember(entry, work_forms(entry.metadata, entry.pdf.sha256)); }

void IdentityMap::remember(const Entry& entry, const WorkForms& forms) {
  forget(entry.key);
  if (listed_files_) listed_files_->insert(entry.key);
  std::erase_if(unreadable_, [&](const UnreadableEntry& u) { return u.key == entry.key; });
  insert(entry.key, forms.forms_, forms.digests_);
}

// The record is each text form as "<length>:<bytes>" (titles may hold any
// character, so no separator would do), then the entry type's name the same
// way and "0" or "1" for a part of a book. A record that does not read as
// that whole is refused, never half used. The whole form's place is left
// empty: it is looked up only by its digest (the form rows), and holding it
// in full (every field a record kept, abstracts included) made the record
// most of the index's size, and every page written to it.
std::string identity_record(const Entry& entry) { return identity_index_values(entry).record; }

std::optional<IdentityMap::Forms> IdentityMap::forms_from_record(std::string_view record) {
  Forms f;
  auto take = [&record](std::string& slot) {
    const auto colon = record.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(record.data(), record.data() + colon, n);
    if (ec != std::errc() || end != record.data() + colon || n > record.size() - colon - 1) return false;
    slot.assign(record.substr(colon + 1, n));
    record.remove_prefix(colon + 1 + n);
    return true;
  };
  for (std::string* v : {&f.doi, &f.isbn, &f.digest, &f.arxiv, &f.match, &f.title, &f.whole})
    if (!take(*v)) return std::nullopt;
  std::string type;
  if (!take(type)) return std::nullopt;
  auto parsed = entry_type_from_name(type);
  if (!parsed || record.size() != 1 || (record[0] != '0' && record[0] != '1')) return std::nullopt;
  f.shape.type = *parsed;
  f.shape.part = record[0] == '1';
  return f;
}

std::vector<IdentityFormRow> identity_form_rows(const Entry& entry) { return identity_index_values(entry).rows; }

IdentityIndexValues identity_index_values(const Entry& entry) {
  const IdentityMap::Forms f = IdentityMap::forms_of(entry.metadata, entry.pdf.sha256);
  IdentityIndexValues out;
  std::string& record = out.record;
  auto put = [&record](std::string_view v) {
    record += std::to_string(v.size());
    record += ':';
    record += v;
  };
  for (const std::string* v : {&f.doi, &f.isbn, &f.digest, &f.arxiv, &f.match, &f.title}) put(*v);
  put(std::string_view());  // the whole form: only its digest is looked up
  put(name_of(f.shape.type));
  record += f.shape.part ? '1' : '0';
  const std::pair<IdentityMap::FormKind, const std::string*> kinds[] = {
      {IdentityMap::kDoi, &f.doi},     {IdentityMap::kIsbn, &f.isbn},   {IdentityMap::kDigest, &f.digest},
      {IdentityMap::kArxiv, &f.arxiv}, {IdentityMap::kMatch, &f.match}, {IdentityMap::kWhole, &f.whole}};
  for (const auto& [kind, text] : kinds) {
    if (text->empty()) continue;
    const IdentityMap::FormDigest d = IdentityMap::digest_of(kind, *text);
    IdentityFormRow row;
    row.kind = kind;
    std::memcpy(row.digest.data(), d.data(), row.digest.size());
    out.rows.push_back(row);
  }
  return out;
}

CiteStatus IdentityMap::load_from_index(Index& index, std::vector<UnreadableEntry> unreadable) {
  if (loaded_) return {};
  // Rows are found by form, then read whole: the record holds the title
  // and shape that decide whether a shared DOI or ISBN counts.
  auto st = index.db().prepare(
      "SELECT e.key, e.identity FROM entry_forms f JOIN entries e ON e.key = f.key "
      "WHERE f.kind = ?1 AND f.form = ?2");
  if (!st) return cite_fail(cite_error::Sqlite{std::move(st.error())});
  auto row = index.db().prepare("SELECT 1 FROM entries WHERE key = ?1");
  if (!row) return cite_fail(cite_error::Sqlite{std::move(row.error())});
  index_ = std::make_unique<IndexLookups>(IndexLookups{&index, std::move(*st), std::move(*row)});
  // A new library's first import asks of its index only the forms it put
  // there itself.
  if (auto any = index.db().prepare("SELECT 1 FROM entry_forms LIMIT 1")) {
    auto r = any->step();
    index_->only_settled_forms = r && *r == sqlite::StepResult::Done;
  }
  unreadable_ = std::move(unreadable);
  loaded_ = true;
  return {};
}

bool IdentityMap::holds_key(std::string_view key) const {
  if (id_of_.find(key) != id_of_.end()) return true;
  if (!index_ || shadowed_.contains(std::string(key))) return false;
  // The index answers for the entry files as they were listed, and every
  // row put in since is of an entry remembered, which the listing took in:
  // a key it lacks has no row either, and a new key costs no query.
  if (listed_files_ && !listed_files_->contains(key)) return false;
  sqlite::Stmt& st = index_->has_row;
  st.reset();
  if (!st.bind_text(1, key)) return false;
  auto r = st.step();
  const bool held = r && *r == sqlite::StepResult::Row;
  st.reset();
  return held;
}

void IdentityMap::list_entry_files() {
  std::unordered_set<std::string, KeyHash, std::equal_to<>> names;
  auto listed = fs::each_dir_name(library_ / "entries", [&](std::string_view name) {
    if (name.ends_with(kEntrySuffix)) names.emplace(name.substr(0, name.size() - kEntrySuffix.size()));
  });
  if (listed) listed_files_ = std::move(names);
  else listed_files_.reset();
}

void IdentityMap::drop_entry_file_listing() { listed_files_.reset(); }

bool IdentityMap::entry_file_exists(std::string_view key) const {
  if (listed_files_ && !listed_files_->contains(key)) return false;
  return entry_exists(library_, key);
}

std::vector<IdentityMap::Held> IdentityMap::indexed_holders(const FormDigest& digest, FormKind kind) const {
  std::vector<Held> out;
  if (!index_ || digest == FormDigest{}) return out;
  if (index_->only_settled_forms && !index_->settled_forms.contains(digest[0])) return out;
  sqlite::Stmt& st = index_->holders;
  st.reset();
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  if (!st.bind_int64(1, kind) || !st.bind_blob(2, bytes)) return out;
  while (true) {
    auto r = st.step();
    // A failing read of a cache is a miss: the work is filed as new and
    // the closing reindex brings the index back in line.
    if (!r) {
      log::warn("tamrow::cite::citekey", "the library index could not be read", {{"error", r.error().message}});
      break;
    }
    if (*r == sqlite::StepResult::Done) break;
    std::string key = st.column_text(0);
    if (id_of_.contains(key) || shadowed_.contains(key)) continue;
    if (st.column_type(1) != sqlite::ColumnType::Text) continue;
    auto forms = forms_from_record(st.column_text(1));
    if (!forms) continue;
    Held h;
    h.key = std::move(key);
    if (!forms->doi.empty() || !forms->isbn.empty() || !forms->arxiv.empty()) {
      h.title = std::move(forms->title);
      h.surname = surname_in_match(forms->match);
    }
    h.shape = forms->shape;
    out.push_back(std::move(h));
  }
  st.reset();
  return out;
}

std::optional<std::string> IdentityMap::find_by_match_key(const Metadata& work) const {
  return find_by_match_key(work_forms(work, std::nullopt));
}

std::optional<std::string> IdentityMap::find_by_match_key(const WorkForms& work) const {
  std::optional<std::string> best;
  auto consider = [&](std::optional<std::string> key) {
    if (key && (!best || *key < *best)) best = std::move(key);
  };
  consider(smallest_key(kArxiv, work.digests_[kArxiv], [&](const Held& held) {
    return judge_shared_identifier(SharedIdentifier::arxiv, work.sketch_, sketch_of_held(held)) ==
           SharedVerdict::one_work;
  }));
  auto any = [](const Held&) { return true; };
  consider(smallest_key(kMatch, work.digests_[kMatch], any));
  if (!best) consider(smallest_key(kWhole, work.digests_[kWhole], any));
  return best;
}

std::vector<std::string> IdentityMap::keys_sharing_a_form(const Metadata& work) const {
  std::vector<std::string> keys;
  auto collect = [&](FormKind kind, std::string_view form) {
    each_holder(kind, digest_of(kind, form), [&](const Held& held) {
      keys.push_back(held.key);
      return false;
    });
  };
  if (work.doi) collect(kDoi, text::ascii_lower(*work.doi));
  if (work.isbn) collect(kIsbn, isbn_match_key(*work.isbn));
  if (auto x = arxiv_match_key(work)) collect(kArxiv, *x);
  collect(kMatch, match_form(work));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<IdentityMap::Conflict> IdentityMap::conflicts(const Metadata& work) const {
  return conflicts(work_forms(work, std::nullopt));
}

std::vector<IdentityMap::Conflict> IdentityMap::conflicts(const WorkForms& work) const {
  std::vector<Conflict> out;
  auto scan = [&](SharedIdentifier kind, FormKind form_kind) {
    each_holder(form_kind, work.digests_[form_kind], [&](const Held& held) {
      // A DOI of the arXiv's own form is an arXiv id too: one row for it.
      const bool listed = std::any_of(out.begin(), out.end(), [&](const Conflict& c) { return c.key == held.key; });
      if (!listed && judge_shared_identifier(kind, work.sketch_, sketch_of_held(held)) == SharedVerdict::conflict)
        out.push_back({kind, held.key});
      return false;
    });
  };
  scan(SharedIdentifier::doi, kDoi);
  scan(SharedIdentifier::isbn, kIsbn);
  scan(SharedIdentifier::arxiv, kArxiv);
  return out;
}

bool titles_agree(std::string_view a, std::string_view b) {
  std::string na = normalise_match_key_text(a);
  std::string nb = normalise_match_key_text(b);
  if (na.empty() || nb.empty()) return false;
  if (na.size() > nb.size()) std::swap(na, nb);
  return nb.starts_with(na) && (nb.size() == na.size() || nb[na.size()] == ' ');
}

std::optional<std::string> IdentityMap::find(const std::optional<std::string>& doi,
                                             const std::optional<std::string>& isbn,
                                             const std::optional<std::string>& pdf_sha256,
                                             const std::optional<WorkSketch>& sketch) const {
  FormDigests digests{};
  if (doi) digests[kDoi] = digest_of(kDoi, text::ascii_lower(*doi));
  if (isbn) digests[kIsbn] = digest_of(kIsbn, isbn_match_key(*isbn));
  if (pdf_sha256) digests[kDigest] = digest_of(kDigest, text::ascii_lower(*pdf_sha256));
  return find_sharing_identifier(digests, sketch ? &*sketch : nullptr);
}

std::optional<std::string> IdentityMap::find(const WorkForms& work) const {
  return find_sharing_identifier(work.digests_, &work.sketch_);
}

std::optional<std::string> IdentityMap::find_sharing_identifier(const FormDigests& digests,
                                                                const WorkSketch* sketch) const {
  // The library is scanned in key order and the first entry sharing any
  // identifier wins: that is the smallest key over the three look-ups.
  std::optional<std::string> best;
  auto consider = [&](std::optional<std::string> key) {
    if (key && (!best || *key < *best)) best = std::move(key);
  };
  auto one_work = [sketch](SharedIdentifier kind) {
    return [sketch, kind](const Held& held) {
      return sketch == nullptr ||
             judge_shared_identifier(kind, *sketch, sketch_of_held(held)) == SharedVerdict::one_work;
    };
  };
  consider(smallest_key(kDoi, digests[kDoi], one_work(SharedIdentifier::doi)));
  consider(smallest_key(kIsbn, digests[kIsbn], one_work(SharedIdentifier::isbn)));
  consider(smallest_key(kDigest, digests[kDigest], [](const Held&) { return true; }));
  return best;
}

// ---- generate_citekey ------------------------------------------------------------

CitekeyPlan citekey_plan(const CitekeySeed& seed) {
  return CitekeyPlan{WorkSketch{seed.shape, normalise_match_key_text(seed.title), seed.match_surname},
                     citekey_base(seed)};
}

CiteResult<CitekeyOutcome> generate_citekey(IdentityMap& run, const CitekeySeed& seed,
                                            const std::optional<std::string>& doi,
                                            const std::optional<std::string>& isbn,
                                            const std::optional<std::string>& pdf_sha256) {
  return generate_citekey(run, citekey_plan(seed), doi, isbn, pdf_sha256);
}

CiteResult<CitekeyOutcome> generate_citekey(IdentityMap& run, const CitekeyPlan& plan,
                                            const std::optional<std::string>& doi,
                                            const std::optional<std::string>& isbn,
                                            const std::optional<std::string>& pdf_sha256) {
  if (auto st = run.load(); !st) return cite_fail(std::move(st.error()));
  if (auto existing = run.find(doi, isbn, pdf_sha256, plan.sketch))
    return CitekeyOutcome{CitekeyOutcome::Kind::Existing, std::move(*existing)};
  auto key = new_citekey(run, plan);
  if (!key) return tl::unexpected(std::move(key.error()));
  return CitekeyOutcome{CitekeyOutcome::Kind::New, std::move(*key)};
}

CiteResult<std::string> new_citekey(IdentityMap& run, const CitekeyPlan& plan) {
  if (auto st = run.load(); !st) return cite_fail(std::move(st.error()));
  const std::string& base = plan.base;
  if (base.empty()) return cite_fail(cite_error::InvalidCitekey{std::string(kKeylessReason)});
  // A key is taken by an entry the map holds (one a batch has filed but not
  // yet saved included) or by a file on disk: a damaged entry's file still
  // holds its key.
  auto taken = [&](const std::string& key) { return run.holds_key(key) || run.entry_file_exists(key); };
  if (!taken(base)) return base;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string candidate = base + '-' + letter;
    if (!taken(candidate)) return candidate;
  }
  return cite_fail(
      cite_error::InvalidCitekey{fmt::format("more than 26 collisions for base key {}", base)});
}

}  // namespace tamrow::cite
