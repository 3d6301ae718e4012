#pragma once
// Citation keys: composed from the first author's surname, the year and up
// to three title words ("smith-2020-dee-lea-ima"), made unique with a letter
// suffix, and never handed out for a work the library already holds.
//
// A command that adds many entries keeps one IdentityMap for its whole run:
// the library is read once, and each entry the command writes is added to
// the map, so a batch of N adds reads N files rather than N*N.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/library/entry_store.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamrow::cite {

class Index;

// What tells a part of a book (a chapter, a paper in proceedings: it names
// the book it is in) from the book itself. The two often carry one DOI or
// ISBN and are distinct works all the same.
struct WorkShape {
  EntryType type = EntryType::misc;
  bool part = false;  // names the book it is in (a booktitle on anything but a book)
  friend bool operator==(const WorkShape&, const WorkShape&) = default;
};

WorkShape shape_of(const Metadata& work);

// Whether a DOI the two share makes them one work only when their titles
// agree too: when either is a part of a book (its DOI may be the book's,
// shared by every chapter), or only one of them is a book.
bool needs_agreeing_titles(const WorkShape& a, const WorkShape& b);

// What tells apart two works that share a DOI, ISBN or arXiv identifier.
struct WorkSketch {
  WorkShape shape;
  std::string title;    // normalised (normalise_match_key_text); empty: none
  std::string surname;  // the first author's, normalised as entry_match_key has it; empty: none
};

WorkSketch sketch_of(const Metadata& work);

enum class SharedIdentifier { doi, isbn, arxiv };

// "DOI", "ISBN", "arXiv id".
std::string_view shared_identifier_name(SharedIdentifier kind);

// What an identifier two works carry both makes of them.
enum class SharedVerdict {
  one_work,
  // Two works that may rightly share it: a chapter and its book, two
  // chapters of one book, two books with one ISBN and different titles.
  distinct,
  // Two works that cannot both carry it: they agree neither in title nor
  // in first author (an export's copy error). At most one of them is right.
  conflict,
};

// The one rule for the import and the doctor. An ISBN makes one work only
// with agreeing titles; a DOI shared by a part of a book and anything else
// only with agreeing titles (needs_agreeing_titles); otherwise a DOI or an
// arXiv id makes one work unless titles and first authors are both known
// and both differ. A side without a title or a first author is not known
// to differ in it.
SharedVerdict judge_shared_identifier(SharedIdentifier kind, const WorkSketch& a, const WorkSketch& b);

struct CitekeySeed {
  std::string surname;  // usually citekey_surname_token of the first author
  std::string title;
  std::uint32_t year = 0;  // 0: no year
  WorkShape shape{};
  // The first author's surname as entry_match_key normalises it: with the
  // title, what tells a work apart from another that carries its DOI.
  std::string match_surname;
  // The key when surname, year and title give none, made safe by
  // safe_key_text. Empty: such metadata is refused. Only the .bib import
  // sets it (from the record's own key or URL), since a file's every work
  // must come in; a command adding one work asks the user for more instead.
  std::string fallback;
};

// A text as key characters: transliterated to ASCII, letters made small, every run
// of other characters one "-", none at either end, at most 48 characters;
// a URL without its scheme. "11.9:23" gives "11-9-23",
// "https://wapo.st/2HDToGJ" gives "wapo-st-2hdtogj".
std::string safe_key_text(std::string_view text);

struct CitekeyOutcome {
  enum class Kind { New, Existing };
  Kind kind = Kind::New;
  // New: a key no entry file uses yet. Existing: the key of the entry that
  // already holds the work.
  std::string key;
  friend bool operator==(const CitekeyOutcome&, const CitekeyOutcome&) = default;
};

// The surname to compose a key from: a name braced whole ("{World Health
// Organization}", as BibTeX marks a body) as it stands, else the part before
// a comma, else the last word, but the whole name for a body such as "ATLAS
// Collaboration".
std::string citekey_surname_token(std::string_view author);

// The seed of a work's key: the first author's surname token, the title and
// the year.
CitekeySeed citekey_seed(const Metadata& work);

// The base key, lower-case ASCII letters, digits and "-": the seed's
// fallback when surname, year and title give no part, empty when there is
// none either.
std::string citekey_base(const CitekeySeed& seed);

