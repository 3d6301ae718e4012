// Libraries that ship with the programs and are opened only when first
// needed (the HTTP transfer library, the lean store's engine), so that a
// run that never needs them does not pay for loading them.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>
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

// A library's table of functions, or why it could not be had.
template <class Api>
struct ProgramApi {
  const Api* api = nullptr;
  std::string problem;
};

// Opens the library as above; its entry point is a function that returns
// its `Api` table (with a `version` member), taken only when the version is
// `version`, so that a library of another build is never called.
template <class Api>
ProgramApi<Api> load_program_api(std::string_view file_name, const char* entry_point,
                                 const char* build_path, std::string_view what, int version) {
  ProgramApi<Api> out;
  auto lib = open_program_library(file_name, entry_point, build_path, what);
  if (!lib) {
    out.problem = lib.error().message();
    return out;
  }
  const Api* api = reinterpret_cast<const Api* (*)()>(lib->entry)();
  if (api == nullptr || api->version != version) {
    out.problem = lib->path.string() + " is not this program's " +
                  std::string(what.starts_with("the ") ? what.substr(4) : what);
    return out;
  }
  out.api = api;
  return out;
}

}  // namespace tamrow
