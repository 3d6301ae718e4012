/*
 * Words the errors for a few failed steps, passing identifiers through debug_text so that they
 * appear quoted and escaped.
 */
#include "cli/support/contexts.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace tamrow::cli::support {

std::string debug_text(std::string_view s) { return json::debug_quoted(s); }

Error open_library_error(const std::filesystem::path& root, const Error& failure) {
  return step_error("open library at {}: {}", fs::display(root), failure.message());
}

Error version_needs_arxiv_error(std::string_view identifier, const Error& failure) {
  return step_error("--version applies to arXiv identifiers only, and {} is not one: {}", debug_text(identifier),
                    failure.message());
}

// The list of names is fixed text and has to be kept in step with the corpora that the parser
// accepts.
Error unknown_corpus_error(std::string_view parser_message) {
  return step_error("{}. Expected one of: library, lean, code, workspace, filesystem", parser_message);
}

}  // namespace tamrow::cli::support
