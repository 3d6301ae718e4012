#pragma once
// Errors are values. Every fallible operation returns Result<T, E>; a
// component with its own error enumeration uses that as E, everything else
// uses base::Error, a message with a context chain ("step: cause").

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tamrow {

template <class T, class E>
using Result = tl::expected<T, E>;

// A plain error: the innermost cause plus the steps that led to it, outermost
// first. `sys_errno` keeps the operating-system error number where there was
// one, so callers can tell ENOENT from EACCES without parsing text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string cause, int sys_errno = 0)
      : cause_(std::move(cause)), errno_(sys_errno) {}

  // "open {path}: No such file or directory" from the current errno value.
  static Error from_errno(int err, std::string_view what);

  // Adds a step in front: "step: <previous text>".
  Error& context(std::string step) & {
    steps_.insert(steps_.begin(), std::move(step));
    return *this;
  }
  Error&& context(std::string step) && {
    steps_.insert(steps_.begin(), std::move(step));
    return std::move(*this);
  }

  const std::string& cause() const { return cause_; }
  const std::vector<std::string>& steps() const { return steps_; }
  int sys_errno() const { return errno_; }

  // The whole chain, outermost step first.
  std::string message() const;

 private:
  std::string cause_;
  std::vector<std::string> steps_;
  int errno_ = 0;
};

template <class T>
using Res = Result<T, Error>;

// Status of an operation that yields nothing.
using Status = Result<void, Error>;

inline tl::unexpected<Error> fail(std::string cause) {
  return tl::unexpected<Error>(Error(std::move(cause)));
}

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline tl::unexpected<Error> fail_errno(int err, std::string_view what) {
  return tl::unexpected<Error>(Error::from_errno(err, what));
}

// Adds a context step to a failed Res and passes a success through:
//   auto text = with_context(read_file(p), fmt::format("read {}", p));
template <class T>
Res<T> with_context(Res<T> r, std::string step) {
  if (!r) r.error().context(std::move(step));
  return r;
}

}  // namespace tamrow

template <>
struct fmt::formatter<tamrow::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
