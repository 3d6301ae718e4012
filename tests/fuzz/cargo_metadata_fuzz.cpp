// The reader of `cargo metadata` output over any bytes, under each package
// selection. Whether the output reads does not depend on the selection;
// the members come back alone by default and in every selection, in the
// order the output lists them; a wider selection only adds packages; the
// lines before the document (cargo's own chatter) change nothing.

#include "fuzz_check.hpp"
#include "rust-indexer/packages.hpp"

#include <string>
#include <vector>

namespace rx = tamrow::rust_indexer;

namespace {

// Whether `part` is `whole` with some rows left out.
bool is_subsequence(const std::vector<rx::WorkspacePackage>& part, const std::vector<rx::WorkspacePackage>& whole) {
  std::size_t at = 0;
  for (const auto& p : whole)
    if (at < part.size() && part[at] == p) ++at;
  return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out = fuzz_text(data, size);
  const rx::PackageSelection selections[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  std::vector<rx::IxResult<std::vector<rx::WorkspacePackage>>> read;
  for (const auto& s : selections) read.push_back(rx::read_workspace_packages(out, s));
  for (const auto& r : read) {
    FUZZ_CHECK(r.has_value() == read[0].has_value());
    if (!r) FUZZ_CHECK(!r.error().text().empty());
  }
  const std::string chatter = "    Updating crates.io index\nwarning: {not the document\n";
  auto behind = rx::read_workspace_packages(chatter + std::string(out), selections[3]);
  FUZZ_CHECK(behind.has_value() == read[3].has_value());
  if (!read[0]) return 0;
  FUZZ_CHECK(*behind == *read[3]);

  const auto& members = *read[0];
  for (const auto& p : members) FUZZ_CHECK(p.is_workspace_member && !p.is_path_dep);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& rows = *read[i];
    FUZZ_CHECK(is_subsequence(members, rows));
    // The rows that are not members are what the selection asked for.
    std::size_t extra_members = 0;
    for (const auto& p : rows) {
      FUZZ_CHECK(!(p.is_workspace_member && p.is_path_dep));
      if (p.is_path_dep) FUZZ_CHECK(selections[i].include_path_deps);
      if (!p.is_workspace_member && !p.is_path_dep) FUZZ_CHECK(selections[i].include_direct_deps);
      extra_members += p.is_workspace_member ? 1 : 0;
    }
    FUZZ_CHECK(extra_members == members.size());
  }
  FUZZ_CHECK(is_subsequence(*read[1], *read[3]));
  FUZZ_CHECK(is_subsequence(*read[2], *read[3]));
  return 0;
}
