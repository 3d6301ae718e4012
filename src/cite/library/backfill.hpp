#pragma once
// Filling an entry's blank bibliographic fields from another record of the
// same work (a registry's answer), without ever overwriting what is there.

#include "cite/library/entry.hpp"

#include <string>
#include <vector>

namespace tamrow::cite {

// Fills the target's blank fields from the source and returns the names of
// the fields filled, in the order type, journal, publisher, issn, volume,
// number, pages, isbn, series. `type` is taken only when the target's is
// `misc` and the source's is not; a text field is blank when absent, empty
// or only white space, and is taken unchanged from a non-blank source. No
// field that has a value is replaced, and no other field is touched: the
// year, title and authors stay the entry's even when the source's differ.
// The caller makes sure the source is a record of the target's own work.
std::vector<std::string> backfill_entry_metadata(Metadata& target, const Metadata& source);

}  // namespace tamrow::cite
