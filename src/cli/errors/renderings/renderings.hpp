#pragma once
// How the frame shows the error enumerations of the components: the debug
// form developers read in logs and assertion messages, the chain of causes
// the failure report prints, and the conversion into a command's error.
//
// Every enumeration renders the same way: a unit variant as its name, a
// tuple variant as Name(payload), a struct variant as Name { a: .., b: .. }
// with its fields in declaration order; the pretty form puts each field on
// its own line. The variant that wraps a JSON error is shown as
// `Serialization` in the graph, core and worker errors, whatever their own
// code calls it, so logs read the same across components.
//
//   errors::debug_form(core::CoreError::from(hypergraph::HypergraphError::invalid_ulid(ids::UlidError::InvalidChar)))
//     -> Hypergraph(InvalidUlid(InvalidChar))
//   errors::to_command_error(cite_error).context("open library")

#include "cite/error.hpp"
#include "cli/errors/fatal.hpp"
#include "core/error.hpp"
#include "hypergraph-core/error.hpp"
#include "ml/worker_error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamrow::cli::errors {

// One link of an error chain.
struct ErrorLink {
  std::string display;  // the text the failure report prints for this link
  std::string debug;    // the link's compact debug form
};

// ---- debug forms -----------------------------------------------------------------
std::string debug_form(const cite::CiteError& e, bool pretty = false);
std::string debug_form(const core::CoreError& e, bool pretty = false);
std::string debug_form(const core::AdapterError& e, bool pretty = false);
std::string debug_form(const hypergraph::HypergraphError& e, bool pretty = false);
std::string debug_form(const ml::WorkerError& e, bool pretty = false);

// Lower-layer payloads, shared with the renderings above.
// An operating-system error: Os { code: 2, kind: NotFound, message: "..." },
// or Custom { kind: Other, error: "..." } when it carries no errno.
std::string io_error_debug(int sys_errno, std::string_view message, bool pretty = false);
// Error("message", line: 3, column: 7)
std::string json_error_debug(const json::JsonError& e, bool pretty = false);
// SchemaKind("tamrow.claim")
std::string schema_kind_debug(std::string_view kind, bool pretty = false);

// ---- chains ----------------------------------------------------------------------
// The error itself first, then each cause inwards to the end of the chain.
std::vector<ErrorLink> error_chain(const cite::CiteError& e);
std::vector<ErrorLink> error_chain(const core::CoreError& e);
std::vector<ErrorLink> error_chain(const core::AdapterError& e);
std::vector<ErrorLink> error_chain(const hypergraph::HypergraphError& e);
std::vector<ErrorLink> error_chain(const ml::WorkerError& e);

// The next link, or nothing when the chain ends at `e`.
template <class E>
std::optional<ErrorLink> error_cause(const E& e) {
  auto chain = error_chain(e);
  if (chain.size() < 2) return std::nullopt;
  return std::move(chain[1]);
}

// The command's error value: the failure report prints the error's text
// and each cause after ": ". None of these enumerations is a coded kind, so
// the value reports E0000.
CommandError to_command_error(const std::vector<ErrorLink>& chain);
template <class E>
CommandError to_command_error(const E& e) {
  return to_command_error(error_chain(e));
}

}  // namespace tamrow::cli::errors
