/*
 * Turns a PDF file into a document node plus one evidence node per text line or OCR block in a
 * workspace's graph, and reads such a document back with its spans. ingest_pdf_document checks and
 * hashes the file, answers at once if the same content is already stored under that path, and
 * otherwise runs the PDF or OCR worker. It then gives write_nodes a generator of nodes, which are
 * embedded without the lock and stored in one write under it. Hash, path and content source decide
 * whether two ingests are the same; the creator id ties spans to their document.
 */
#include "daemon/ops/documents.hpp"

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "daemon/ops/counts.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/worker_error.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"
#include "pdf/client.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <shared_mutex>
#include <span>

namespace tamrow::daemon {

const json::Record<IngestRequest>& json_record(json::Tag<IngestRequest>) {
  // A function-local static is built once, on first use and safely across threads, so the returned
  // reference stays valid for the rest of the run.
  static const auto r = json::Record<IngestRequest>("IngestRequest")
                            .field("backend", &IngestRequest::backend)
                            .field("path", &IngestRequest::path);
  return r;
}

namespace {

constexpr const char* kDocumentsTarget = "tamrow_daemon::documents";
// Its length, five characters, also sets the size of the header buffer in open_and_check and so
// how much is read before a file is accepted or refused.
constexpr std::string_view kPdfMagic = "%PDF-";

std::string os_text(int err) { return ml::OsError::from_errno(err).message; }

hypergraph::SchemaKind document_kind(std::string_view text) {
  // Fixed dotted names, which always make a kind.
  return *hypergraph::SchemaKind::make(std::string(text));
}

// Owns one file descriptor, so that the many early returns of open_and_check all close it. Copying
// is deleted, which also rules out moving; two owners would close the same number twice, and by
// then it could belong to another open file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes, retrying short reads; fewer only at the end.
Result<std::size_t, int> read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal that arrives before any byte was read is no failure; the read is tried again at
      // the same offset.
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // Zero means the end of the file. Asked for 5 bytes of a 3-byte file, the first read gives 3,
    // the next gives 0, and the caller gets 3, so callers must compare the count and not assume a
    // full buffer.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The checks of check_pdf_file on an opened file, and the hash when asked.
// Nothing past the header is read unless `hasher` is given.
EngineResult<bool> open_and_check(const std::string& path, const DocumentOptions& options, bool missing_ok,
                                  hash::Blake3* hasher) {
  const std::string shown = json::quote(path);
  // The system would read the path only up to the NUL: another file than
  // the one named.
  if (path.find('\0') != std::string::npos)
    return tl::unexpected(EngineError::bad_request(fmt::format("path {} holds a NUL byte", shown)));
  // Emptiness is tested first because front() on an empty string is undefined. A relative path
  // would be resolved against the daemon's own working directory, not the client's.
  if (path.empty() || path.front() != '/')
    return tl::unexpected(EngineError::bad_request(fmt::format("path {} is not an absolute path", shown)));
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; the type check below then refuses it.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    // errno is copied at once, since later library calls may overwrite it before the message is
    // built.
    const int err = errno;
    // With `missing_ok`, a failed open of whatever cause yields false instead of an error. The
    // path checks above have already run, and a file that does open still has to pass the checks
    // below.
    if (missing_ok) return false;
    // A path that names nothing the daemon may read is the client's to fix.
    switch (err) {
      case ENOENT:
      case ENOTDIR:
      case EACCES:
      case EPERM:
      case ELOOP:
      case ENAMETOOLONG:
        return tl::unexpected(EngineError::bad_request(fmt::format("path {} cannot be read: {}", shown, os_text(err))));
      // Other causes, such as running out of descriptors, are not something the client can fix by
      // naming another path, so they are reported as I/O errors.
      default:
        return tl::unexpected(EngineError::io(os_text(err)));
    }
  }
  Fd fd(raw);
  struct stat st {};
  // The descriptor is examined rather than the path, so type, size and content all concern the
  // same file even if the path is renamed or replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(EngineError::io(os_text(errno)));
  if (!S_ISREG(st.st_mode))
    return tl::unexpected(EngineError::bad_request(fmt::format("path {} is not a regular file", shown)));
  // A file of exactly max_bytes passes. This test spares reading a file that is already too large;
  // the hashing loop below applies the same cap to the bytes it really reads.
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes)
    return tl::unexpected(EngineError::bad_request(
        fmt::format("path {} is {} bytes, over the limit of {} bytes (TAMROW_DOCUMENT_MAX_BYTES)", shown, st.st_size,
                    options.max_bytes)));
  // A file that opens but will not be read (`/proc/self/mem`, a bad
  // block) is named to the client as one that cannot be opened is.
  auto unreadable = [&shown](int err) {
    return tl::unexpected(EngineError::bad_request(fmt::format("path {} cannot be read: {}", shown, os_text(err))));
  };
  std::array<char, kPdfMagic.size()> head{};
  auto got = read_full(fd.get(), head.data(), head.size());
  if (!got) return unreadable(got.error());
  // The view covers only the bytes that were read, so a file shorter than the magic, or an empty
  // one, compares unequal and is refused here as well.
  if (std::string_view(head.data(), *got) != kPdfMagic)
    return tl::unexpected(
        EngineError::bad_request(fmt::format("path {} is not a PDF file: it does not begin with %PDF-", shown)));
  if (hasher == nullptr) return true;

