#pragma once
// How the running program was installed, as `doctor`, `migrate` and the
// daemon's heartbeat report it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tamrow::paths {

enum class InstallMethod {
  Managed,   // the program lies in <data root>/bin
  Homebrew,  // a directory component "cellar", "homebrew" or "linuxbrew"
  Scoop,     // a directory component "scoop"
  Cargo,     // a directory component ".cargo"
  Unpacked,  // none of these: a release unpacked by hand
};

// "managed", "homebrew", "scoop", "cargo", "unpacked".
std::string_view install_method_name(InstallMethod m);

// The running program's own path with symbolic links resolved
// (/proc/self/exe), or none when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// Classifies the directory that holds a program against the managed bin
// directory. Equal directories (canonically when both can be resolved, else
// as given) are Managed; otherwise the directory's components, as given and
// ASCII lower-cased, are matched whole against the markers, Homebrew's
// before Scoop's before Cargo's.
InstallMethod classify_install_path(const std::filesystem::path& program_dir,
                                    const std::filesystem::path& managed_bin);

// classify_install_path for the running program and <data root>/bin; none
// when the program's path, its parent or the data root cannot be had.
std::optional<InstallMethod> detect_install_method();

}  // namespace tamrow::paths
