#pragma once
// The sign-off receipt: the boxed summary a person reads before approving a
// binding, setting the LaTeX statement against the Lean declaration, its
// type and prose, the optional kernel-checked spec, the legend, the checks,
// the declared uses, the status and short digests of what is approved.
#include "compose/formal/binding.hpp"
#include "compose/formal/facts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::compose::formal {

// `s` with every control character written as a visible escape (\t, \r, \n,
// \u{1b}, ...), as well as the bidirectional overrides that reorder what a
// terminal shows, so text from a manuscript or a Lean docstring cannot erase,
// move or rewrite the lines around it. With `keep_line_feeds` a line feed
// stays (the caller lays out the following lines itself).
std::string visible_text(std::string_view s, bool keep_line_feeds = false);

struct ReceiptInput {
  std::string binding_id;
  const BindingRow* row = nullptr;
  const FormalFacts* facts = nullptr;
  BindingStatus status = BindingStatus::Broken;
  const std::vector<std::pair<std::string, std::string>>* claimed_unused = nullptr;
  std::optional<std::string> statement;
  const std::vector<std::string>* standard_axioms = nullptr;
};

// The receipt's text, every line ending in a line feed.
std::string render_signoff_receipt(const ReceiptInput& in);

}  // namespace tamrow::compose::formal
