#pragma once
// arXiv identifiers: the one parser every component uses to learn which
// arXiv work (and which version of it) an identifier names, whatever form it
// arrived in: bare, labelled "arXiv:", inside the arXiv DOI, inside a link to
// the abstract or PDF page, with or without a version suffix.
//
// The full printed form of an identifier is `id`, or "{id}v{version}" when a
// version is present.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

struct ArxivId {
  // Without version: "YYMM.NNNN(N)" (new scheme) or "category/NNNNNNN" (old).
  std::string id;
  std::optional<std::uint32_t> version;  // never 0
  bool new_style = true;
  friend bool operator==(const ArxivId&, const ArxivId&) = default;
};

// The parsed identifier, or a message saying why the text is not one
// (for instance "YYMM prefix must be 4 digits, got `ab12`").
Result<ArxivId, std::string> parse_arxiv_id(std::string_view text);

// The text to put into an arXiv API query: the full printed form when the
// text parses; otherwise the trimmed text with any leading "arXiv:",
// "arxiv:" and "ArXiv:" labels removed (possibly empty, which callers read
// as "no identifier").
std::string normalize_arxiv_id_text(std::string_view text);

}  // namespace tamrow::cite::audit
