/*
 * Tells whether a path runs through the folder of a known file-sync service, judging by the names
 * in the path alone without reading the disk. The path is walked from its root, and the first
 * component that matches the table decides the service.
 */
#include "cli/support/sync_service.hpp"

#include "base/text.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tamrow::cli::support {

namespace {

// Tried in this order; the folder names are compared in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSyncFolders = {{
    {"onedrive", "OneDrive"},
    {"dropbox", "Dropbox"},
    {"google drive", "Google Drive"},
    {"googledrive", "Google Drive"},
    {"my drive", "Google Drive"},
    {"icloud drive", "iCloud Drive"},
    {"com~apple~clouddocs", "iCloud Drive"},
    {"creative cloud files", "Adobe Creative Cloud"},
    {"nextcloud", "Nextcloud"},
    {"syncthing", "Syncthing"},
}};

}  // namespace

std::optional<std::string> detect_sync_service(const std::filesystem::path& path) {
  for (const auto& component : path) {
    const std::string whole = text::to_lower(component.native());
    const auto dash = whole.find(" - ");
    // "OneDrive - Work" is cut to "onedrive" and matches; without " - " find gives npos and substr
    // keeps the whole name.
    const std::string_view cut = text::trim(std::string_view(whole).substr(0, dash));
    for (const auto& [folder, service] : kSyncFolders)
      if (cut == folder || whole == folder) return std::string(service);
  }
  return std::nullopt;
}

}  // namespace tamrow::cli::support
