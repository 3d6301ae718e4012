/*
 * Builds the text of an Error, from a system error number or from its context chain.
 */
#include "base/result.hpp"

#include <cstring>

namespace tamrow {

Error Error::from_errno(int err, std::string_view what) {
  std::string text = std::strerror(err);
  // An empty `what` adds no prefix.
  Error e(what.empty() ? text : fmt::format("{}: {}", what, text), err);
  return e;
}

std::string Error::message() const {
  std::string out;
  for (const auto& s : steps_) {
    out += s;
    out += ": ";
  }
  out += cause_;
  return out;
}

}  // namespace tamrow
