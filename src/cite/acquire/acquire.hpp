#pragma once
// Full texts for library entries that have a DOI and no PDF: three open
// sources asked in a fixed order (OpenAlex's best open-access location, the
// PubMed Central open-access subset, the bioRxiv/medRxiv landing page), the
// first PDF that passes the library's identity check kept with its digest,
// licence and an audit event.
//
// Every address a reply hands us (a PDF link, a package link, a redirect)
// is fetched only over http or https, with a time limit and a size cap, so
// a hostile or broken reply can neither reach local files nor exhaust
// memory.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::acquire {

// The largest PDF or package body taken from any source, and the largest
// JSON/XML/HTML reply read.
inline constexpr std::size_t kMaxPdfBytes = 256u << 20;
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;
// A package member larger than this is never read; a package inflating past
// kMaxPackageBytes is given up.
inline constexpr std::uint64_t kMaxPackageMemberBytes = 268435456;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// Where each service is reached; each defaults to the public service.
struct AcquireEndpoints {
  std::string openalex = "https://api.openalex.org";
  std::string pmc_idconv = "https://pmc.ncbi.nlm.nih.gov";
  std::string pmc_oa = "https://www.ncbi.nlm.nih.gov";
  std::string doi_resolver = "https://doi.org";
};

// Spaces requests to one host (the process's shared limiter in real use).
using Throttle = std::function<void(std::string_view host, std::chrono::nanoseconds spacing)>;

struct AcquireSettings {
  std::string contact_email;  // empty: the placeholder contact
  float min_title_overlap = 0.5f;
  float min_title_overlap_with_author = 0.3f;
  AcquireEndpoints endpoints;
  const time::Clock* clock = nullptr;  // required
  time::Sleeper* sleeper = nullptr;    // required: the preprint step's backoff
  Throttle throttle;                   // none: no spacing
  std::chrono::milliseconds request_timeout{60000};
  std::size_t max_pdf_bytes = kMaxPdfBytes;  // PDFs and packages
};

// A PDF a source delivered.
struct Candidate {
  std::string pdf;
  std::optional<std::string> licence;
};
using StepResult = CiteResult<std::optional<Candidate>>;

// ---- the sources ----------------------------------------------------------------

// OpenAlex: the work's best_oa_location.pdf_url, else open_access.oa_url,
// downloaded; none unless it is a PDF.
StepResult lookup_openalex_oa_pdf(const AcquireSettings& s, std::string_view doi);

// The address OpenAlex names for a work reply, or none. A reply that does
// not fit (a key given twice included) names none.
std::optional<std::string> openalex_pdf_address(std::string_view reply_json);

// The PMC id of the first record of an id converter reply that has a
// non-blank one, as received; none when there is none or the reply does not
// fit (a key given twice included).
std::optional<std::string> read_pmcid(std::string_view reply_json);

// PubMed Central: DOI -> PMC id -> OA service links -> the PDF, or the PDF
// inside the tar.gz package, with the licence the service states.
StepResult lookup_pmc_oa_pdf(const AcquireSettings& s, std::string_view doi);

std::optional<std::string> first_oa_license(std::string_view oa_xml);
std::optional<std::string> find_oa_link(std::string_view oa_xml, std::string_view format);
// The first member named *.pdf (any case) whose content starts "%PDF", in
// archive order. The gzip stream is inflated under kMaxPackageBytes; members
// over kMaxPackageMemberBytes are skipped unread.
std::optional<std::string> extract_pdf_from_package(std::string_view package);
// The file host's ftp:// address rewritten to https://, others unchanged.
std::string pmc_download_url(std::string_view href);

// bioRxiv/medRxiv.
bool is_preprint_server_entry(const Entry& entry);
StepResult lookup_biorxiv_pdf(const AcquireSettings& s, std::string_view doi);
std::optional<std::string> biorxiv_pdf_url(std::string_view landing_url);
std::optional<std::string> license_from_rights(std::string_view rights);
// The trimmed content of the first <meta name="..."> carrying one; none
// when it is empty or absent.
std::optional<std::string> meta_content(std::string_view html, std::string_view name);

// ---- the cascade -----------------------------------------------------------------

enum class OutcomeKind { acquired, rejected, no_source, has_pdf, no_doi };
std::string_view name_of(OutcomeKind k);

struct AcquireOutcome {
  OutcomeKind kind = OutcomeKind::no_source;
  std::optional<MetadataSource> source;  // acquired, rejected
  float title_overlap = 0;
  std::uint64_t author_hits = 0;
  std::uint64_t author_total = 0;
};

// The caller holds the library lock and hands over the entry as it loaded
// it; the accepted PDF is stored and the entry written once.
CiteResult<AcquireOutcome> acquire_open_access_pdf(const std::filesystem::path& library, Entry entry,
                                                   const AcquireSettings& settings);
// The same for an entry not yet loaded.
CiteResult<AcquireOutcome> acquire_open_access_pdf(const std::filesystem::path& library, std::string_view key,
                                                   const AcquireSettings& settings);

// Stores the PDF as the entry's, with its identity score (when text came
// out of it), an audit event naming the source, digest and licence, and
// writes the entry.
CiteStatus store_acquired_pdf(const std::filesystem::path& library, Entry& entry, std::string_view pdf,
                              MetadataSource source, const PdfIdentity& score, bool scored,
                              const std::optional<std::string>& licence, time::UtcTime now);

}  // namespace tamrow::cite::acquire
