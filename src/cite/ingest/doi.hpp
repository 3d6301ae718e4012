#pragma once
// Adding one work to the library from one identifier: a DOI, an arXiv id,
// an ISBN, or a web address. The identifier is normalised, the library is
// searched for it, the metadata source is asked, the entry is written with
// a fresh citation key and a creation audit event, and a PDF is attached:
// the user's own file, or else an open-access copy that Unpaywall points to.

#include "base/http.hpp"
#include "base/time.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/error.hpp"
#include "cite/ingest/identifiers.hpp"
#include "cite/ingest/pdf_steps.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/library_handle.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::ingest {

using audit::LookupOutcome;
using audit::SourceOfTruth;

// What the open-access step of an add did with the entry's PDF.
struct OpenAccessPdf {
  enum class Kind {
    none,          // no open-access PDF was found or could be downloaded
    doi_mismatch,  // the open-access record is another work's: nothing downloaded
    rejected,      // the downloaded PDF is not this work: not stored
    attached,      // stored as the entry's PDF
  };
  Kind kind = Kind::none;
  std::string detail;  // what happened, for people
  friend bool operator==(const OpenAccessPdf&, const OpenAccessPdf&) = default;
};
std::string_view open_access_pdf_name(OpenAccessPdf::Kind k);

struct AddOutcome {
  enum class Kind { Added, Existing, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string key;                                    // Added, Existing
  AuditStatus audit_status = AuditStatus::pending_doi;  // Added: the status written
  std::string message;                                // Unresolved: why
  std::optional<OpenAccessPdf> open_access;           // Added: when the open-access step ran