  // The header bytes have already been consumed from the descriptor, so they are fed to the hasher
  // first and counted in `total`. Without this the hash would cover the file minus its first five
  // bytes.
  hasher->update(std::string_view(head.data(), head.size()));
  std::uint64_t total = head.size();
  // Reading in blocks of 1 MiB (1 << 20 bytes) keeps memory use flat whatever the file size. How
  // the input is cut into blocks does not affect the hash.
  std::string block(1 << 20, '\0');
  for (;;) {
    auto n = read_full(fd.get(), block.data(), block.size());
    if (!n) return unreadable(n.error());
    // read_full comes back short only at the end, so a last partial block is still hashed and the
    // following call returns 0. With 2.5 MiB left after the header, the loop reads 1, 1 and 0.5
    // MiB, then stops.
    if (*n == 0) break;
    total += *n;
    // The file grew after the size check: the cap holds for what is read.
    if (total > options.max_bytes)
      return tl::unexpected(EngineError::bad_request(
          fmt::format("path {} is over the limit of {} bytes (TAMROW_DOCUMENT_MAX_BYTES)", shown, options.max_bytes)));
    hasher->update(std::string_view(block.data(), *n));
  }
  return true;
}

// Gives each kind of block a `text` entry beside its own fields: the LaTeX of an equation, the
// HTML of a table, the caption of a figure. A reader can thus take `text` without knowing the
// kind. An absent label is written as null, and tables carry no label. std::visit needs a case for
// every block type, so a new one does not compile until it is added here.
json::json block_attrs(const ocr::OcrBlock& block) {
  auto label = [](const std::optional<std::string>& l) { return l ? json::json(*l) : json::json(nullptr); };
  auto box = [](const ocr::BBox& b) { return bbox_to_json(b[0], b[1], b[2], b[3]); };
  return std::visit(overloaded{
                        [&](const ocr::TextBlock& b) {
                          return json::json{
                              {"kind", "text"}, {"bbox", box(b.bbox)}, {"text", b.text}, {"label", label(b.label)}};
                        },
                        [&](const ocr::EquationBlock& b) {
                          return json::json{{"kind", "equation"},
                                            {"bbox", box(b.bbox)},
                                            {"latex", b.latex},
                                            {"label", label(b.label)},
                                            {"text", b.latex}};
                        },
                        [&](const ocr::TableBlock& b) {
                          return json::json{{"kind", "table"}, {"bbox", box(b.bbox)}, {"html", b.html},
                                            {"rows", b.rows},  {"cols", b.cols},      {"text", b.html}};
                        },
                        [&](const ocr::FigureBlock& b) {
                          return json::json{{"kind", "figure"},
                                            {"bbox", box(b.bbox)},
                                            {"caption", b.caption},
                                            {"label", label(b.label)},
                                            {"text", b.caption}};
                        },
                    },
                    block);
}

