#pragma once
// One visitor out of several lambdas, for std::visit over the error and
// record variants:
//
//   std::visit(overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);

namespace tamrow {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace tamrow
