/*
 * Renders a ClaimsError as a message whose prefix is chosen by `kind`; the Substrate case takes
 * its words from the graph store's error, and Io is the one case that prints `path`.
 */
#include "claims/error.hpp"

#include <fmt/format.h>

namespace tamrow::claims {

std::string ClaimsError::message() const {
  switch (kind) {
    case Kind::Substrate: return fmt::format("substrate error: {}", graph.text());
    case Kind::UnresolvedEvidence: return fmt::format("evidence not found: {}", text);
    case Kind::InvalidShape: return fmt::format("invalid claim shape: {}", text);
    case Kind::Io: return fmt::format("io error at {}: {}", path, text);
    case Kind::Sqlite: return fmt::format("sqlite error: {}", text);
    case Kind::Unavailable: return fmt::format("evidence layer unavailable: {}", text);
  }
  return text;
}

}  // namespace tamrow::claims
