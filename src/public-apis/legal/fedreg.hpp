#pragma once
// The US Federal Register: finds the document a "{volume} FR {page}"
// citation names.
//
// The document API is asked for documents matching the citation, with the
// fields that say where each document sits in the Register. A result is
// accepted only when it is that document: its own citation text is the one
// asked for, or its volume is the cited volume and its pages span the cited
// page (a pinpoint citation into a longer document). A search that returns
// only other documents is "not found", never the first of them.

#include "public-apis/legal/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::public_apis::legal {

inline constexpr std::string_view kFederalRegisterBase = "https://www.federalregister.gov";
inline constexpr std::string_view kFederalRegisterHost = "www.federalregister.gov";

struct FedRegClient : LegalClient {};

FedRegClient new_fedreg_client(std::string_view base = kFederalRegisterBase);

struct FederalRegisterCitation {
  std::uint32_t volume = 0;
  std::uint32_t page = 0;
};

struct FedRegHit {
  std::string html_url;
  std::string title;
  std::string document_number;
  std::string publication_date;
  std::string body_blake3;  // 64 hex digits
  time::UtcTime fetched_at;
  friend bool operator==(const FedRegHit&, const FedRegHit&) = default;
};

// "{base}/api/v1/documents.json?conditions[citation]={vol}%20FR%20{page}"
// followed by the fields[] the check needs.
std::string fedreg_search_url(std::string_view base, const FederalRegisterCitation& cite);

Lookup<FedRegHit> lookup_federal_register_citation(FedRegClient& client, const FederalRegisterCitation& cite);

}  // namespace tamrow::public_apis::legal
