#pragma once
// Comparing a stored entry with a registry's record of the same work, field
// by field, whichever registry answered (Crossref, DataCite, arXiv): the
// verdict of `cite verify` for one entry's metadata.

#include "cite/audit/outcome.hpp"
#include "cite/library/entry.hpp"

#include <string_view>

namespace tamrow::cite::audit {

// Journal names as entries and registries write them: the same name, or
// one the abbreviation of the other ("Phys. Rev. D" and "Physical Review
// D": as many words, each word of one a prefix of the other's).
bool journals_match(std::string_view a, std::string_view b);

// The fields the registry's record speaks to, in this order: doi (ASCII
// case ignored), title, authors, year (one year either way; a stored entry
// without a year differs), journal, isbn. A field the record leaves empty
// is not compared; journal and isbn only when both sides have one.
AuditOutcome compare_with_record(const Metadata& stored, const Metadata& fetched);

}  // namespace tamrow::cite::audit
