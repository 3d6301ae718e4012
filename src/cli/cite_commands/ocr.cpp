// `tamrow cite ocr`: math-aware OCR of the PDFs of chosen entries through
// the OCR worker, one transcript `ocr/<key>.jsonl` per entry, optionally
// followed by the entry's math embedding. Plain text in every output mode:
// progress and results on standard output, skips and failures on standard
// error. No library lock: only transcript and embedding files are written.

#include "cli/cite_commands/ocr_command.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "cite/embeddings/embeddings_math.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcribe.hpp"
#include "cite/ocr/transcript.hpp"
#include "cli/cite_commands/failures.hpp"
#include "file-routines/file_routines.hpp"
#include "ml/bge_embedder.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace tamrow::cli::cite_cmd {

namespace {

CmdStatus ocr_fail(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }

// Skip and failure lines go to standard error, whole, under its lock.
void ocr_err_line(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The modification time to the nanosecond, so a rewrite within the same
// second still shows as a change.
std::optional<timespec> mtime_of(const Path& p) {
  auto st = fs::stat_of(p);
  if (!st) return std::nullopt;
  return st->st_mtim;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace

CmdStatus run_cite_ocr(const Path& library, const args::cite::Ocr& a, const CiteIo& io) {
  ocr::OcrWorkerOptions options;
  options.project_dir = ocr::resolve_ocr_worker_crate_dir();
  return run_cite_ocr_with(library, a, io, std::move(options), ocr_err_line);
}

CmdStatus run_cite_ocr_with(const Path& library, const args::cite::Ocr& a, const CiteIo& io,
                            ocr::OcrWorkerOptions worker_options,
                            const std::function<void(const std::string&)>& err) {
  if (auto layout = file_routines::open_library_layout(library); !layout)
    return ocr_fail(fmt::format("open library at {}: {}", fs::display(library), layout.error().message()));

  std::vector<std::string> keys = a.keys;
  if (keys.empty()) {
    // A missing selection is a slip on the command line, like any other
    // missing argument.
    if (!a.all) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "pass --all or list keys positionally"));
    auto listed = cite::list_entry_keys(library);
    if (!listed) return ocr_fail(fmt::format("list: {}", listed.error().message()));
    keys = std::move(*listed);
  }
  const std::string backend = ocr::ocr_backend_from_env();

  ocr::OcrWorker worker(std::move(worker_options));
  ocr::WorkerTranscriber transcriber(worker, backend);

  std::shared_ptr<ml::BgeEmbedder> embedder;
  if (a.embed_math) {
    auto loaded = ml::load_bge_embedder();
    if (!loaded) return ocr_fail(fmt::format("bge load: {}", loaded.error().message()));
    embedder = std::move(*loaded);
  }

  std::uint64_t wrote = 0, skipped = 0, failed = 0;
  std::uint64_t not_in_library = 0;  // of the failed: keys the library has no entry for
  auto out = [&](const std::string& text) -> CmdStatus {
    if (auto st = io.out(text); !st) return tl::unexpected(CommandError(st.error()));
    return {};
  };
  for (const auto& key : keys) {
    auto entry = cite::load_entry(library, key);
    if (!entry) {
      err(fmt::format("skip {}: {}\n", key, entry.error().message()));
      ++failed;
      if (entry.error().kind() == cite::CiteErrorKind::EntryNotFound) ++not_in_library;
      continue;
    }
    if (!entry->pdf.present) {
      err(fmt::format("skip {}: no PDF on entry\n", key));
      ++skipped;
      continue;
    }
    if (!entry->pdf.path) {
      err(fmt::format("skip {}: pdf.present=true but pdf.path=None (legacy entry)\n", key));
      ++skipped;
      continue;
    }
    auto transcript = cite::ocr_transcript_path(library, key);
    const auto before = transcript ? mtime_of(*transcript) : std::nullopt;
    auto doc = cite::transcribe_entry_pdf(library, *entry, transcriber, *io.clock);
    if (!doc) {
      err(fmt::format("ocr  {}: {}\n", key, doc.error().message()));
      ++failed;
      continue;
    }
    const auto after = transcript ? mtime_of(*transcript) : std::nullopt;
    if (!same_time(before, after)) {
      ++wrote;
      if (auto st = out(fmt::format("ocr  {}  ({})\n", key, backend)); !st) return st;
    } else {
      ++skipped;
    }
    if (embedder) {
      auto meta = cite::embed_entry_math(library, *entry, *embedder);
      if (!meta) {
        err(fmt::format("math {}: {}\n", key, meta.error().message()));
        ++failed;
        continue;
      }
      if (auto st = out(fmt::format("math {}  dim={}  model={}  ocr_backend={}\n", key, meta->dim, meta->model_name,
                                    meta->ocr_backend));
          !st)
        return st;
    }
  }
  if (auto st = out(fmt::format("ocr done  backend={}  wrote={}  skipped={}  failed={}\n", backend, wrote, skipped,
                                failed));
      !st)
    return st;
  // A run whose every failure was a key the library does not hold failed
  // for that reason alone, and says so by its code.
  if (failed > 0 && failed == not_in_library)
    return tl::unexpected(coded(errors::CodedKind::KeyNotInLibrary, fmt::format("{} entries failed OCR", failed)));
  if (failed > 0) return ocr_fail(fmt::format("{} entries failed OCR", failed));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
