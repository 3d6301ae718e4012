/*
 * Reads an arXiv Atom feed into ArxivEntry values and turns one of them into a metadata record.
 * parse_arxiv_atom_feed pulls nodes from libxml2's streaming reader and hands starts, ends and
 * text to FeedState, which tracks its depth in the current entry and files text under the element
 * last opened. The calls must come in document order with a matching end for each start. A feed
 * that breaks off partway yields an error and none of the entries read so far.
 */
#include "cite/audit/arxiv_atom.hpp"

#include "base/text.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/matching.hpp"

#include <libxml/xmlreader.h>

#include <fmt/format.h>

#include <limits>
#include <memory>

namespace tamrow::cite::audit {

namespace {

std::string_view xml_trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the digits after a final v in the last path segment: "hep-th/9901001v2" gives 2, while
// "2101.00001" gives none, since the character before its last digits is a dot. The range test
// after each digit stops a long run before the 64-bit sum can wrap.
std::optional<std::uint32_t> version_of_id(std::string_view id) {
  if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  std::size_t run = id.size();
  while (run > 0 && id[run - 1] >= '0' && id[run - 1] <= '9') --run;
  if (run == id.size() || run == 0 || id[run - 1] != 'v') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id.substr(run)) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// "+201" and "2019" read as years; anything else in the first four bytes
// leaves no year.
std::optional<std::int32_t> year_of_published(std::string_view four) {
  if (four.starts_with('+')) four.remove_prefix(1);
  if (four.empty()) return std::nullopt;
  std::int32_t v = 0;
  for (char c : four) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// True when byte n falls on a character boundary and all before it decodes. With n = 4, "201"
// followed by a two-byte character steps from 3 to 5 and fails, so text() does not cut a character
// in half.
bool starts_whole_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  while (pos < n) {
    const text::Decoded d = text::decode_next(s, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return pos == n;
}

bool is_one_of(std::string_view name, std::string_view plain) {
  return name == plain || (name.starts_with("arxiv:") && name.substr(6) == plain);
}

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

std::string_view as_view(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

class FeedState {
 public:
  std::vector<ArxivEntry> finished;

  void start(std::string_view name) {
    if (name == "entry") {
      current_ = ArxivEntry{};
      inside_ = true;
      depth_ = 1;
      author_depth_ = 0;
      expected_.reset();
      return;
    }
    if (depth_ == 0) return;
    ++depth_;
    if (name == "author") {
      author_depth_ = 1;
      pending_author_.reset();
    } else if (author_depth_ > 0) {
      ++author_depth_;
    }
    expected_ = std::string(name);
  }

  void end(std::string_view name) {
    if (name == "entry") {
      if (inside_) {
        // The feed wraps long titles and abstracts over several indented
        // lines; the record keeps them as running text.
        current_.title = collapse_white_space(current_.title);
        current_.summary = collapse_white_space(current_.summary);
        finished.push_back(std::move(current_));
      }
      current_ = ArxivEntry{};
      inside_ = false;
      depth_ = 0;
      author_depth_ = 0;
      expected_.reset();
      return;
    }
    if (depth_ == 0) return;
    if (author_depth_ > 0) {
      --author_depth_;
      if (name == "author") {
        author_depth_ = 0;
        if (pending_author_) current_.authors.push_back(std::move(*pending_author_));
        pending_author_.reset();
      }
    }
    --depth_;
    expected_.reset();
  }

  void text(std::string_view raw) {
    if (depth_ == 0 || !expected_) return;
    const std::string_view t = xml_trim(raw);
    if (t.empty()) return;
    const std::string& el = *expected_;
    // Fields are taken only from direct children of the entry, so a title nested deeper does not
    // mix into the entry's own. The author's name is the exception, as it sits one level further
    // down.
    const bool child = depth_ == 2;
    if (el == "id" && child) {
      // The version is read from the raw id text, because arxiv_id_from_atom_id drops it.
      current_.latest_version = version_of_id(t);
      current_.arxiv_id = arxiv_id_from_atom_id(t);
    } else if (el == "title" && child) {
      current_.title += t;
    } else if (el == "summary" && child) {
      current_.summary += t;
    } else if (el == "name" && author_depth_ > 0) {
      pending_author_ = std::string(t);
    } else if (el == "published" && child) {
      if (t.size() >= 4 && starts_whole_chars(t, 4)) current_.published_year = year_of_published(t.substr(0, 4));
    } else if (is_one_of(el, "comment") && child) {
      if (text::ascii_lower(t).find("withdrawn") != std::string::npos) current_.withdrawn = true;
      current_.comment = std::string(t);
    } else if (is_one_of(el, "license") && child) {
      current_.license = std::string(t);
    } else if (is_one_of(el, "doi") && child) {
      current_.doi = std::string(t);
    } else if (is_one_of(el, "journal_ref") && child) {
      current_.journal_ref = std::string(t);
    }
  }

 private:
  ArxivEntry current_;
  bool inside_ = false;
  // depth_ is 0 outside an entry, 1 directly inside it and 2 inside one of its children;
  // author_depth_ counts the same way from an author element. A start tag named entry resets both,
  // and elements outside an entry, such as the feed's own title, are ignored.
  int depth_ = 0;
  int author_depth_ = 0;
  // The element opened last, cleared by any end tag, so text after a closed child is not credited
  // to it.
  std::optional<std::string> expected_;
  std::optional<std::string> pending_author_;
};

}  // namespace

Res<std::vector<ArxivEntry>> parse_arxiv_atom_feed(std::string_view feed) {
  FeedState state;
  if (feed.empty()) return fail("empty reply");
  if (feed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("reply too large");
  // No network, no DTD, no entity substitution: the feed cannot make us
  // fetch or expand anything it names.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(feed.data(), static_cast<int>(feed.size()), nullptr, nullptr, options));
  if (!reader) return fail("cannot start the XML reader");
  int step = 0;
  while ((step = xmlTextReaderRead(reader.get())) == 1) {
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT:
        // The reader reports no end element for an empty one, so passing it to start() would leave
        // depth_ one too high for the rest of the entry.
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) break;
        state.start(as_view(xmlTextReaderConstName(reader.get())));
        break;
      case XML_READER_TYPE_END_ELEMENT:
        state.end(as_view(xmlTextReaderConstName(reader.get())));
        break;
      case XML_READER_TYPE_TEXT:
        state.text(as_view(xmlTextReaderConstValue(reader.get())));
        break;
      default:
        break;
    }
  }
  // The reader returns 0 at the end of the document and a negative value on an error.
  if (step != 0) {
    return failf("not well-formed XML at line {}, column {}", xmlTextReaderGetParserLineNumber(reader.get()),
                 xmlTextReaderGetParserColumnNumber(reader.get()));
  }
  return std::move(state.finished);
}

CiteError malformed_arxiv_feed(std::string_view subject, const Error& why) {
  return CiteError{cite_error::UpstreamUnavailable{
      "arxiv", std::string(subject), 1, fmt::format("the reply is not a well-formed Atom feed: {}", why.message()),
      std::nullopt, std::nullopt}};
}

// For an id ending in "/abs/hep-th/9901001v2" the category is "hep-th" and the number loses "v2",
// giving "hep-th/9901001"; a new-style "2101.00001v3" has no category and gives "2101.00001". A v
// not followed by digits alone is kept as part of the number.
std::string arxiv_id_from_atom_id(std::string_view id) {
  if (const auto abs = id.rfind("/abs/"); abs != std::string_view::npos) id.remove_prefix(abs + 5);
  id = text::trim(id);
  std::string_view category, number = id;
  if (const auto slash = id.find('/'); slash != std::string_view::npos) {
    category = id.substr(0, slash);
    number = id.substr(slash + 1);
  }
  if (const auto v = number.find('v'); v != std::string_view::npos && v + 1 < number.size()) {
    bool digits = true;
    for (char c : number.substr(v + 1))
      if (c < '0' || c > '9') digits = false;
    if (digits) number = number.substr(0, v);
  }
  if (!category.empty()) return fmt::format("{}/{}", category, number);
  return std::string(number);
}

LookupOutcome metadata_from_arxiv_entry(ArxivEntry entry, std::string queried) {
  const auto parsed = parse_arxiv_id(queried);
  Metadata d;
  d.title = std::move(entry.title);
  d.authors = std::move(entry.authors);
  if (entry.published_year && *entry.published_year >= 0) d.year = static_cast<std::uint32_t>(*entry.published_year);
  d.type = entry.doi ? EntryType::article : EntryType::preprint;
  d.doi = std::move(entry.doi);
  d.arxiv_id = parsed ? parsed->id : queried;
  // The version from the feed wins over the one in the query, so asking for v1 of a work whose
  // feed id ends in v3 records 3.
  if (entry.latest_version)
    d.arxiv_version = entry.latest_version;
  else if (parsed)
    d.arxiv_version = parsed->version;
  return LookupOutcome::found(std::move(d), SourceOfTruth::arxiv);
}

}  // namespace tamrow::cite::audit
