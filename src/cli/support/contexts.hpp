#pragma once
// How a command names the step that failed before the failure leaves it.
//
// Three forms, each a plain Error that the failure report prints whole:
//  - a formatted context: the step's text with the failure's text in its
//    last placeholder ("open library at /lib: library is locked ..."); the
//    failure itself is consumed and the new error has no cause;
//  - a context layer: a fixed step text over the kept failure, rendered as
//    "step: cause" ("verifier execution failed: lean exited 1");
//  - a plain message for lookups that found nothing (no failure inside).
// None of these carries an E-code: they all report E0000, exit status 1.

#include "base/result.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tamrow::cli::support {

// A text in double quotes with escapes, for identifiers shown in debug form.
std::string debug_text(std::string_view s);

// The formatted-context form: `step` filled with `args`, whose last one is
// normally the failure's display text (an Error formats as its whole chain).
template <class... Args>
Error step_error(fmt::format_string<Args...> step, Args&&... args) {
  return Error(fmt::format(step, std::forward<Args>(args)...));
}

// The context-layer form: `step` over the kept `cause`.
inline Error context_layer(std::string_view step, Error cause) { return std::move(cause).context(std::string(step)); }

// A failure turned into a message error of exactly its display text.
inline Error message_only(const Error& failure) { return Error(failure.message()); }

// The fixed steps that keep their failure as the cause.
inline constexpr std::string_view kVerifierExecutionFailed = "verifier execution failed";
inline constexpr std::string_view kParseResultsToml = "parse results.toml";
inline constexpr std::string_view kParseSymbolicResults = "parse symbolic-results.json";
inline constexpr std::string_view kBuildReceptionFetcher = "build reception fetcher";
inline constexpr std::string_view kRequestFailed = "request failed";

// Steps that several components share.
inline constexpr std::string_view kCannotDetermineRoot = "cannot determine tamrow root: {}";
inline constexpr std::string_view kCannotDetermineGraphDb = "cannot determine graph db path: {}";
inline constexpr std::string_view kCannotDetermineCacheDir = "cannot determine cache dir: {}";
inline constexpr std::string_view kCannotDetermineLibraryRoot = "cannot determine library root: {}";
inline constexpr std::string_view kDaemonLibrarySyncFailed = "daemon library sync failed: {}";

// "open library at {root}: {failure}", the step every `cite` command that
// opens the library names.
Error open_library_error(const std::filesystem::path& root, const Error& failure);

// "--version applies to arXiv identifiers only, and "<id>" is not one: {failure}".
Error version_needs_arxiv_error(std::string_view identifier, const Error& failure);

// "{parser message}. Expected one of: library, lean, code, workspace, filesystem".
Error unknown_corpus_error(std::string_view parser_message);

}  // namespace tamrow::cli::support
