/*
 * Turns a PDF into markdown, plus LaTeX for one backend, in a single call.
 * extract_legibility_document settles the backend first, then checks the file, then asks either
 * the OCR worker or the PDF worker and fills one LegibilityDocument. OCR replies are rendered
 * block by block, while the PDF worker's positioned lines go through join_lines_into_paragraphs.
 * Failures travel back as EngineError values, and a misnamed environment variable costs only a log
 * line.
 */
#include "daemon/ops/legibility.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "daemon/ops/node_text.hpp"
#include "daemon/process/machine_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tamrow::daemon {

const json::Record<LegibilityRequest>& json_record(json::Tag<LegibilityRequest>) {
  static const auto r = json::Record<LegibilityRequest>("LegibilityRequest")
                            .field("path", &LegibilityRequest::path)
                            .field("mode", &LegibilityRequest::mode);
  return r;
}

namespace {

constexpr const char* kLegibilityTarget = "tamrow_daemon::legibility";


}  // namespace

std::string_view legibility_backend_name(LegibilityBackend b) {
  switch (b) {
    case LegibilityBackend::Builtin: return "builtin";
    case LegibilityBackend::Docling: return "docling";
    case LegibilityBackend::Mineru: return "mineru";
    case LegibilityBackend::Pdfium: return "pdfium";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new backend lacks its case.
  return "builtin";
}

Result<LegibilityBackend, std::string> parse_legibility_backend(std::string_view text) {
  const std::string name = text::ascii_lower(text::trim(text));
  // Blank text is a valid choice, not an error: "" and "  " both trim to nothing and mean the
  // built-in backend.
  if (name.empty() || name == "builtin") return LegibilityBackend::Builtin;
  if (name == "docling") return LegibilityBackend::Docling;
  if (name == "mineru") return LegibilityBackend::Mineru;
  if (name == "pdfium") return LegibilityBackend::Pdfium;
  return tl::unexpected(name);
}

EngineResult<LegibilityChoice> choose_legibility_backend(const std::optional<std::string>& mode,
                                                         const std::optional<std::string>& tamrow_env,
                                                         const std::optional<std::string>& vorlane_env) {
  // A mode that is present settles the matter even when it is blank: "" picks the built-in backend
  // and neither variable is looked at.
  if (mode) {
    auto parsed = parse_legibility_backend(*mode);
    if (!parsed) return tl::unexpected(EngineError::bad_request(fmt::format("unknown legibility mode: {}", parsed.error())));
    return LegibilityChoice{*parsed, std::nullopt};
  }
  auto from_env = [](const char* name, const std::string& value) {
    auto parsed = parse_legibility_backend(value);
    if (parsed) return LegibilityChoice{*parsed, std::nullopt};
    // The warning quotes the value as it was set, before trimming and lower-casing, so it can be
    // matched to the environment.
    return LegibilityChoice{LegibilityBackend::Builtin,
                            fmt::format("{}={} names no legibility backend; using builtin", name, json::quote(value))};
  };
  // An empty value falls through to the second variable, but one holding only spaces does not: it
  // parses as built-in and ends the search here. Text that is not UTF-8 counts as unset.
  if (tamrow_env && text::is_valid_utf8(*tamrow_env) && !tamrow_env->empty())
    return from_env("TAMROW_LEGIBILITY", *tamrow_env);
  if (vorlane_env && text::is_valid_utf8(*vorlane_env)) return from_env("VORLANE_LEGIBILITY", *vorlane_env);
  return LegibilityChoice{};
}

JoinedLines join_lines_into_paragraphs(std::vector<pdf::LineBbox> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const pdf::LineBbox& a, const pdf::LineBbox& b) {
    if (a.page != b.page) return a.page < b.page;
    return a.y0 < b.y0;
  });
  std::vector<float> heights;
  for (const auto& l : lines) {
    const float h = l.y1 - l.y0;
    // A zero height says nothing about the type size and would pull the median down; a NaN would
    // break the ordering the sort below relies on.
    if (h == 0.0f || std::isnan(h)) continue;
    heights.push_back(std::fabs(h));
  }
  float threshold = 12.0f * 1.8f;
  if (!heights.empty()) {
    std::sort(heights.begin(), heights.end());
    // With an even number of heights this takes the upper of the two middle ones: 10, 10, 12, 30
    // gives index 2, so 12, and a threshold of 21.6.
    threshold = heights[heights.size() / 2] * 1.8f;
  }
  JoinedLines out;
  const pdf::LineBbox* previous = nullptr;
  for (const auto& l : lines) {
    const std::string_view t = text::trim(l.text);
    // A blank line is skipped without becoming `previous`, so the next gap is measured from the
    // last line that had text.
    if (t.empty()) continue;
    ++out.line_count;
    if (previous == nullptr) {
      out.markdown.append(t);
    } else {
      // With a threshold of 21.6 and a previous y1 of 112, a line at y0 130 has gap 18 and joins,
      // while one at 140 has gap 28 and starts a paragraph. The absolute value lets lines that
      // overlap slightly still join.
      const float gap = std::fabs(l.y0 - previous->y1);
      const bool joined = l.page == previous->page && gap <= threshold;  // NaN compares false
      out.markdown += joined ? " " : "\n\n";
      out.markdown.append(t);
    }
    // The pointer stays valid because `lines` is not changed after the sort.
    previous = &l;
  }
  return out;
}

