#pragma once
// The JSON form of a whole library entry, the data of the "cite.show"
// envelope: the entry file's members in the file's order, date-times as
// RFC 3339 UTC text, absent optional values as null except the few that
// the file leaves out too (supplements, record_ident, locator, identity).

#include "base/json.hpp"
#include "base/result.hpp"
#include "cite/library/entry.hpp"

#include <string>

namespace tamrow::cite {

// The entry as one compact JSON value; fails with "path contains invalid
// UTF-8 characters" when a stored path is not UTF-8.
Res<std::string> entry_json(const Entry& e);

}  // namespace tamrow::cite
