#pragma once
// Helpers for the grammar tests: run a command line through parse_args and
// take apart the outcome.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/grammar.hpp"
#include "cli/grammar/spec.hpp"

namespace tamrow::cli::testing {

inline CliParse parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tamrow");
  return parse_args(words);
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string s = "tamrow";
  for (const auto& w : words) s += " [" + w + "]";
  return s;
}

// The parsed Cli; a test failure (and an empty Cli) when parsing ended.
inline Cli parsed(const std::vector<std::string>& words) {
  CliParse r = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << joined(words) << " did not parse:\n" << exit->text;
    return Cli{};
  }
  return std::get<Cli>(std::move(r));
}

// The early exit; a test failure when the line parsed.
inline ParseExit exited(const std::vector<std::string>& words) {
  CliParse r = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << joined(words) << " parsed, expected an early exit";
  return ParseExit{-1, false, ""};
}

// The record of alternative T of a variant; a failure when another is held.
template <class T, class V>
T as(const V& v) {
  if (auto* p = std::get_if<T>(&v)) return *p;
  ADD_FAILURE() << "variant holds alternative " << v.index();
  return T{};
}

// The words that give `a` the value `v` (a flag ignores it).
inline std::vector<std::string> words_for(const grammar::Arg& a, const std::string& v) {
  if (a.positional()) return {v};
  if (!a.takes_value()) return {"--" + a.long_name};
  return {"--" + a.long_name, v};
}

// Values that `a` accepts besides its default: every other word of a
// choice, two distinct ones otherwise.
inline std::vector<std::string> other_values(const grammar::Arg& a) {
  using K = grammar::ValueKind;
  switch (a.kind) {
    case K::Choice: {
      std::vector<std::string> out;
      for (const auto& w : a.choices)
        if (w != a.default_value) out.push_back(w);
      return out;
    }
    case K::U64:
    case K::U32: return {"11", "12"};
    case K::F32: return {"0.25", "0.75"};
    default: return {"value-a", "value-b"};
  }
}

}  // namespace tamrow::cli::testing