// Whether `candidate` is taken during a doctor run: claimed earlier in the
// run, or held by an entry file that the run does not delete.
bool citekey_taken(std::string_view candidate, const std::unordered_set<std::string>& vacated,
                   const std::unordered_set<std::string>& claimed,
                   const std::filesystem::path& library);

// One identity form of an entry as the index keeps it: its kind and the
// 16 bytes of its digest (IdentityMap's own form of it).
struct IdentityFormRow {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 16> digest{};
};

// What the index keeps of an entry's identity: its record and its form rows
// (identity_record, identity_form_rows), from one reading of the entry.
struct IdentityIndexValues {
  std::string record;
  std::vector<IdentityFormRow> rows;
};

// The identifiers of every entry of one library, read once per command run.
class IdentityMap {
 public:
  explicit IdentityMap(std::filesystem::path library);
  // Moved, never copied: the key index views the keys where they are held.
  IdentityMap(IdentityMap&&) noexcept;
  IdentityMap& operator=(IdentityMap&&) noexcept;
  IdentityMap(const IdentityMap&) = delete;
  IdentityMap& operator=(const IdentityMap&) = delete;
  ~IdentityMap();

  const std::filesystem::path& library() const { return library_; }

  // Reads every entry file on first use, a slice at a time so that only
  // each entry's forms stay; later calls do nothing. Fails only when the
  // entry directory cannot be listed; damaged entries are recorded in
  // unreadable() and skipped.
  CiteStatus load();

  // The smallest key whose entry shares the DOI, ISBN or PDF digest. Given
  // the work's `sketch`, an entry sharing the DOI or ISBN counts only when
  // judge_shared_identifier calls the two one work (an ISBN names a book,
  // and its chapters carry it too; an export may copy one DOI onto another
  // work); without one, any entry sharing it counts.
  std::optional<std::string> find(const std::optional<std::string>& doi,
                                  const std::optional<std::string>& isbn,
                                  const std::optional<std::string>& pdf_sha256,
                                  const std::optional<WorkSketch>& sketch = std::nullopt) const;

  // An entry that carries one of the work's identifiers (DOI, ISBN, arXiv
  // id) although judge_shared_identifier says the two cannot both be right.
  struct Conflict {
    SharedIdentifier kind = SharedIdentifier::doi;
    std::string key;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  // Every such entry, by identifier kind then key.
  std::vector<Conflict> conflicts(const Metadata& work) const;

  // The smallest key of an entry that the identity comparison takes for
  // the same work as `work`, which carries no DOI, ISBN or digest: the same
  // arXiv identifier, or the same title, first-author surname and year; or
  // else exactly the same metadata (a record without a title imported a
  // second time).
  std::optional<std::string> find_by_match_key(const Metadata& work) const;

  // Every key holding the work's DOI, ISBN, arXiv identifier or match key
  // (title, first-author surname and year), once each, in key order: the
  // only entries compare_entry_identity can take for the work, which
  // carries no PDF digest.
  std::vector<std::string> keys_sharing_a_form(const Metadata& work) const;

  // Answers from the index instead of the entry files: each look-up asks
  // the index for the entries that share the form it looks for, so filing
  // one work into a library of many thousand entries reads only the few
  // that could be it. What the caller remembers or forgets from then on
  // stands over the index's rows of the same keys. The index must be
  // current (reindex_library under the library's lock first) and must
  // outlive the map; `unreadable` is what that reindex passed over. Later
  // calls, and load() after it, do nothing.
  CiteStatus load_from_index(Index& index, std::vector<UnreadableEntry> unreadable = {});

  // Records an entry the caller has just written (new or rewritten), so
  // later look-ups see it without reading its file.
  void remember(const Entry& entry);
  // The same with the forms of its metadata and PDF digest worked out
  // already (work_forms).
  class WorkForms;
  void remember(const Entry& entry, const WorkForms& forms);
  // Drops an entry whose file the caller removed.
  void forget(std::string_view key);
  // An entry remembered in this run whose row the index now holds, made
  // from the same entry (index_filed_entries): the map answers for it from
  // that row from now on and lets it go, so a command that files many
  // entries holds only those not yet in the index. Does nothing for a map
  // read from the entry files.
  void settle(std::string_view key);
  // The same, with the form rows the entry's row was put in with (the
  // map's own forms of it may have been worked out from the record).
  void settle(std::string_view key, std::span<const IdentityFormRow> forms);
  // Says that the index may hold rows that did not come from this map (a
  // reindex read entry files into it): every form is asked of the index
  // from now on.
  void index_written_elsewhere();

