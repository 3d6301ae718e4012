#pragma once
// Readable text from a PDF without ingesting it: the built-in backend
// rebuilds paragraphs from the PDF worker's text lines; `mineru`
// transcribes through the OCR worker and also renders LaTeX; `docling` and
// `pdfium` are known names that this deployment does not configure.

#include "base/json_read.hpp"
#include "base/result.hpp"
#include "daemon/ops/documents.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "ocr/document.hpp"
#include "pdf/client.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrow::daemon {

enum class LegibilityBackend { Builtin, Docling, Mineru, Pdfium };

// "builtin", "docling", "mineru", "pdfium".
std::string_view legibility_backend_name(LegibilityBackend b);

// Trimmed of White_Space and ASCII-lower-cased, then "" or "builtin",
// "docling", "mineru", "pdfium"; anything else is refused with the
// trimmed, lower-cased text.
Result<LegibilityBackend, std::string> parse_legibility_backend(std::string_view text);

struct LegibilityChoice {
  LegibilityBackend backend = LegibilityBackend::Builtin;
  // Set when an environment variable named no backend and the built-in
  // one stands in: what to warn about.
  std::optional<std::string> warning;
};

// The request's `mode` when given (an unknown one is BadRequest "unknown
// legibility mode: {}"); else TAMROW_LEGIBILITY when set, valid UTF-8 and
// not empty; else VORLANE_LEGIBILITY when set and valid UTF-8; else
// built-in. An unknown name in either variable picks the built-in backend
// with a warning.
EngineResult<LegibilityChoice> choose_legibility_backend(const std::optional<std::string>& mode,
                                                         const std::optional<std::string>& tamrow_env,
                                                         const std::optional<std::string>& vorlane_env);

struct JoinedLines {
  std::string markdown;
  std::uint64_t line_count = 0;  // lines with text other than white space
};

// Lines in page, then y0 order (stable), joined into paragraphs: a line on
// the page of the previous kept line whose gap |y0 - previous y1| is at
// most 1.8 times the median line height follows it after one space; any
// other starts a paragraph after a blank line. Heights that are zero or NaN
// are left out of the median; with none left the threshold is 12 × 1.8.
JoinedLines join_lines_into_paragraphs(std::vector<pdf::LineBbox> lines);

// Text blocks as their text and a line feed, equations between "\[" and
// "\]" lines; tables and figures give nothing.
std::string ocr_document_to_latex(std::span<const ocr::OcrPage> pages);

struct LegibilityRequest {
  std::string path;
  std::optional<std::string> mode;
};
const json::Record<LegibilityRequest>& json_record(json::Tag<LegibilityRequest>);

struct LegibilityDocument {
  std::optional<std::string> latex;
  std::uint64_t line_count = 0;
  std::string markdown;
  std::string mode;
};

// {"latex","line_count","markdown","mode"}
std::string legibility_document_json(const LegibilityDocument& doc);

// The backend chosen from the request and the environment (a warning is
// logged when a variable names none), the file checked as the document
// ingest checks it (a file that cannot be opened is left to the worker),
// then the backend run. docling and pdfium are NotImplemented after the
// lines were extracted.
EngineResult<LegibilityDocument> extract_legibility_document(Engine& engine, const std::string& path,
                                                             const std::optional<std::string>& mode,
                                                             const DocumentOptions& options);

}  // namespace tamrow::daemon
