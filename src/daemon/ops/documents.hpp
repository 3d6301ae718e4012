#pragma once
// PDF documents in a workspace graph: the ingest that records a PDF as one
// `tamrow.document.pdf` node and one evidence node per text line (from the
// PDF worker) or per OCR block (from the OCR worker, provisioned on first
// use), and the read that finds a document's lines again by its hash.
//
// The daemon opens the file a client names before any worker sees it: only
// an absolute path to a regular file no larger than the size cap that
// begins with "%PDF-" is passed on, so a FIFO, a device or a huge file can
// neither hang nor exhaust the daemon or its workers.

#include "base/json_read.hpp"
#include "base/time.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "ocr/document.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tamrow::daemon {

inline constexpr std::string_view kDocumentKind = "tamrow.document.pdf";
inline constexpr std::string_view kPdfSpanKind = "tamrow.evidence.pdf_span";
inline constexpr std::string_view kOcrBlockKind = "tamrow.evidence.ocr_block";

inline constexpr std::uint64_t kDefaultDocumentMaxBytes = 512ull * 1024 * 1024;

struct DocumentOptions {
  std::uint64_t max_bytes = kDefaultDocumentMaxBytes;
};

// TAMROW_DOCUMENT_MAX_BYTES (a whole number of bytes), else the default.
DocumentOptions document_options_from_env();

// The body of POST /workspaces/:id/documents: {"backend", "path"} or the
// array [backend, path].
struct IngestRequest {
  std::optional<std::string> backend;
  std::string path;
};

const json::Record<IngestRequest>& json_record(json::Tag<IngestRequest>);

struct IngestDocumentResult {
  hypergraph::NodeId doc_id;
  std::string doc_hash;  // "blake3:" and 64 hex digits
  std::uint32_t span_count = 0;
  std::uint32_t block_count = 0;
};

// {"block_count","doc_hash","doc_id","span_count"}
std::string ingest_document_result_json(const IngestDocumentResult& result);

// Whether the file may be given to a worker. BadRequest for a path that
// holds a NUL byte or is not absolute, a file that is missing or that the
// daemon may not read (naming the path, with the system's text), one that is
// not regular, one over `max_bytes` and one that does not begin with
// "%PDF-"; at most those five bytes are read. Any other failure to open is
// Io with the system's text. `missing_ok` lets a file that cannot be opened
// pass (the worker then says what is wrong).
EngineResult<void> check_pdf_file(const std::string& path, const DocumentOptions& options, bool missing_ok = false);

// The same checks, then "blake3:<hex>" of the whole file, read in blocks.
EngineResult<std::string> hash_pdf_file(const std::string& path, const DocumentOptions& options);

// Makes sure the OCR backend is provisioned (NotImplemented with the
// provisioning error when it cannot be), then transcribes the PDF with the
// engine's OCR worker (Ocr for its failures).
EngineResult<ocr::OcrDocument> ocr_transcribe_document(Engine& engine, const std::string& path);

// The ingest: UnknownWorkspace first, then the file checks and its hash,
// then the backend (absent or "mupdf": lines; "mineru": OCR; anything else
// BadRequest "protocol violation: unknown ML backend: {}"), then the
// worker. The index units of every node are embedded first; then the
// document node, its evidence nodes and their units are stored as one
// write, so a failed or interrupted ingest leaves no document, span or unit
// behind. A file the workspace already holds at the same path (the same
// `doc_hash` and path, by the same content source) is answered with the
// stored document's id and counts, and nothing is run or written; the same
// file under another path is another document.
EngineResult<IngestDocumentResult> ingest_pdf_document(Engine& engine, const hypergraph::Ulid& workspace,
                                                       const std::string& path,
                                                       const std::optional<std::string>& backend,
                                                       const DocumentOptions& options,
                                                       const time::Clock& clock = time::system_clock());

// {"doc_hash","doc_id","spans":[{"id","page","text","x0","x1","y0","y1"}]}:
// the node's string `doc_hash` (else "") and the pdf_span nodes its own
// ingest wrote (the same `created_by`), in the store's order; another ingest
// of the same file has spans of its own. UnknownDocument for no node,
// WrongNode for a node that is no document.
EngineResult<std::string> get_document_with_spans(Engine& engine, const hypergraph::Ulid& workspace,
                                                  const hypergraph::NodeId& doc_id);

}  // namespace tamrow::daemon
