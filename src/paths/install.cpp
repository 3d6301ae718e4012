/*
 * Works out how the program was installed from nothing but where its executable lies. The
 * executable's directory is first compared with the managed bin directory and only then searched
 * for marker components, so a managed install under a path that also contains a marker is still
 * reported as managed.
 */
#include "paths/install.hpp"

#include "base/text.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace tamrow::paths {

namespace fsys = std::filesystem;

std::string_view install_method_name(InstallMethod m) {
  switch (m) {
    case InstallMethod::Managed: return "managed";
    case InstallMethod::Homebrew: return "homebrew";
    case InstallMethod::Scoop: return "scoop";
    case InstallMethod::Cargo: return "cargo";
    case InstallMethod::Unpacked: return "unpacked";
  }
  // Reached only by a value outside the enumerators.
  return "unpacked";
}

std::optional<fsys::path> current_exe() {
  std::error_code ec;
  auto p = fsys::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

InstallMethod classify_install_path(const fsys::path& program_dir, const fsys::path& managed_bin) {
  // Canonicalising fails for a directory that does not exist. If either side fails, both are
  // compared as given, so a resolved path is never set against an unresolved one.
  std::error_code ec1, ec2;
  const auto a = fsys::canonical(program_dir, ec1);
  const auto b = fsys::canonical(managed_bin, ec2);
  // path's operator== compares component by component.
  const bool same = (!ec1 && !ec2) ? a == b : program_dir == managed_bin;
  if (same) return InstallMethod::Managed;

  std::vector<std::string> components;
  for (const auto& part : program_dir) {
    const std::string& s = part.native();
    if (!text::is_valid_utf8(s)) continue;
    // "/opt/Homebrew/bin" becomes "/", "opt", "homebrew" and "bin" and matches a marker;
    // "/opt/homebrew2/bin" does not.
    components.push_back(text::ascii_lower(s));
  }
  auto any_of = [&components](std::initializer_list<std::string_view> markers) {
    return std::any_of(components.begin(), components.end(), [&](const std::string& c) {
      return std::find(markers.begin(), markers.end(), c) != markers.end();
    });
  };
  if (any_of({"cellar", "homebrew", "linuxbrew"})) return InstallMethod::Homebrew;
  if (any_of({"scoop"})) return InstallMethod::Scoop;
  if (any_of({".cargo"})) return InstallMethod::Cargo;
  return InstallMethod::Unpacked;
}

std::optional<InstallMethod> detect_install_method() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  auto root = resolve_data_root();
  if (!root) return std::nullopt;
  return classify_install_path(exe->parent_path(), *root / "bin");
}

}  // namespace tamrow::paths
