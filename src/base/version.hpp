#pragma once
// The one version text of both programs: `--version`, the envelope's meta,
// the crash log and the user agents all quote it.

namespace tamrow {

inline constexpr const char* kProgramVersion = "0.3.7";

}  // namespace tamrow