// The document the workspace already holds for the same file (`doc_hash`)
// at the same path, from the same content source (lines, or OCR blocks),
// with the counts its own ingest answered; nothing when there is none. The
// path is part of the key because `pdf:` evidence resolves on a span's
// path: one file under two paths is two documents. The caller holds
// workspace_stores_mutex.
EngineResult<std::optional<IngestDocumentResult>> stored_document(hypergraph::HypergraphStore& store,
                                                                  const hypergraph::Ulid& workspace,
                                                                  const std::string& doc_hash,
                                                                  const std::string& path_text, bool lines_path) {
  static constexpr std::array<std::string_view, 3> kKeys = {"doc_hash", "path", "backend"};
  std::optional<std::string> found;
  auto scanned = store.scan_node_attr_strings(
      workspace, document_kind(kDocumentKind), kKeys,
      [&](std::string_view id, std::span<const std::optional<std::string>> values) {
        // `values` follows the order of kKeys, so the two must be changed together. A missing
        // attribute is an empty optional, which never equals a string, so such a node does not
        // match. The first match is kept; later rows are passed over.
        if (found || values[0] != doc_hash || values[1] != path_text) return;
        // An OCR document names its backend; a document of lines has none.
        if (values[2].has_value() == lines_path) return;
        found = std::string(id);
      });
  if (!scanned) return tl::unexpected(EngineError::substrate(std::move(scanned.error())));
  if (!found) return std::nullopt;
  auto id = hypergraph::NodeId::parse(*found);
  if (!id) return tl::unexpected(EngineError::substrate(std::move(id.error())));
  auto node = store.get_node(*id);
  if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
  if (!*node) return std::nullopt;
  // Reads a count back from the stored attributes. A missing attribute, or one that is not an
  // unsigned number, gives 0 rather than an error, and a value above 32 bits is clamped.
  auto count = [&](const char* key) -> std::uint32_t {
    const auto& attrs = (*node)->attrs;
    auto v = attrs.find(key);
    if (v == attrs.end() || !v->is_number_unsigned()) return 0;
    return saturate32(v->get<std::uint64_t>());
  };
  IngestDocumentResult held;
  held.doc_id = *id;
  held.doc_hash = doc_hash;
  // Just the count that belongs to the content source is filled in; the other keeps its default.
  if (lines_path) held.span_count = count("span_count");
  else held.block_count = count("block_count");
  return held;
}

// Collects the document node and each evidence node built by `next`
// (which returns nothing once done), embeds their index units, and only
// then stores the nodes and units as one write, holding the write side of
// the workspace-stores lock for that write alone. A failure anywhere before
// it (the embedder included) stores nothing; a reader never sees a
// document without all of its spans. When another ingest of the same file
// at the same path stored its document meanwhile, that one is answered and
// nothing is written.
template <class Next>
EngineResult<IngestDocumentResult> write_nodes(Engine& engine, const hypergraph::Ulid& workspace,
                                               hypergraph::Node document, IngestDocumentResult result,
                                               const std::string& path_text, bool lines_path, Next next) {
  std::vector<hypergraph::Node> nodes;
  // The document goes in first, and the final answer relies on that: its id is read from
  // nodes.front().
  nodes.push_back(std::move(document));
  for (;;) {
    auto node = next();
    if (!node) return tl::unexpected(std::move(node.error()));
    if (!*node) break;
    nodes.push_back(std::move(**node));
  }
  std::vector<rag::UnitDraft> units;
  for (const auto& node : nodes)
    if (auto unit = node_index_text(workspace, node)) units.push_back(std::move(*unit));
  // Embedding can be slow, so it runs before the lock is taken and other users of the stores are
  // not held up by it.
  auto embedded = embed_index_units(engine, std::move(units));
  if (!embedded) return tl::unexpected(std::move(embedded.error()));
  {
    std::unique_lock lock(engine.workspace_stores_mutex);
    auto store = workspace_store_locked(engine, workspace);
    if (!store) return tl::unexpected(std::move(store.error()));
    // The lookup in ingest_pdf_document gave up its lock long before this point, so two requests
    // for one file can both have found nothing. Looking again under the write side, and keeping it
    // until the store is done, lets the first one win and makes the second return the first one's
    // document.
    auto held = stored_document(**store, workspace, result.doc_hash, path_text, lines_path);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (*held) return std::move(**held);
    if (auto ok = store_whole_locked(engine, **store, nodes, {}, std::move(*embedded)); !ok)
      return tl::unexpected(std::move(ok.error()));
  }
  // Saved with the lock released: a save rewrites the whole vector file.
  if (auto saved = save_index_if_unsaved(engine); !saved)
    log::warn(kDocumentsTarget, "saving the retrieval index failed; the daemon's saver tries again",
              {{"error", saved.error().message()}});
  result.doc_id = nodes.front().id;
  return result;
}

}  // namespace