  static AddOutcome added(std::string key, AuditStatus status) {
    return AddOutcome{Kind::Added, std::move(key), status, {}, {}};
  }
  static AddOutcome existing(std::string key) { return AddOutcome{Kind::Existing, std::move(key), {}, {}, {}}; }
  static AddOutcome unresolved(std::string message) {
    return AddOutcome{Kind::Unresolved, {}, {}, std::move(message), {}};
  }
  friend bool operator==(const AddOutcome&, const AddOutcome&) = default;
};

inline constexpr std::string_view kUnpaywallApiRoot = "https://api.unpaywall.org";
inline constexpr std::chrono::milliseconds kUnpaywallTimeout{5000};

// The most a downloaded PDF may hold unless TAMROW_MAX_PDF_BYTES says
// otherwise: larger than any paper or book scan, small enough that a
// misbehaving server cannot fill the disk or the memory.
inline constexpr std::size_t kDefaultMaxPdfBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::string_view kMaxPdfBytesEnv = "TAMROW_MAX_PDF_BYTES";

// The byte cap of a PDF download: TAMROW_MAX_PDF_BYTES when it is a positive
// whole number, else kDefaultMaxPdfBytes.
std::size_t max_pdf_bytes_setting();

// Unpaywall answers with the best open-access location of a DOI; only the
// address of its PDF is read.
struct UnpaywallClient {
  std::string base_url;  // no trailing '/'
  std::string email;
  std::string user_agent;
  std::chrono::milliseconds timeout = kUnpaywallTimeout;
  // A PDF larger than this is not downloaded (the transfer stops there).
  std::size_t max_pdf_bytes = kDefaultMaxPdfBytes;
  // One add at a time uses the client; the connection cache is its own.
  std::shared_ptr<http::Client> client;
};

// The PDF cap comes from max_pdf_bytes_setting(). Unpaywall asks every
// caller for a real contact address, so a caller without one configured
// makes no client and adds no open-access PDF.
UnpaywallClient new_unpaywall_client(std::string_view email, std::string_view base_url = kUnpaywallApiRoot);

// What an Unpaywall reply says: the DOI of the work it describes and the
// address of its PDF (best_oa_location.url_for_pdf), each none when absent
// or null; an error for a reply that is not the expected JSON (a repeated
// member included).
struct UnpaywallAnswer {
  std::optional<std::string> doi;
  std::optional<std::string> pdf_url;
};
Result<UnpaywallAnswer, std::string> read_unpaywall_reply(std::string_view reply);

// What one add needs beside the identifier.
struct AddContext {
  const time::Clock* clock = &time::system_clock();
  PdfSteps pdf = library_pdf_steps();
};

// An Existing answer is the key of the entry that already holds the work;
// Unresolved says why nothing was written ("invalid ISBN: …", "empty
// identifier after normalisation: …", "fetcher returned no record for …",
// "the registry described another work (DOI …)").
// An unreachable registry and library failures are errors. A local PDF that
// cannot be attached is an error too, the new entry staying written.
CiteResult<AddOutcome> add_entry_by_identifier(LibraryHandle& library, std::string_view identifier,
                                               IdentifierKind kind, const audit::MetadataSource& source,
                                               const UnpaywallClient* unpaywall,
                                               const std::optional<std::filesystem::path>& local_pdf,
                                               const AddContext& ctx = {});

// What `cite add --audit-only` finds: what the registry says about the
// identifier and, when the library already holds the work, how the entry
// compares with that record. Nothing is written.
struct AuditOnlyOutcome {
  enum class Kind { New, Existing, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string identifier;                    // normalised
  std::string key;                           // Existing: the entry that holds the work
  std::optional<Metadata> record;            // the registry's record, when one answered
  SourceOfTruth source = SourceOfTruth::manual;  // who gave the record
  std::optional<audit::AuditOutcome> comparison;  // Existing with a record
  std::string message;                       // Unresolved: why
};

// Looks the identifier up as an add would, and writes nothing. An
// unreachable registry is an error, as for an add.
CiteResult<AuditOnlyOutcome> audit_identifier(LibraryHandle& library, std::string_view identifier,
                                              IdentifierKind kind, const audit::MetadataSource& source);

// Turns a lookup answer into a new entry. Without a record only a web
// address makes an entry (a stub with status pending_doi, provenance
// `stub_source`); a found record is created verified, with the provenance
// of the registry that actually answered. A DOI's record that names another
// DOI is another work's: Unresolved, "the registry described another work
// (DOI …)", and nothing is written.
// The handle's identities see the new entry at once.
CiteResult<AddOutcome> create_entry_from_lookup(LibraryHandle& library, IdentifierKind kind,
                                                std::string_view identifier, const LookupOutcome* found,
                                                SourceOfTruth stub_source, const time::Clock& clock);
// The same for a caller without a handle, reading the library afresh.
CiteResult<AddOutcome> create_entry_from_lookup(const std::filesystem::path& library, IdentifierKind kind,
                                                std::string_view identifier, const LookupOutcome* found,
                                                SourceOfTruth stub_source, const time::Clock& clock);

// Generates the key and writes the entry; Existing (nothing written) when
// an entry already has the draft's DOI or ISBN. A verified entry gets the
// creation audit event, in a second write. `events` are written with the
// entry itself, each taking the entry's creation time and schema version.
// The map is the command's, the new entry remembered in it.
CiteResult<AddOutcome> commit_new_entry(IdentityMap& run, IdentifierKind kind, Metadata draft,
                                        SourceOfTruth source, AuditStatus status, const time::Clock& clock,
                                        std::vector<AuditEvent> events = {});

// Fetches the open-access PDF of the entry's DOI and links it. Every failure
// of Unpaywall or of the download leaves the entry without PDF and is no
// error; a body that is not a PDF ("%PDF" first) is refused. A reply that
// names another DOI is another work's: nothing is downloaded. A PDF that
// the identity check judges another work is not stored. Failing to store
// the PDF or the entry is an error. None when there was nothing to ask
// (no DOI, no client).
CiteResult<std::optional<OpenAccessPdf>> attach_open_access_pdf(const std::filesystem::path& library,
                                                                std::string_view key,
                                                                const UnpaywallClient& unpaywall,
                                                                const AddContext& ctx);

}  // namespace tamrow::cite::ingest
