#pragma once
// `tamrow cite ocr`.

#include "cli/cite_commands/cite_commands.hpp"
#include "ocr/ocr_worker.hpp"

#include <functional>
#include <string>

namespace tamrow::cli::cite_cmd {

// The worker's project from TAMROW_OCR_WORKER_CRATE, `uv` from PATH, the
// backend from TAMROW_OCR_BACKEND; skip and failure lines on standard error.
CmdStatus run_cite_ocr(const Path& library, const args::cite::Ocr& a, const CiteIo& io);

// The same with the worker and the standard-error sink chosen by the caller.
CmdStatus run_cite_ocr_with(const Path& library, const args::cite::Ocr& a, const CiteIo& io,
                            ocr::OcrWorkerOptions worker_options,
                            const std::function<void(const std::string&)>& err);

}  // namespace tamrow::cli::cite_cmd