DocumentOptions document_options_from_env() {
  DocumentOptions options;
  const char* v = std::getenv("TAMROW_DOCUMENT_MAX_BYTES");
  // An unset or empty variable keeps the default silently. A value that does not parse keeps it
  // too, but with a warning, so a mistyped setting does not stop the daemon.
  if (v != nullptr && *v != '\0') {
    if (auto n = setting::parse_unsigned(v)) options.max_bytes = *n;
    else log::warn(kDocumentsTarget, "TAMROW_DOCUMENT_MAX_BYTES is not a whole number; using the default", {{"value", v}});
  }
  return options;
}

std::string ingest_document_result_json(const IngestDocumentResult& result) {
  return json::write(json::json{{"block_count", result.block_count},
                                {"doc_hash", result.doc_hash},
                                {"doc_id", result.doc_id.to_string()},
                                {"span_count", result.span_count}});
}

EngineResult<void> check_pdf_file(const std::string& path, const DocumentOptions& options, bool missing_ok) {
  // Without a hasher the check ends after the header. The returned bool is dropped, so with
  // `missing_ok` a file that cannot be opened counts as success.
  auto checked = open_and_check(path, options, missing_ok, nullptr);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  return {};
}

EngineResult<std::string> hash_pdf_file(const std::string& path, const DocumentOptions& options) {
  hash::Blake3 hasher;
  auto checked = open_and_check(path, options, false, &hasher);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  // The prefix is part of the value: this whole string is stored as `doc_hash` and compared by
  // stored_document, so changing it would keep earlier documents from being recognised.
  return "blake3:" + hash::to_hex(hasher.finish());
}

EngineResult<ocr::OcrDocument> ocr_transcribe_document(Engine& engine, const std::string& path) {
  // Provisioning comes before the worker is looked at, so a backend that cannot be set up is
  // answered as NotImplemented even when the engine has no OCR worker.
  auto provisioned = ocr::provision_pdf_ml(ocr::kPdfMlBackend, ocr::PdfMlProgress{});
  if (!provisioned) return tl::unexpected(EngineError{engine_error::NotImplemented{provisioned.error().message()}});
  if (!engine.ocr_worker)
    return tl::unexpected(EngineError{engine_error::Ocr{ml::WorkerError::protocol("no OCR worker in this engine")}});
  auto document = ocr::ocr_transcribe_pdf(*engine.ocr_worker, path, std::string(ocr::kPdfMlBackend));
  if (!document) return tl::unexpected(EngineError{engine_error::Ocr{std::move(document.error())}});
  return std::move(*document);
}

