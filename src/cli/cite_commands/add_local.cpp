// `cite add-local`: a PDF the user has on disk, for a work without an
// identifier. The title and the authors come from the command line, or else
// from the text of the PDF's first pages: pdftotext's, or with --deep-scan
// the OCR worker's, whose transcription is then kept as the new entry's
// transcript.

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcribe.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/identity.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/pdf_text_scan.hpp"
#include "ocr/clean_up.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tamrow::cli::cite_cmd {

namespace {

// A PDF opens with "%PDF-"; readers let a little junk stand before it.
bool looks_like_pdf(std::string_view bytes) {
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

// Hands the entry transcription the document the worker has already made,
// so the PDF is not transcribed a second time.
class Transcribed final : public ocr::PdfTranscriber {
 public:
  Transcribed(ocr::OcrDocument doc, std::string backend) : doc_(std::move(doc)), backend_(std::move(backend)) {}
  ml::MlResult<ocr::OcrDocument> transcribe(const std::filesystem::path&) override { return doc_; }
  std::string_view backend() const override { return backend_; }

 private:
  ocr::OcrDocument doc_;
  std::string backend_;
};

CommandError invalid(std::string text) { return coded(errors::CodedKind::InvalidArgument, std::move(text)); }

// What the PDF's first pages say, and the OCR document when the worker read them.
struct PdfReading {
  std::optional<std::string> text;  // none: pdftotext could not read the PDF
  std::optional<ocr::OcrDocument> ocr;
  std::string backend;
};

Result<PdfReading, CommandError> read_pdf_text(const args::cite::AddLocal& a, std::string_view bytes) {
  PdfReading r;
  if (!a.deep_scan) {
    r.text = cite::extract_pdf_text(bytes, cite::kIdentityPageLimit);
    return r;
  }
  ocr::OcrWorkerOptions options;
  options.project_dir = ocr::resolve_ocr_worker_crate_dir();
  if (!fs::is_dir(options.project_dir))
    return tl::unexpected(plain(fmt::format(
        "add-local --deep-scan: no OCR worker at {} (set TAMROW_OCR_WORKER_CRATE to the worker's project, then run "
        "`tamrow pdf-ml setup`); nothing was added",
        fs::display(options.project_dir))));
  r.backend = ocr::ocr_backend_from_env();
  ocr::OcrWorker worker(std::move(options));
  auto doc = ocr::warm_and_transcribe(worker, a.pdf, r.backend);
  if (!doc) {
    const bool spawn = doc.error().kind() == ml::WorkerErrorKind::Spawn;
    return tl::unexpected(plain(fmt::format("add-local --deep-scan: {}{}; nothing was added", doc.error().message(),
                                            spawn ? " (is `uv` installed and on PATH?)" : "")));
  }
  ocr::OcrDocument cleaned = *doc;
  ocr::clean_ocr_document(cleaned);
  r.text = ocr_metadata_text(cleaned);
  r.ocr = std::move(*doc);
  return r;
}

}  // namespace

CmdStatus run_cite_add_local(const Path& library, const args::cite::AddLocal& a, const CiteIo& io) {
  auto type = cite::entry_type_from_name(a.type);
  if (!type) return tl::unexpected(invalid(fmt::format("add-local: {}", type.error())));
  if (a.title && text::trim(*a.title).empty()) return tl::unexpected(invalid("add-local: --title is empty"));
  auto bytes = fs::read_regular_file(a.pdf, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes) return tl::unexpected(cite_failure(fmt::format("read {}", a.pdf.string()), bytes.error()));
  if (!looks_like_pdf(*bytes))
    return tl::unexpected(invalid(fmt::format("add-local: {} is not a PDF (no %PDF- header); nothing was added",
                                              fs::display(a.pdf))));

  // The text is read only when something is to be taken from it; the OCR
  // worker always runs when asked for, since its transcript is kept.
  PdfReading reading;
  if (a.deep_scan || !a.title || a.authors.empty()) {
    auto r = read_pdf_text(a, *bytes);
    if (!r) return tl::unexpected(std::move(r.error()));
    reading = std::move(*r);
  }
  const PdfTextScan scan = reading.text ? scan_pdf_text_lines(*reading.text) : PdfTextScan{};

  cite::Metadata m;
  m.type = *type;
  if (a.title) {
    m.title = std::string(text::trim(*a.title));
  } else if (scan.title) {
    m.title = *scan.title;
  } else if (a.deep_scan) {
    return tl::unexpected(invalid(fmt::format(
        "add-local: the OCR text of {} names no title; pass --title; nothing was added", fs::display(a.pdf))));
  } else if (!reading.text) {
    return tl::unexpected(invalid(fmt::format(
        "add-local: pdftotext could not read {} (is poppler-utils installed?); pass --title, or --deep-scan to read "
        "it through OCR; nothing was added",
        fs::display(a.pdf))));
  } else {
    return tl::unexpected(invalid(fmt::format(
        "add-local: {} has no text layer to take a title from (a scan?); pass --title, or --deep-scan to read it "
        "through OCR; nothing was added",
        fs::display(a.pdf))));
  }
  m.authors = a.authors.empty() ? scan.authors : a.authors;
  m.year = a.year;

  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  const std::string digest = hash::sha256_hex(*bytes);
  auto identities = lib->handle.identities();
  if (!identities) return tl::unexpected(cite_failure("add-local", identities.error()));
  cite::IdentityMap& run = **identities;
  auto held = cite::find_entry_holding(run, m, digest);
  if (!held) return tl::unexpected(cite_failure("add-local", held.error()));
  std::optional<std::string> existing = *held;
  std::string key;
  if (!existing) {
    auto fresh = cite::generate_citekey(run, cite::citekey_seed(m), std::nullopt, std::nullopt, digest);
    if (!fresh) return tl::unexpected(cite_failure("add-local", fresh.error()));
    if (fresh->kind == cite::CitekeyOutcome::Kind::Existing) existing = fresh->key;
    key = std::move(fresh->key);
  }
  if (existing) {
    if (auto w = io.out(fmt::format("existing {}\n", *existing)); !w) return tl::unexpected(CommandError(w.error()));
    return {};
  }

  // Nothing to audit it against: no registry knows the work.
  const auto now = io.clock->now();
  cite::Entry e = cite::new_entry(std::move(key), std::move(m), cite::AuditStatus::unauditable, cite::DiscoveredBy::human,
                                  cite::MetadataSource::manual, now);
  auto stored = cite::store_entry_pdf(library, e, *bytes, cite::AcquiredFrom::manual_upload);
  if (!stored) return tl::unexpected(cite_failure(fmt::format("store the PDF of {}", e.key), stored.error()));
  cite::check_pdf_identity(e, *bytes);
  cite::AuditEvent ev;
  ev.at = now;
  ev.by = cite::MetadataSource::manual;
  ev.schema_version = e.schema_version;
  ev.fields_changed = {"pdf.present", "pdf.sha256"};
  ev.audit_hash = "link:" + *stored;
  e.audits.push_back(std::move(ev));
  if (auto w = lib->handle.writing({e.key}, [&] { return cite::write_entry(library, e); }); !w) {
    // The PDF was stored for this entry alone; without the entry it would
    // be a stray file under a key nothing names.
    if (e.pdf.path) {
      std::error_code ec;
      std::filesystem::remove(*e.pdf.path, ec);
    }
    return tl::unexpected(cite_failure(fmt::format("write {}", e.key), w.error()));
  }
  if (auto r = reindex_after_change(lib->handle); !r) return tl::unexpected(r.error());

  std::string said = fmt::format("added {} ({})\n", e.key, a.pdf.string());
  if (!a.title) said += fmt::format("  title: {}\n", e.metadata.title);
  if (a.authors.empty() && !e.metadata.authors.empty())
    said += fmt::format("  authors: {}\n", fmt::join(e.metadata.authors, "; "));

  // The transcription the worker made is the entry's transcript, as
  // `cite ocr` would have written it.
  std::optional<CommandError> transcript_failed;
  if (reading.ocr) {
    Transcribed ready(std::move(*reading.ocr), reading.backend);
    if (auto doc = cite::transcribe_entry_pdf(library, e, ready, *io.clock); !doc)
      transcript_failed = plain(fmt::format("add-local: {} was added, but its transcript was not written: {}; run "
                                            "`tamrow cite ocr {}`",
                                            e.key, doc.error().message(), e.key));
    else
      said += fmt::format("  ocr: {} ({})\n", e.key, reading.backend);
  }
  if (auto w = io.out(said); !w) return tl::unexpected(CommandError(w.error()));
  if (transcript_failed) return tl::unexpected(std::move(*transcript_failed));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
