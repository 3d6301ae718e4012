#pragma once
// Errors are values. Every fallible operation returns Result<T, E>; a
// component with its own error enumeration uses that as E, everything else
// uses base::Error, a message with a context chain ("step: cause").

#include <fmt/core.h>
#include <tl/expected.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tamrow {

// tl::expected with [[nodiscard]]: dropping a returned Result on the floor
// is a compile error (-Werror=unused-result). A deliberate discard is
// written `(void)call();` beside a comment saying why it may fail unheard.
template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Result() = default;
  // The monadic helpers (map, and_then, ...) answer a plain tl::expected.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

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

// Only "{}": the padding and width machinery lives in fmt/format.h, which
// this header keeps out of the many files that include it.
template <>
struct fmt::formatter<tamrow::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') ctx.on_error("an error is formatted with {} alone");
    return it;
  }
  template <class Ctx>
  auto format(const tamrow::Error& e, Ctx& ctx) const {
    const std::string text = e.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
