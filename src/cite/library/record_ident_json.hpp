#pragma once
// The JSON form of a record identifier, as `cite show` and the daemon write
// it inside an entry's metadata: {"<family>":{"<variant>":{<record>}}},
// members in declaration order.

#include "base/json.hpp"
#include "cite/library/record_ident.hpp"

#include <string>

namespace tamrow::cite {

// Appends the identifier as one value. Absent `respondent` and `year` are
// written as null; an absent course `integrity` is left out.
void write_record_ident_json(json::Writer& w, const RecordIdent& id);

// The identifier alone, compact.
std::string record_ident_json(const RecordIdent& id);

}  // namespace tamrow::cite