std::string ocr_document_to_latex(std::span<const ocr::OcrPage> pages) {
  std::string out;
  for (const auto& page : pages)
    for (const auto& block : page.blocks) {
      if (const auto* t = std::get_if<ocr::TextBlock>(&block)) {
        out += t->text;
        out += '\n';
      } else if (const auto* e = std::get_if<ocr::EquationBlock>(&block)) {
        out += "\\[\n";
        out += e->latex;
        out += "\n\\]\n";
      }
    }
  return out;
}

std::string legibility_document_json(const LegibilityDocument& doc) {
  // The key is written even without LaTeX, as null, so readers find the same four keys for each
  // backend.
  return json::write(json::json{{"latex", doc.latex ? json::json(*doc.latex) : json::json(nullptr)},
                                {"line_count", doc.line_count},
                                {"markdown", doc.markdown},
                                {"mode", doc.mode}});
}

EngineResult<LegibilityDocument> extract_legibility_document(Engine& engine, const std::string& path,
                                                             const std::optional<std::string>& mode,
                                                             const DocumentOptions& options) {
  // Choosing comes before the file check, so an unknown mode is refused without touching the path.
  auto choice = choose_legibility_backend(mode, process_env("TAMROW_LEGIBILITY"), process_env("VORLANE_LEGIBILITY"));
  if (!choice) return tl::unexpected(std::move(choice.error()));
  if (choice->warning) log::warn(kLegibilityTarget, *choice->warning);
  if (auto checked = check_pdf_file(path, options, true); !checked) return tl::unexpected(std::move(checked.error()));

  LegibilityDocument doc;
  if (choice->backend == LegibilityBackend::Mineru) {
    auto transcript = ocr_transcribe_document(engine, path);
    if (!transcript) return tl::unexpected(std::move(transcript.error()));
    doc.markdown = ocr_document_to_markdown(transcript->pages);
    doc.latex = ocr_document_to_latex(transcript->pages);
    // Here the count is of OCR blocks, tables and figures included, although those add nothing to
    // the LaTeX.
    for (const auto& page : transcript->pages) doc.line_count += page.blocks.size();
    doc.mode = "mineru";
    return doc;
  }
  // The OCR branch has already returned, so a missing PDF worker matters only to the other
  // backends.
  if (!engine.pdf_worker)
    return tl::unexpected(EngineError{engine_error::Worker{pdf::PdfWorkerError::protocol("no PDF worker")}});
  auto lines = pdf::pdf_extract_lines(*engine.pdf_worker, path);
  if (!lines) return tl::unexpected(EngineError{engine_error::Worker{std::move(lines.error())}});
  // Because extraction ran first, a PDF the worker fails on reports the worker's error even for
  // docling or pdfium; only a readable one gets NotImplemented.
  if (choice->backend != LegibilityBackend::Builtin)
    return tl::unexpected(EngineError{engine_error::NotImplemented{fmt::format(
        "legibility backend `{}` is not configured in this deployment", legibility_backend_name(choice->backend))}});
  auto joined = join_lines_into_paragraphs(std::move(*lines));
  doc.markdown = std::move(joined.markdown);
  doc.line_count = joined.line_count;
  doc.mode = "builtin";
  return doc;
}

}  // namespace tamrow::daemon
