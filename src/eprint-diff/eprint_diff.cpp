/*
 * Compares the equations and figures of two versions of a LaTeX source and gives each item a
 * status. diff_eprint_versions turns the objects of both versions into Item lists, has hash_all
 * fill in hashes of their file spans through one shared SpanReader, and passes the lists to match,
 * which pairs source with target. Equations are handled before figures and the source before the
 * target, so the first span that cannot be read or lies out of bounds decides the error, and no
 * partial diff is returned. Items hold pointers into the objects passed in, which must outlive
 * them.
 */
#include "eprint-diff/eprint_diff.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <map>
#include <unordered_map>

namespace tamrow::eprint_diff {

namespace fsys = std::filesystem;

std::string number_text(const EquationNumber& n) {
  switch (n.kind) {
    case EquationNumber::Kind::Resolved: return n.text;
    case EquationNumber::Kind::Unknown: return "<unknown>";
    case EquationNumber::Kind::Unnumbered: return "<unnumbered>";
  }
  return "<unnumbered>";
}

// The text counts only for resolved numbers. Two Unknown numbers are the same even with different
// positional identifiers, so "pos.3" against "pos.5" is no renumbering, whereas Resolved against
// Unknown is a difference.
bool same_number(const EquationNumber& a, const EquationNumber& b) {
  if (a.kind != b.kind) return false;
  return a.kind != EquationNumber::Kind::Resolved || a.text == b.text;
}

// Unlike number_text, this keeps the positional identifier of an Unknown number in the output.
std::string tagged_number(const EquationNumber& n) {
  switch (n.kind) {
    case EquationNumber::Kind::Resolved: return "Resolved(" + json::debug_quoted(n.text) + ")";
    case EquationNumber::Kind::Unknown: return "Unknown(" + json::debug_quoted(n.text) + ")";
    case EquationNumber::Kind::Unnumbered: return "Unnumbered";
  }
  return "Unnumbered";
}

namespace {

// The extractor writes "pos.N" (or "§S.pos.N" when numbering by section)
// for an object it could only place by position.
bool is_positional(std::string_view id) {
  // The second test needs a dot on both sides, so "§2.pos.4" is positional but "compos.4" is not.
  return id.starts_with("pos.") || id.find(".pos.") != std::string_view::npos;
}

}  // namespace

LatexObjects objects_from_bundle(const latex_bridge::LatexBundle& bundle) {
  LatexObjects out;
  out.digest = bundle.digest;
  out.equations.reserve(bundle.math_objects.size());
  for (const auto& m : bundle.math_objects) {
    EquationNumber n;
    // An object without an identifier keeps an empty text; a positional identifier is stored, but
    // under Unknown, so it is never taken for a printed number.
    if (!m.identifier) n.kind = EquationNumber::Kind::Unnumbered;
    else if (is_positional(*m.identifier)) n = {EquationNumber::Kind::Unknown, *m.identifier};
    else n = {EquationNumber::Kind::Resolved, *m.identifier};
    out.equations.push_back({std::move(n), m.file, m.kind, m.label, m.start, m.end});
  }
  out.figures.reserve(bundle.figures.size());
  for (const auto& f : bundle.figures) out.figures.push_back({f.file, f.label, f.caption, f.start, f.end});
  return out;
}

latex_bridge::ExtractionLimits eprint_extraction_limits() { return {64, 4096, 67108864}; }

std::string_view kind_name(ItemStatus::Kind k) {
  switch (k) {
    case ItemStatus::Kind::Unchanged: return "Unchanged";
    case ItemStatus::Kind::Renumbered: return "Renumbered";
    case ItemStatus::Kind::Moved: return "Moved";
    case ItemStatus::Kind::Modified: return "Modified";
    case ItemStatus::Kind::Removed: return "Removed";
    case ItemStatus::Kind::Added: return "Added";
    case ItemStatus::Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string display(const ItemStatus& s) {
  // The from and to fields change meaning with the kind: match fills them with equation numbers
  // for Renumbered and with raw span hashes for Modified. Doubled braces are fmt's escape for a
  // single one.
  switch (s.kind) {
    case ItemStatus::Kind::Renumbered:
      return fmt::format("Renumbered {{ from_number: {}, to_number: {} }}", json::debug_quoted(s.from),
                         json::debug_quoted(s.to));
    case ItemStatus::Kind::Modified:
      return fmt::format("Modified {{ from_hash: {}, to_hash: {} }}", json::debug_quoted(s.from),
                         json::debug_quoted(s.to));
    case ItemStatus::Kind::Unknown: return fmt::format("Unknown({})", json::debug_quoted(s.reason));
    default: return std::string(kind_name(s.kind));
  }
}

std::string EprintDiffError::message() const {
  if (kind == Kind::Io) return fmt::format("io reading {}: {}", fs::display(path), os_error);
  return fmt::format("offset {}..{} out of bounds for {} (len={})", start, end, fs::display(path), len);
}

// Collapses each run of tab, newline, carriage return and space to one space and trims the ends: "
// a \n b " becomes "a b". A run is not removed altogether, so "a b" and "ab" stay different.
std::string normalize_white_space(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_run = false;
  for (char c : bytes) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  // After collapsing, at most one space can stand at either end, so removing one is enough. For
  // input of white space alone, this leaves an empty string, which the next test must allow for.
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// The normalised hash decides whether two items are equal, so a reflowed line is no change. The
// raw hash is only reported, for Modified items.
struct Hashes {
  std::string raw;
  std::string normalised;
};

// File contents are read once per diff; the hashes and the first error are
// those of reading every span afresh.
class SpanReader {
 public:
  Result<Hashes, EprintDiffError> hash(const fsys::path& root, const std::string& file, std::size_t start,
                                       std::size_t end) {
    const fsys::path rel(file);
    const fsys::path path = rel.is_absolute() ? rel : root / rel;
    // Keyed by the joined path, so the same file name under two different roots gets two entries.
    auto it = files_.find(path);
    if (it == files_.end()) {
      auto text = fs::read_regular_file(path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
      if (!text) {
        EprintDiffError e;
        e.kind = EprintDiffError::Kind::Io;
        e.path = path;
        // An error without a system error number carries its own message instead of the text for
        // code 0.
        const int err = text.error().sys_errno();
        e.os_error = err != 0 ? std::generic_category().message(err) : text.error().message();
        return tl::unexpected(std::move(e));
      }
      // The contents stay in the map for the reader's lifetime, so later spans of the same file
      // need no further read.
      it = files_.emplace(path, std::move(*text)).first;
    }
    const std::string& bytes = it->second;
    // A span that starts after its end is as unusable as one past the file.
    if (end > bytes.size() || start > end) {
      EprintDiffError e;
      e.kind = EprintDiffError::Kind::OutOfBounds;
      e.path = path;
      e.start = start;
      e.end = end;
      e.len = bytes.size();
      return tl::unexpected(std::move(e));
    }
    // The check above keeps the subtraction from wrapping. In a file of 100 bytes, 100..100 is a
    // valid empty span, while 90..101 has been refused.
    const std::string_view span(bytes.data() + start, end - start);
    return Hashes{hash::blake3_hex(span), hash::blake3_hex(normalize_white_space(span))};
  }

 private:
  std::map<fsys::path, std::string> files_;
};

// One equation or figure in the common form that match works on. The label pointer must be set,
// since key_of and match dereference it unchecked; what it points to may be an empty optional. The
// hashes stay empty until hash_all has run, which must happen before match.
struct Item {
  std::string file;
  const std::optional<std::string>* label = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;
  const EquationNumber* number = nullptr;  // figures: none
  Hashes h;
};

// A labelled item gives "main.tex#eq:a", an unlabelled one its start offset, as in "main.tex@120".
std::string key_of(const Item& it) {
  return *it.label ? fmt::format("{}#{}", it.file, **it.label) : fmt::format("{}@{}", it.file, it.start);
}

Result<void, EprintDiffError> hash_all(SpanReader& r, const fsys::path& root, std::vector<Item>& items) {
  for (auto& it : items) {
    auto h = r.hash(root, it.file, it.start, it.end);
    if (!h) return tl::unexpected(std::move(h.error()));
    it.h = std::move(*h);
  }
  return {};
}

std::vector<ItemChange> match(const std::vector<Item>& source, const std::vector<Item>& target, bool equations) {
  std::unordered_map<std::string, std::size_t> by_label;
  std::unordered_map<std::string, std::size_t> by_hash;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // When targets repeat a label or a normalised hash, the last one holds the entry.
    if (*target[i].label) by_label[**target[i].label] = i;
    by_hash[target[i].h.normalised] = i;
  }
  std::vector<bool> matched(target.size(), false);
  std::vector<ItemChange> out;
  out.reserve(source.size() + target.size());
  using K = ItemStatus::Kind;
  for (const auto& s : source) {
    ItemStatus st;
    // A label match takes precedence over content and ignores file and offset, so a labelled item
    // carried to another file with the same text is Unchanged or Renumbered, not Moved.
    const auto lab = *s.label ? by_label.find(**s.label) : by_label.end();
    if (lab != by_label.end()) {
      const Item& t = target[lab->second];
      matched[lab->second] = true;
      if (s.h.normalised == t.h.normalised) {
        // The flag must be tested first: figures have a null number pointer.
        if (equations && !same_number(*s.number, *t.number))
          st = {K::Renumbered, number_text(*s.number), number_text(*t.number), {}};
        else
          st.kind = K::Unchanged;
      } else {
        st = {K::Modified, s.h.raw, t.h.raw, {}};
      }
    } else if (auto h = by_hash.find(s.h.normalised); h != by_hash.end() && !matched[h->second]) {
      // Items without a label, or whose label is gone from the target, are paired by content,
      // provided that no earlier source item has claimed this target.
      const Item& t = target[h->second];
      matched[h->second] = true;
      // Any shift counts as a move: text inserted earlier in the file that pushes the start from
      // 120 to 135 gives Moved.
      st.kind = (s.file == t.file && s.start == t.start) ? K::Unchanged : K::Moved;
    } else if (*s.label) {
      // A label gives the item an identity, so its absence means removal. Without one, an edited
      // item cannot be told from a deleted one, hence Unknown below.
      st.kind = K::Removed;
    } else {
      st.kind = K::Unknown;
      st.reason = equations ? "unlabeled equation with no content-hash twin in target"
                            : "unlabeled figure with no content-hash twin in target";
    }
    out.push_back({key_of(s), std::move(st)});
  }
  // Targets left unclaimed follow the source entries, in target order and under their own keys.
  for (std::size_t i = 0; i < target.size(); ++i)
    if (!matched[i]) out.push_back({key_of(target[i]), ItemStatus{K::Added, {}, {}, {}}});
  return out;
}

std::vector<Item> equation_items(const LatexObjects& o) {
  std::vector<Item> v;
  v.reserve(o.equations.size());
  for (const auto& e : o.equations) v.push_back({e.file, &e.label, e.start, e.end, &e.number, {}});
  return v;
}

std::vector<Item> figure_items(const LatexObjects& o) {
  std::vector<Item> v;
  v.reserve(o.figures.size());
  // With no number here, these lists must go to match with equations set to false.
  for (const auto& f : o.figures) v.push_back({f.file, &f.label, f.start, f.end, nullptr, {}});
  return v;
}

}  // namespace

Result<EprintDiff, EprintDiffError> diff_eprint_versions(const EprintVersion& from, const EprintVersion& to,
                                                         const time::Clock& clock) {
  SpanReader reader;
  EprintDiff d;
  auto src_eq = equation_items(from.objects), dst_eq = equation_items(to.objects);
  if (auto r = hash_all(reader, from.root, src_eq); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = hash_all(reader, to.root, dst_eq); !r) return tl::unexpected(std::move(r.error()));
  d.equations = match(src_eq, dst_eq, true);
  auto src_fig = figure_items(from.objects), dst_fig = figure_items(to.objects);
  if (auto r = hash_all(reader, from.root, src_fig); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = hash_all(reader, to.root, dst_fig); !r) return tl::unexpected(std::move(r.error()));
  d.figures = match(src_fig, dst_fig, false);

  std::uint64_t unknown = 0;
  for (const auto* list : {&d.equations, &d.figures})
    for (const auto& c : *list) unknown += c.status.kind == ItemStatus::Kind::Unknown ? 1 : 0;
  // Counted in 64 bits and then clamped, so 4294967296 would be stored as 4294967295 rather than
  // wrap to 0.
  d.unknown_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(unknown, std::numeric_limits<std::uint32_t>::max()));
  d.from_version = from.label;
  d.to_version = to.label;
  d.from_source_digest = from.objects.digest;
  d.to_source_digest = to.objects.digest;
  // The clock is read last, so the time marks the end of a successful comparison.
  d.computed_at = clock.now();
  return d;
}

}  // namespace tamrow::eprint_diff
