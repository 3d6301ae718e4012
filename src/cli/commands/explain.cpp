/*
 * Answers a typed error code with its title and explanation, or lists the table of codes, as plain
 * text or one JSON envelope line. run_explain asks the output context which form is wanted and
 * writes only after render_explain has built the whole text, so a rejected code leaves no partial
 * answer. render_explain relies on parse_error_code, whose typed reason it folds into its own
 * failure text.
 */
#include "cli/commands/explain.hpp"

#include "output/context.hpp"

#include <limits>

namespace tamrow::cli::commands {

namespace {

struct ExplainAnswer {
  std::string code;
  std::uint32_t numeric = 0;
  std::string title;
  std::string explain;
};

struct CodeListEntry {
  std::string code;
  std::string title;
};

struct CodeList {
  std::vector<CodeListEntry> codes;
};

const json::Record<ExplainAnswer>& json_record(json::Tag<ExplainAnswer>) {
  static const auto r = json::Record<ExplainAnswer>("ExplainAnswer")
                            .field("code", &ExplainAnswer::code)
                            .field("numeric", &ExplainAnswer::numeric)
                            .field("title", &ExplainAnswer::title)
                            .field("explain", &ExplainAnswer::explain);
  return r;
}

const json::Record<CodeListEntry>& json_record(json::Tag<CodeListEntry>) {
  static const auto r = json::Record<CodeListEntry>("CodeListEntry")
                            .field("code", &CodeListEntry::code)
                            .field("title", &CodeListEntry::title);
  return r;
}

const json::Record<CodeList>& json_record(json::Tag<CodeList>) {
  static const auto r = json::Record<CodeList>("CodeList").field("codes", &CodeList::codes);
  return r;
}

// The envelope holds a pointer to `data`, not a copy, so the line is built here while the caller's
// object is still alive.
template <class T>
std::string envelope_of(const T& data, output::EnvelopeMeta meta) {
  output::Envelope<T> env;
  env.data = &data;
  env.meta = std::move(meta);
  return output::envelope_line(env);
}

}  // namespace

std::string ErrorCodeParseError::message() const {
  switch (kind) {
    case Kind::MissingPrefix: return "error code must start with 'E', got: " + text;
    case Kind::NotANumber: return "error code suffix is not a number: " + text;
    case Kind::UnknownCode: return "unknown error code: " + errors::format_error_code(number);
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

Result<errors::ErrorCode, ErrorCodeParseError> parse_error_code(std::string_view text) {
  using K = ErrorCodeParseError::Kind;
  if (text.empty() || (text[0] != 'E' && text[0] != 'e'))
    return tl::unexpected(ErrorCodeParseError{K::MissingPrefix, std::string(text), 0});
  const std::string_view rest = text.substr(1);
  std::string_view digits = rest;
  // One plus is dropped from `digits` but stays in `rest`, so "E+x" is reported with the suffix
  // "+x". A second plus fails the digit test below.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const auto not_a_number = tl::unexpected(ErrorCodeParseError{K::NotANumber, std::string(rest), 0});
  // Stops "E" and "E+", which would otherwise skip the loop and be looked up as number 0.
  if (digits.empty()) return not_a_number;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `value` is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits however long the text is. "E4294967296" is refused here as not a
    // number, not as an unknown code.
    if (value > std::numeric_limits<std::uint32_t>::max()) return not_a_number;
  }
  const auto number = static_cast<std::uint32_t>(value);
  auto code = errors::error_code_from_number(number);
  if (!code) return tl::unexpected(ErrorCodeParseError{K::UnknownCode, {}, number});
  return *code;
}

Res<std::string> render_explain(const ExplainArgs& args, bool machine, const MetaFactory& make_meta) {
  if (args.list) {
    if (!machine) {
      std::string out;
      for (auto c : errors::ERROR_CODES)
        out += fmt::format("{}  {}\n", errors::format_error_code(c), errors::error_code_title(c));
      return out;
    }
    CodeList list;
    for (auto c : errors::ERROR_CODES)
      list.codes.push_back({errors::format_error_code(c), std::string(errors::error_code_title(c))});
    return envelope_of(list, make_meta("explain.list"));
  }
  if (!args.code) return fail("provide an error code (e.g. `tamrow explain E3002`) or use --list");
  auto code = parse_error_code(*args.code);
  if (!code) return failf("unknown error code `{}`: {}", *args.code, code.error().message());
  // Formatted from the parsed code, not from what was typed, so "e03002" and "E3002" give the same
  // heading. The failure above quotes the typed text instead.
  const std::string text = errors::format_error_code(*code);
  if (!machine)
    return fmt::format("{}  {}\n\n{}\n", text, errors::error_code_title(*code), errors::error_code_explanation(*code));
  ExplainAnswer answer{text, errors::code_number(*code), std::string(errors::error_code_title(*code)),
                       std::string(errors::error_code_explanation(*code))};
  return envelope_of(answer, make_meta("explain"));
}

errors::CmdStatus run_explain(const ExplainArgs& args) {
  auto out = render_explain(args, output::ctx().machine());
  if (!out) return tl::unexpected(errors::CommandError(std::move(out.error())));
  if (auto st = output::write_stdout_line(*out); !st) return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
