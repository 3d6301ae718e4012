#pragma once
// Principal labels: a speaker label binds to one principal (a ULID) for
// good, in the `principal_labels` table of the workspace's own SQLite file.

#include "base/time.hpp"
#include "claims/error.hpp"
#include "hypergraph-core/ids.hpp"

#include <filesystem>
#include <string_view>

namespace tamrow::claims {

// The label's principal: the stored one, or a new one stored now. The
// insert and the lookup are one transaction (an insert that leaves an
// existing label alone, then the lookup), so two first uses of one label
// at once agree on one principal and both succeed. The database opens on
// a connection of its own (busy timeout 5 s), never through a "file:" URI
// nor a final symbolic link. A stored id that does not parse is
// InvalidShape "stored principal_id is malformed: invalid ULID: ..."; every
// database failure is Sqlite.
ClaimsResult<hypergraph::Ulid> resolve_principal_label(const std::filesystem::path& workspace_db,
                                                       std::string_view label,
                                                       const time::Clock& clock = time::system_clock());

}  // namespace tamrow::claims
