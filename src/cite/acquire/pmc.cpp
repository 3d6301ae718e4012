/*
 * Turns a DOI into the bytes of an open-access PDF in four steps: the id converter's JSON gives a
 * PMCID, the OA service's XML for that id gives links, a link is downloaded, and the bytes are
 * checked or unpacked. lookup_pmc_oa_pdf drives the steps with one http::Client and stops at the
 * first that yields nothing. An empty result means no PDF was found, which includes transport and
 * status failures; a failed body read is returned as an error instead. The parsing and unpacking
 * functions work on text or bytes already in memory.
 */
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cite/acquire/acquire.hpp"
#include "cite/acquire/fetch.hpp"
#include "cite/library/cite_http.hpp"
#include "public-apis/eprint/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <vector>

namespace tamrow::cite::acquire {

namespace {

constexpr std::string_view kFileHostFtp = "ftp://ftp.ncbi.nlm.nih.gov";
constexpr std::string_view kFileHostHttps = "https://ftp.ncbi.nlm.nih.gov";

struct OaLink {
  std::string format;
  std::string href;
};
struct OaRecord {
  std::optional<std::string> license;
  std::vector<OaLink> links;
};

// xmlGetProp returns an allocated copy that the caller must release with xmlFree, hence the copy
// into a std::string first. An absent attribute gives nullopt, while one present but empty gives
// an empty string.
std::optional<std::string> attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

bool named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The records of an OA reply; none when the XML does not parse or the
// shape does not fit (a second `records`, a second run of `record` or of
// `link` elements).
std::optional<std::vector<OaRecord>> parse_oa(std::string_view xml) {
  // No network, no external entities, no DTD loading: the reply is data.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return std::nullopt;
  std::vector<OaRecord> out;
  xmlNode* records = nullptr;
  for (xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (!named(c, "records")) continue;
    if (records != nullptr) return std::nullopt;
    records = c;
  }
  if (records == nullptr) return out;
  // in_run is true while the last element seen was a record, and run_over is set once another
  // element follows one. For the children record, record, note, record the third record finds
  // run_over set and the whole reply is refused. Text and comment nodes are skipped before this
  // test, so whitespace between records does not end a run.
  bool run_over = false, in_run = false;
  for (xmlNode* r = records->children; r != nullptr; r = r->next) {
    if (r->type != XML_ELEMENT_NODE) continue;
    if (!named(r, "record")) {
      if (in_run) run_over = true;
      in_run = false;
      continue;
    }
    if (run_over) return std::nullopt;
    in_run = true;
    OaRecord rec;
    rec.license = attr(r, "license");
    bool links_over = false, in_links = false;
    for (xmlNode* l = r->children; l != nullptr; l = l->next) {
      if (l->type != XML_ELEMENT_NODE) continue;
      if (!named(l, "link")) {
        if (in_links) links_over = true;
        in_links = false;
        continue;
      }
      if (links_over) return std::nullopt;
      in_links = true;
      // A missing attribute becomes an empty string, which find_oa_link rejects, so a link without
      // format or href can stay in the list.
      rec.links.push_back({attr(l, "format").value_or(""), attr(l, "href").value_or("")});
    }
    out.push_back(std::move(rec));
  }
  return out;
}

CiteResult<std::optional<std::string>> lookup_pmcid(http::Client& client, const AcquireSettings& s,
                                                    std::string_view doi) {
  using detail::FetchFail;
  const std::string contact =
      s.contact_email.empty() ? std::string(kPlaceholderContact) : s.contact_email;
  // The DOI and address go into the query encoded, so neither can add
  // parameters of its own.
  const std::string url = s.endpoints.pmc_idconv + "/tools/idconv/api/v1/articles/?ids=" +
                          http::percent_encode(doi, "/") + "&format=json&tool=tamrow&email=" +
                          http::percent_encode(contact, "@");
  auto got = detail::fetch(client, s, url, kMaxReplyBytes);
  if (got.fail == FetchFail::Transport || got.fail == FetchFail::Status) return std::nullopt;
  if (got.fail == FetchFail::Body) return cite_fail(detail::http_error("pmc idconv read body", *got.error));
  return read_pmcid(got.response.body);
}

}  // namespace

namespace idconv_wire {

// The id converter's reply, read through the typed record reader: keys not
// listed are skipped, and a key given twice makes the reply unreadable.
struct Record {
  std::optional<std::string> pmcid;
};
struct Reply {
  std::vector<Record> records;
};

const json::Record<Record>& json_record(json::Tag<Record>) {
  static const auto r = json::Record<Record>("IdRecord").field("pmcid", &Record::pmcid, json::MayBeAbsent);
  return r;
}
const json::Record<Reply>& json_record(json::Tag<Reply>) {
  static const auto r = json::Record<Reply>("IdConv").field("records", &Reply::records, json::MayBeAbsent);
  return r;
}

}  // namespace idconv_wire

std::optional<std::string> read_pmcid(std::string_view reply) {
  auto parsed = json::from_text<idconv_wire::Reply>(reply);
  if (!parsed) return std::nullopt;
  for (auto& r : parsed->records) {
    if (r.pmcid && !text::trim(*r.pmcid).empty()) return std::move(r.pmcid);
  }
  return std::nullopt;
}

std::optional<std::string> first_oa_license(std::string_view oa_xml) {
  auto recs = parse_oa(oa_xml);
  if (!recs) return std::nullopt;
  for (const auto& r : *recs)
    if (r.license && !text::trim(*r.license).empty()) return r.license;
  return std::nullopt;
}

// Returns the first matching href in document order, untrimmed. The format is compared without
// regard to ASCII case, so "PDF" answers a search for "pdf"; the length test limits matches to
// three-character formats, which covers the two that lookup_pmc_oa_pdf asks for.
std::optional<std::string> find_oa_link(std::string_view oa_xml, std::string_view format) {
  auto recs = parse_oa(oa_xml);
  if (!recs) return std::nullopt;
  for (const auto& r : *recs)
    for (const auto& l : r.links)
      if (l.format.size() == 3 && text::ascii_iequals(l.format, format) && !text::trim(l.href).empty())
        return l.href;
  return std::nullopt;
}

// fetch() refuses an ftp address, so a link on the known FTP host is moved to the same path on its
// HTTPS host. Any other href passes through unchanged and is left for fetch() to judge.
std::string pmc_download_url(std::string_view href) {
  if (href.starts_with(kFileHostFtp)) return std::string(kFileHostHttps) + std::string(href.substr(kFileHostFtp.size()));
  return std::string(href);
}

std::optional<std::string> extract_pdf_from_package(std::string_view package) {
  // The gzip magic bytes are compared as unsigned char because plain char may be signed, in which
  // case 0x8B would read as -117 and never match.
  if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1F ||
      static_cast<unsigned char>(package[1]) != 0x8B)
    return std::nullopt;
  // Inflated by the e-print unpacker's bounded inflater: a small package
  // that inflates without end fails at the cap instead of filling memory.
  auto tar = public_apis::eprint::inflate_gzip_bounded(package, kMaxPackageBytes);
  if (!tar) return std::nullopt;
  // libarchive reads tar's buffer in place, so tar must outlive the handle; being declared later,
  // a is destroyed first. Only the tar format is enabled, as the gzip layer is already gone.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tar->data(), tar->size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string_view path(raw);
    // For "PMC1/paper.PDF" the name is "paper.PDF" and the suffix "PDF", which matches. A name
    // such as ".pdf" has its dot at 0 and is skipped.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    if (!text::ascii_iequals(name.substr(dot + 1), "pdf")) continue;
    // A declared size over the limit only skips this member, and the next header call moves past
    // its data. The running check in the read loop covers members whose size is not declared;
    // going over there ends the whole search.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxPackageMemberBytes)
      continue;
    std::string content;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > kMaxPackageMemberBytes) return std::nullopt;
    }
    if (detail::looks_like_pdf(content)) return content;
  }
}

