/*
 * Asks OpenAlex for one page of an author's works and boils each record down to an AuthorWork.
 * list_openalex_author_works drives the path: it builds the address, sends the request, checks the
 * status, decodes the JSON through the json_record readers and hands each record to
 * reduce_openalex_work. The reduction drops records without a DOI, and draws the arXiv id and the
 * PDF link from the same locations under different rules. The author's short id, cut from whatever
 * form of id was passed, serves both to filter the request and to tell the author from the
 * co-authors.
 */
#include "cite/authors/author_works.hpp"

#include "base/http.hpp"
#include "base/text.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/store/match_text.hpp"

#include <fmt/format.h>

namespace tamrow::cite::authors {

namespace {

constexpr std::string_view kDoiLinkPrefix = "https://doi.org/";
constexpr std::string_view kArxivDoiPrefix = "10.48550/arxiv.";
constexpr std::string_view kArxivHost = "arxiv.org/";

struct OaWorksPage {
  std::vector<OaWork> results;
};

const json::Record<OaWorksPage>& json_record(json::Tag<OaWorksPage>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; the language makes this first initialisation thread-safe. The other readers below work
  // the same way.
  static const auto r =
      json::Record<OaWorksPage>("OaWorksPage").field("results", &OaWorksPage::results, json::MayBeAbsent);
  return r;
}

// Strips repeats too: "abs/abs/x" with "abs/" leaves "x". The prefix must not be empty, or the
// loop would never end.
void strip_leading(std::string_view& s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

// The first link that parses as an arXiv id wins: best open-access location, then primary, then
// the full list, with the landing page tried before the PDF link in each. The pointers refer into
// `w` and are good only during this call.
std::optional<std::string> arxiv_from_locations(const OaWork& w) {
  std::vector<const OaLocation*> locs;
  if (w.best_oa_location) locs.push_back(&*w.best_oa_location);
  if (w.primary_location) locs.push_back(&*w.primary_location);
  for (const auto& l : w.locations) locs.push_back(&l);
  for (const auto* l : locs)
    for (const auto* link : {&l->landing_page_url, &l->pdf_url})
      if (*link)
        if (auto id = arxiv_id_from_link(**link)) return id;
  return std::nullopt;
}

// Goes from the most to the least specific source. The best open-access location is taken without
// looking at its `is_oa`, while the primary and listed locations must have it set; the work-level
// `oa_url` is the last resort.
std::optional<std::string> choose_pdf_url(const OaWork& w) {
  if (w.best_oa_location && w.best_oa_location->pdf_url) return w.best_oa_location->pdf_url;
  if (w.primary_location && w.primary_location->pdf_url && w.primary_location->is_oa)
    return w.primary_location->pdf_url;
  for (const auto& l : w.locations)
    if (l.is_oa && l.pdf_url) return l.pdf_url;
  if (w.open_access && w.open_access->oa_url) return w.open_access->oa_url;
  return std::nullopt;
}

}  // namespace

const json::Record<OaLocation>& json_record(json::Tag<OaLocation>) {
  static const auto r = json::Record<OaLocation>("OaLocation")
                            .field("is_oa", &OaLocation::is_oa, json::MayBeAbsent)
                            .field("landing_page_url", &OaLocation::landing_page_url)
                            .field("pdf_url", &OaLocation::pdf_url);
  return r;
}
const json::Record<OaOpenAccess>& json_record(json::Tag<OaOpenAccess>) {
  static const auto r = json::Record<OaOpenAccess>("OaOpenAccess").field("oa_url", &OaOpenAccess::oa_url);
  return r;
}
const json::Record<OaWorkAuthor>& json_record(json::Tag<OaWorkAuthor>) {
  static const auto r = json::Record<OaWorkAuthor>("OaWorkAuthor")
                            .field("id", &OaWorkAuthor::id, json::MayBeAbsent)
                            .field("display_name", &OaWorkAuthor::display_name, json::MayBeAbsent);
  return r;
}
const json::Record<OaAuthorship>& json_record(json::Tag<OaAuthorship>) {
  static const auto r = json::Record<OaAuthorship>("OaAuthorship")
                            .field("author", &OaAuthorship::author, json::MayBeAbsent)
                            .field("raw_author_name", &OaAuthorship::raw_author_name)
                            .field("institutions", &OaAuthorship::institutions, json::MayBeAbsent);
  return r;
}
const json::Record<OaWork>& json_record(json::Tag<OaWork>) {
  static const auto r = json::Record<OaWork>("OaWork")
                            .field("doi", &OaWork::doi)
                            .field("title", &OaWork::title)
                            .field("publication_year", &OaWork::publication_year)
                            .field("cited_by_count", &OaWork::cited_by_count, json::MayBeAbsent)
                            .field("best_oa_location", &OaWork::best_oa_location)
                            .field("primary_location", &OaWork::primary_location)
                            .field("locations", &OaWork::locations, json::MayBeAbsent)
                            .field("open_access", &OaWork::open_access)
                            .field("authorships", &OaWork::authorships, json::MayBeAbsent);
  return r;
}

// There is one request per listing, so this also caps the result: a `top` of 500 asks for 200
// works, and 0 asks for 200 rather than none.
std::uint32_t works_page_size(std::uint32_t top) { return top >= 1 && top <= 199 ? top : 200; }

std::string openalex_works_url(const OpenAlexAuthorClient& client, std::string_view author_id, std::uint32_t top,
                               std::optional<std::uint32_t> since) {
  std::string filter =
      fmt::format("author.id:{},has_doi:true", http::percent_encode(last_path_segment(author_id)));
  // A `since` of 2020 adds ",from_publication_date:2020-01-01", so the whole of that year counts.
  if (since) filter += fmt::format(",from_publication_date:{}-01-01", *since);
  // Sorting by citations, highest first, is what makes a single page hold the most-cited works. A
  // field newly read into OaWork must also be named in `select`, or the reply will not carry it.
  return fmt::format(
      "{}/works?filter={}&sort=cited_by_count:desc&per_page={}&select=doi,title,publication_year,cited_by_count,ids,"
      "best_oa_location,primary_location,locations,open_access,authorships&mailto={}",
      client.base_url, filter, works_page_size(top), client.mailto);
}

std::optional<std::string> arxiv_id_from_link(std::string_view link) {
  // Lowering the case lets the host match however it is written, and the id comes out in lower
  // case as well. `rest` below is a view into this string.
  const std::string lower = text::ascii_lower(link);
  auto at = lower.find(kArxivHost);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + kArxivHost.size());
  strip_leading(rest, "abs/");
  strip_leading(rest, "pdf/");
  strip_leading(rest, "e-print/");
  // The query or fragment goes before the trailing slashes, so "2101.00001/?x" becomes
  // "2101.00001/" and then "2101.00001". Without "?" or "#" the search gives npos and the whole
  // text stays.
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto parsed = audit::parse_arxiv_id(rest);
  if (!parsed) return std::nullopt;
  return parsed->version ? fmt::format("{}v{}", parsed->id, *parsed->version) : parsed->id;
}

std::optional<AuthorWork> reduce_openalex_work(OaWork w, std::string_view author_key) {
  if (!w.doi) return std::nullopt;
  std::string doi;
  std::string_view raw = *w.doi;
  for (std::size_t at; (at = raw.find(kDoiLinkPrefix)) != std::string_view::npos;) {
    doi += raw.substr(0, at);
    raw.remove_prefix(at + kDoiLinkPrefix.size());
  }
  doi += raw;
  if (doi.empty()) return std::nullopt;

  AuthorWork out;
  // The lowered copy serves only the arXiv test; the stored DOI keeps its case.
  // "10.48550/arXiv.2101.00001" gives the arXiv id "2101.00001" directly, and the locations are
  // not consulted.
  const std::string lower_doi = text::to_lower(doi);
  if (lower_doi.starts_with(kArxivDoiPrefix))
    out.arxiv_id = lower_doi.substr(kArxivDoiPrefix.size());
  else
    out.arxiv_id = arxiv_from_locations(w);
  out.pdf_url = choose_pdf_url(w);

  // Stays null when no authorship carries the author's id. The printed name and institutions are
  // then left empty, and all authorships are treated as co-authors.
  const OaAuthorship* own = nullptr;
  for (const auto& a : w.authorships)
    if (last_path_segment(a.author.id) == author_key) {
      own = &a;
      break;
    }
  if (own != nullptr) {
    out.author_name_as_printed = own->raw_author_name;
    for (const auto& inst : own->institutions)
      if (!inst.display_name.empty()) out.author_institutions.push_back(inst.display_name);
  }
  for (const auto& a : w.authorships) {
    // Skips each entry with the author's id, not just the one `own` points to, so an author listed
    // twice does not become their own co-author.
    if (own != nullptr && last_path_segment(a.author.id) == author_key) continue;
    // A missing or blank printed name falls back to the display name; a name that normalises to
    // nothing adds no key.
    const bool raw_usable = a.raw_author_name && !text::trim(*a.raw_author_name).empty();
    if (auto key = normalise_author_name(raw_usable ? *a.raw_author_name : a.author.display_name); key && !key->empty())
      out.coauthor_keys.push_back(std::move(*key));
  }

  out.doi = std::move(doi);
  out.title = w.title.value_or("");
  out.publication_year = w.publication_year;
  out.cited_by_count = w.cited_by_count;
  return out;
}

CiteResult<std::vector<AuthorWork>> list_openalex_author_works(const OpenAlexAuthorClient& client,
                                                              std::string_view author_id, std::uint32_t top,
                                                              std::optional<std::uint32_t> since) {
  const std::string url = openalex_works_url(client, author_id, top, since);
  auto sent = client.http.get(url);
  if (!sent) {
    const char* op = audit::is_body_failure(sent.error()) ? "openalex read body" : "openalex request";
    return cite_fail(cite_error::Http{op, std::move(sent.error())});
  }
  // An error page must not read as "the author has no works".
  if (sent->status < 200 || sent->status > 299) return cite_fail(openalex_status_error(url, sent->status));
  auto page = json::from_text<OaWorksPage>(sent->text());
  if (!page) return cite_fail(cite_error::MalformedReply{"openalex", url});
  const std::string_view author_key = last_path_segment(author_id);
  std::vector<AuthorWork> works;
  // Records without a DOI are dropped here, so the result can be shorter than the page. Each
  // record is moved out, and `page` must not be read afterwards.
  for (auto& w : page->results)
    if (auto reduced = reduce_openalex_work(std::move(w), author_key)) works.push_back(std::move(*reduced));
  return works;
}

}  // namespace tamrow::cite::authors
