/*
 * Pipes in-memory PDF bytes through a pdftotext child process and returns its output as UTF-8.
 */
#include "base/process.hpp"
#include "base/text.hpp"
#include "cite/pdf/pdf.hpp"

namespace tamrow::cite {

std::optional<std::string> extract_pdf_text(std::string_view pdf_bytes, std::uint32_t page_limit) {
  proc::RunOptions opts;
  // The first dash reads the PDF from stdin, the second writes the text to stdout.
  opts.argv = {"pdftotext", "-l", std::to_string(page_limit), "-", "-"};
  opts.stdin_mode = proc::Input::Bytes;
  opts.stdin_data = std::string(pdf_bytes);
  opts.stdout_mode = proc::Output::Capture;
  opts.stderr_mode = proc::Output::Null;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPdfToTextTimeout);
  auto run = proc::run(opts);
  // A successful run that prints nothing gets past this and yields an empty string, not nullopt.
  if (!run || !run->success()) return std::nullopt;
  return text::from_utf8_lossy(run->out);
}

}  // namespace tamrow::cite