StepResult lookup_pmc_oa_pdf(const AcquireSettings& s, std::string_view doi) {
  using detail::FetchFail;
  http::Client client;
  auto found = lookup_pmcid(client, s, doi);
  if (!found) return cite_fail(std::move(found.error()));
  auto pmcid = std::move(*found);
  if (!pmcid) return std::nullopt;
  auto oa = detail::fetch(client, s, s.endpoints.pmc_oa + "/pmc/utils/oa/oa.fcgi?id=" + http::percent_encode(*pmcid),
                          kMaxReplyBytes);
  if (oa.fail == FetchFail::Transport || oa.fail == FetchFail::Status) return std::nullopt;
  if (oa.fail == FetchFail::Body) return cite_fail(detail::http_error("pmc oa read body", *oa.error));
  const std::string& reply = oa.response.body;
  auto licence = first_oa_license(reply);
  bool package = false;
  // A direct PDF link in any record wins over a package link; package records which kind was
  // taken, since the downloaded bytes then need unpacking.
  auto href = find_oa_link(reply, "pdf");
  if (!href) {
    href = find_oa_link(reply, "tgz");
    package = true;
  }
  if (!href) return std::nullopt;
  // A link from the reply: http(s) only, time-limited, capped.
  auto body = detail::fetch(client, s, pmc_download_url(*href), s.max_pdf_bytes);
  if (body.fail == FetchFail::Transport || body.fail == FetchFail::Status) return std::nullopt;
  if (body.fail == FetchFail::Body) return cite_fail(detail::http_error("pmc download", *body.error));
  std::optional<std::string> pdf;
  if (!package) {
    if (detail::looks_like_pdf(body.response.body)) pdf = std::move(body.response.body);
  } else {
    pdf = extract_pdf_from_package(body.response.body);
  }
  if (!pdf) return std::nullopt;
  return Candidate{std::move(*pdf), std::move(licence)};
}

}  // namespace tamrow::cite::acquire
