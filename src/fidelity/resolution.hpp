#pragma once
// What a cited key names, read from the manuscript's bibliography alone: an
// arXiv e-print (with the version the writer pinned, if any), or a legal
// source (a court decision, an EU act, a Federal Register page, a US Code
// section, a human-rights-court application). Pure: no disk, no network,
// never fails; what is not recognised is absent.

#include "cite/library/record_ident.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::fidelity {

using LegalIdentifier = cite::LegalIdent;

struct Resolution {
  std::string citekey;
  std::optional<std::string> arxiv_id;  // trimmed, without version suffix
  std::optional<std::uint32_t> arxiv_version;  // >= 1
  std::optional<LegalIdentifier> legal;  // only without arxiv_id
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct ArxivRef {
  std::string id;
  std::optional<std::uint32_t> version;
  friend bool operator==(const ArxivRef&, const ArxivRef&) = default;
};

// "2301.00001v3" -> ("2301.00001", 3); no suffix, "v0" or a non-numeric
// tail leave the text whole with no version.
ArxivRef split_arxiv_version(std::string_view text);

// An arXiv reference inside free text: an abstract or PDF address on the
// arXiv site, or a text that starts with "arXiv:"/"arxiv:".
std::optional<ArxivRef> parse_arxiv_reference(std::string_view text);

// The first entry whose key equals `citekey` decides.
Resolution resolve_citation(std::string_view citekey, const std::vector<latex_bridge::BibEntry>& entries);
// The same with that entry already found (none: the key is not in the
// bibliography), for a caller that resolves many keys through an index.
Resolution resolve_citation(std::string_view citekey, const latex_bridge::BibEntry* entry);

// ---- legal citation forms --------------------------------------------------------

// "ECLI:EU:C:2014:317" (prefix optional, any case): four parts.
std::variant<cite::EcliCitation, std::string> parse_ecli(std::string_view text);
// "32016R0679": sector digit, 4-digit year, type letters, number digits.
std::variant<cite::CelexCode, std::string> parse_celex(std::string_view text);
// "<volume> FR <page>" with an optional year in parentheses.
std::variant<cite::FederalRegisterCite, std::string> parse_federal_register(std::string_view text);

}  // namespace tamrow::fidelity
