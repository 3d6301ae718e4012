// Libraries that ship with the programs and are opened only when first
// needed (the HTTP transfer library, the lean store's engine), so that a
// run that never needs them does not pay for loading them.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace tamrow {

struct ProgramLibrary {
  void* entry = nullptr;           // the entry point
  std::filesystem::path path;      // where the library was found
};

// Opens the library `file_name` and returns its entry point `entry_point`
// (a symbol with C linkage). It is looked for beside the running program,
// in the lib/tamrow folder of an installation, and at `build_path` (where
// the build put it; may be null), never by bare name: the loader's search
// path is not ours to trust. The library stays loaded for the life of the
// process. `what` names it in errors ("the HTTP library").
Result<ProgramLibrary, Error> open_program_library(std::string_view file_name, const char* entry_point,
                                                   const char* build_path, std::string_view what);

}  // namespace tamrow