EngineResult<IngestDocumentResult> ingest_pdf_document(Engine& engine, const hypergraph::Ulid& workspace,
                                                       const std::string& path,
                                                       const std::optional<std::string>& backend,
                                                       const DocumentOptions& options, const time::Clock& clock) {
  // An unknown workspace is refused before the file is touched, which saves hashing a large file
  // for nothing.
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));
  auto doc_hash = hash_pdf_file(path, options);
  if (!doc_hash) return tl::unexpected(std::move(doc_hash.error()));

  // No backend and "mupdf" both select the text lines of the PDF. Another name has to equal
  // kPdfMlBackend. This is tested after hashing, so a bad path is reported ahead of a bad backend.
  const bool lines_path = !backend || *backend == "mupdf";
  if (!lines_path && *backend != ocr::kPdfMlBackend)
    return tl::unexpected(
        EngineError::bad_request(ml::WorkerError::protocol(fmt::format("unknown ML backend: {}", *backend)).message()));

  // A path may hold arbitrary bytes, while JSON strings must be UTF-8, so this converted form is
  // used for attributes and comparison. The workers still get the original `path`, which is the
  // one that opens the file.
  const std::string path_text = text::from_utf8_lossy(path);
  // A file the workspace holds already at this path is answered as stored,
  // before any worker runs.
  {
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto store = workspace_store_locked(engine, workspace);
    if (!store) return tl::unexpected(std::move(store.error()));
    auto held = stored_document(**store, workspace, *doc_hash, path_text, lines_path);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (*held) return std::move(**held);
  }
  // Makes a finished node from its kind and attributes without storing it; write_nodes does the
  // storing. It fails with Substrate when hash_node_content refuses the draft.
  auto build = [&](std::string_view kind, json::json attrs,
                   const hypergraph::Ulid& creator) -> EngineResult<hypergraph::Node> {
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, workspace, document_kind(kind), {0, 1}, std::move(attrs), {}, creator,
                              std::nullopt},
        **registry, clock);
    if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
    return std::move(*node);
  };
  using NextNode = EngineResult<std::optional<hypergraph::Node>>;

  IngestDocumentResult result;
  result.doc_hash = *doc_hash;
  if (lines_path) {
    if (!engine.pdf_worker)
      return tl::unexpected(EngineError{engine_error::Worker{pdf::PdfWorkerError::protocol("no PDF worker")}});
    auto lines = pdf::pdf_extract_lines(*engine.pdf_worker, path);
    if (!lines) return tl::unexpected(EngineError{engine_error::Worker{std::move(lines.error())}});
    result.span_count = saturate32(lines->size());
    // One id is shared by the document and its spans. get_document_with_spans picks the spans by
    // it, so a new id per node would leave the document without any.
    const hypergraph::Ulid creator = hypergraph::Ulid::generate(clock);
    auto document = build(kDocumentKind,
                          json::json{{"path", path_text}, {"doc_hash", *doc_hash}, {"span_count", result.span_count}},
                          creator);
    if (!document) return tl::unexpected(std::move(document.error()));
    std::size_t at = 0;
    // write_nodes calls this generator until it returns an empty optional. With 3 lines it is
    // called 4 times: three calls give a span and advance `at`, the fourth finds at == 3 and ends
    // the loop. The captured locals outlive these calls because write_nodes finishes them before
    // it returns.
    return write_nodes(engine, workspace, std::move(*document), std::move(result), path_text, true,
                       [&]() -> NextNode {
      if (at == lines->size()) return std::nullopt;
      const pdf::LineBbox& line = (*lines)[at++];
      auto node = build(kPdfSpanKind,
                        json::json{{"doc_hash", *doc_hash},
                                   {"path", path_text},
                                   {"page", line.page},
                                   {"x0", coordinate_to_json(line.x0)},
                                   {"y0", coordinate_to_json(line.y0)},
                                   {"x1", coordinate_to_json(line.x1)},
                                   {"y1", coordinate_to_json(line.y1)},
                                   {"text", line.text}},
                        creator);
      if (!node) return tl::unexpected(std::move(node.error()));
      return std::optional<hypergraph::Node>(std::move(*node));
    });
  }

  auto transcript = ocr_transcribe_document(engine, path);
  if (!transcript) return tl::unexpected(std::move(transcript.error()));
  std::uint64_t blocks = 0;
  // The sum is kept in 64 bits and clamped once at the end, so many pages together cannot wrap the
  // 32-bit count.
  for (const auto& page : transcript->pages) blocks += saturate32(page.blocks.size());
  result.block_count = saturate32(blocks);
  const hypergraph::Ulid creator = hypergraph::Ulid::generate(clock);
  auto document = build(kDocumentKind,
                        json::json{{"path", path_text},
                                   {"doc_hash", *doc_hash},
                                   {"backend", transcript->backend},
                                   {"model_name", transcript->model_name},
                                   {"page_count", transcript->page_count},
                                   {"block_count", result.block_count},
                                   {"markdown", ocr_document_to_markdown(transcript->pages)}},
                        creator);
  if (!document) return tl::unexpected(std::move(document.error()));
  std::size_t page_at = 0;
  std::size_t block_at = 0;
  return write_nodes(engine, workspace, std::move(*document), std::move(result), path_text, false,
                     [&]() -> NextNode {
    // Moves on past used-up and empty pages, which is why it loops. With pages of 2, 0 and 1
    // blocks, after the second block it steps over page index 1 and stops at index 2. Checking
    // page_at first keeps the index in range when the last pages are empty or there are none.
    while (page_at < transcript->pages.size() && block_at == transcript->pages[page_at].blocks.size()) {
      ++page_at;
      block_at = 0;
    }
    if (page_at == transcript->pages.size()) return std::nullopt;
    const ocr::OcrPage& page = transcript->pages[page_at];
    json::json attrs = block_attrs(page.blocks[block_at]);
    attrs["doc_hash"] = *doc_hash;
    attrs["page"] = page.page;
    // The index starts again from zero on each page, so it identifies a block only together with
    // `page`. It is taken before block_at moves on to the next block.
    attrs["block_index"] = saturate32(block_at);
    ++block_at;
    auto node = build(kOcrBlockKind, std::move(attrs), creator);
    if (!node) return tl::unexpected(std::move(node.error()));
    return std::optional<hypergraph::Node>(std::move(*node));
  });
}