  // Whether the map holds an entry under `key`: read, remembered, or a row
  // of the index it answers from (and not forgotten since).
  bool holds_key(std::string_view key) const;

  // Lists the entry directory once, so that entry_file_exists answers a
  // key that names no file there without asking the file system: choosing
  // thousands of new keys then costs one listing instead of a failed stat
  // each. The entries remembered from then on are added to the listing. The
  // caller holds the library's lock until it drops the listing: every
  // program that makes entry files holds it too, so no file appears beside
  // the listing but the caller's own, which it remembers before it writes
  // them. When the directory cannot be listed, each key is asked of the
  // file system as before.
  void list_entry_files();
  void drop_entry_file_listing();
  // Whether the entry file of `key` exists, as entry_exists answers it. A
  // key the listing holds is still asked of the file system, so a link to
  // nothing, say, counts as it always has.
  bool entry_file_exists(std::string_view key) const;

  // The keys remembered or forgotten since load_from_index: the entries
  // whose index rows the caller's writes have overtaken. Empty for a map
  // read from the entry files.
  const std::unordered_set<std::string>& changed_keys() const { return shadowed_; }

  // The entry files that could not be read. Each is passed over (its key
  // stays taken, its identifiers are unknown) for the caller to show.
  const std::vector<UnreadableEntry>& unreadable() const { return unreadable_; }

 private:
  // The forms as text, the way the index's identity record holds them.
  struct Forms {
    std::string doi, isbn, digest, arxiv, match, title, whole;  // empty: none
    WorkShape shape;
  };
  // A form as the map holds it: 16 bytes of a cryptographic digest of its
  // kind and text, all zero for none. Two forms are the same exactly when
  // their texts are, short of a collision no one can find, and the map
  // stays small however long the texts (the whole form of a record holds
  // every field it kept, abstracts included).
  using FormDigest = std::array<std::uint64_t, 2>;
  enum FormKind : std::uint8_t { kDoi, kIsbn, kDigest, kArxiv, kMatch, kWhole, kFormKinds };
  struct FormDigestHash {
    std::size_t operator()(const FormDigest& d) const noexcept { return static_cast<std::size_t>(d[0]); }
  };
  // One entry the map knows.
  struct Held {
    std::string key;    // empty for a slot freed by forget()
    // Normalised; kept only beside a DOI, ISBN or arXiv id, whose look-ups
    // compare them.
    std::string title;
    std::string surname;
    std::array<FormDigest, kFormKinds> forms{};
    WorkShape shape;
  };
  static FormDigest digest_of(FormKind kind, std::string_view text);
  // The smallest key holding `form` (none when the form is empty) that
  // `admit` accepts, the candidates tried in key order.
  template <typename Admit>
  std::optional<std::string> smallest_key(FormKind kind, const FormDigest& form, Admit admit) const;
  // Calls `visit` with every entry holding the form of `digest`, in key
  // order, until it answers true.
  template <typename Visit>
  void each_holder(FormKind kind, const FormDigest& digest, Visit visit) const;
  static WorkSketch sketch_of_held(const Held& held);
  using FormDigests = std::array<FormDigest, kFormKinds>;
  // What both finds answer, from the DOI, ISBN and PDF digest among
  // `digests` (a form not held is all zero) and the work's sketch, if any.
  std::optional<std::string> find_sharing_identifier(const FormDigests& digests, const WorkSketch* sketch) const;
  void insert(const std::string& key, const Forms& forms, const FormDigests& digests);
  // Removes the entry of `key` from the map's own records.
  void drop(std::string_view key);
  // The forms of an entry holding `work` and a PDF of digest `pdf_sha256`.
  static Forms forms_of(const Metadata& work, const std::optional<std::string>& pdf_sha256);
  static FormDigests digests_of(const Forms& forms);
  static std::optional<Forms> forms_from_record(std::string_view record);
  // The entries of the index holding `digest`, as Held records (forms
  // left empty), keys remembered or forgotten in this run left out.
  std::vector<Held> indexed_holders(const FormDigest& digest, FormKind kind) const;
  friend IdentityIndexValues identity_index_values(const Entry& entry);