EngineResult<std::string> get_document_with_spans(Engine& engine, const hypergraph::Ulid& workspace,
                                                  const hypergraph::NodeId& doc_id) {
  // Held until the reply is built, since `store` refers to an object of the registry that this
  // lock guards.
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  hypergraph::HypergraphStore& store = **found;
  auto node = store.get_node(doc_id);
  if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
  if (!*node) return tl::unexpected(EngineError{engine_error::UnknownDocument{doc_id.to_string()}});
  if ((*node)->kind.text() != kDocumentKind)
    return tl::unexpected(EngineError::wrong_kind("document", doc_id.to_string(), (*node)->kind.text()));
  std::string doc_hash;
  if (const auto& a = (*node)->attrs; a.is_object()) {
    auto h = a.find("doc_hash");
    if (h != a.end() && h->is_string()) doc_hash = h->get<std::string>();
  }
  // The listing covers the spans of the whole workspace; the loop below keeps those of this
  // document. An OCR ingest builds kOcrBlockKind nodes instead of these.
  auto listed = store.list_nodes_by_kind(workspace, document_kind(kPdfSpanKind));
  if (!listed) return tl::unexpected(EngineError::substrate(std::move(listed.error())));
  json::json spans = json::json::array();
  // One ingest writes the document and its spans under one creator: the
  // same file ingested again is another document with spans of its own.
  const hypergraph::Ulid& ingest = (*node)->created_by;
  for (const auto& span : *listed) {
    const auto& a = span.attrs;
    if (!a.is_object() || span.created_by != ingest) continue;
    json::json view = {{"id", span.id.to_string()}};
    for (const char* key : {"page", "x0", "y0", "x1", "y1", "text"}) {
      auto v = a.find(key);
      // A missing attribute becomes null, so each span in the reply has the same keys.
      view[key] = v == a.end() ? json::json(nullptr) : *v;
    }
    spans.push_back(std::move(view));
  }
  return json::write(json::json{{"doc_hash", doc_hash}, {"doc_id", doc_id.to_string()}, {"spans", std::move(spans)}});
}

}  // namespace tamrow::daemon