 public:
  // A work's forms and its sketch, worked out once for all its look-ups
  // and for remembering its entry: an import works them out for many works
  // side by side, off the thread that looks them up and files them.
  class WorkForms {
   public:
    WorkForms() = default;

   private:
    friend class IdentityMap;
    Forms forms_;
    FormDigests digests_{};
    WorkSketch sketch_;
  };
  // The forms of an entry holding `work` and a PDF of digest `pdf_sha256`.
  static WorkForms work_forms(const Metadata& work, const std::optional<std::string>& pdf_sha256);
  // find (with the work's sketch), find_by_match_key and conflicts of the
  // work whose forms these are.
  std::optional<std::string> find(const WorkForms& work) const;
  std::optional<std::string> find_by_match_key(const WorkForms& work) const;
  std::vector<Conflict> conflicts(const WorkForms& work) const;

 private:
  // The index look-ups, prepared once (only when answering from the index).
  struct IndexLookups;

  std::filesystem::path library_;
  bool loaded_ = false;
  // A deque, so each key's text stays where it is and id_of_ may view it.
  std::deque<Held> held_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::string_view, std::uint32_t> id_of_;
  std::unordered_multimap<FormDigest, std::uint32_t, FormDigestHash> by_form_;
  std::vector<UnreadableEntry> unreadable_;
  std::unique_ptr<IndexLookups> index_;
  // Keys whose index rows no longer say what the library holds: forgotten
  // in this run (remembered ones are found in id_of_ first).
  std::unordered_set<std::string> shadowed_;
  // The names in the entry directory when list_entry_files ran, without
  // their suffix, and the keys remembered since.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::optional<std::unordered_set<std::string, KeyHash, std::equal_to<>>> listed_files_;
};

// The forms an IdentityMap knows an entry by, as one text the index keeps
// beside the entry's row (IdentityMap::load_from_index reads it back); the
// whole form, looked up only by its digest, is left out.
std::string identity_record(const Entry& entry);

// The same forms as the rows the index looks entries up by, one per form
// the entry has.
std::vector<IdentityFormRow> identity_form_rows(const Entry& entry);

// Both at once: the forms are worked out once.
IdentityIndexValues identity_index_values(const Entry& entry);

// Whether two titles name the same work for an ISBN they share: equal once
// normalised, or one is the other with a subtitle added.
bool titles_agree(std::string_view a, std::string_view b);

// The key for a new work: Existing when an entry already shares its DOI,
// ISBN (with an agreeing title, the seed's) or PDF digest, else New with the first free key among the base and
// its "-a" to "-z" forms. InvalidCitekey when the seed gives no key or all
// 27 are taken. A key is taken by an entry file or by an entry remembered in
// `run`, so a batch that saves its entries at the end never hands out one
// key twice. Writes and reserves nothing: the caller remembers the entry in
// `run` before asking for the next key.
CiteResult<CitekeyOutcome> generate_citekey(IdentityMap& run, const CitekeySeed& seed,
                                            const std::optional<std::string>& doi,
                                            const std::optional<std::string>& isbn,
                                            const std::optional<std::string>& pdf_sha256);

// What generate_citekey works out from the seed alone, before it looks at
// the library: the work's sketch and its base key. An import works these out
// for many works side by side and hands each to the overload below.
struct CitekeyPlan {
  WorkSketch sketch;
  std::string base;  // citekey_base of the seed
};
CitekeyPlan citekey_plan(const CitekeySeed& seed);
CiteResult<CitekeyOutcome> generate_citekey(IdentityMap& run, const CitekeyPlan& plan,
                                            const std::optional<std::string>& doi,
                                            const std::optional<std::string>& isbn,
                                            const std::optional<std::string>& pdf_sha256);
// The key-choosing half of generate_citekey, for a caller that has already
// asked `run` for the work (find_entry_holding) and found no entry holding
// it: the first free key among the plan's base and its "-a" to "-z" forms.
CiteResult<std::string> new_citekey(IdentityMap& run, const CitekeyPlan& plan);

}  // namespace tamrow::cite
