/*
 * Checks which sync service, if any, a library path lies under. Path components are compared
 * whole, and the first match from the root wins, so Nextcloud/Dropbox gives Nextcloud.
 */
#include "cli/support/sync_service.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::support {
namespace {

TEST(DetectSyncService, NamesTheFolderNearestTheRoot) {
  struct Case {
    std::string path;
    std::optional<std::string> service;
  };
  // Case is ignored, and a " - " suffix and outer blanks are dropped: "  dropbox   - team" gives
  // Dropbox. "onedrive-backup" has no spaced dash and matches nothing.
  const std::vector<Case> cases = {
      {"/home/u/OneDrive - Acme Corp/library", "OneDrive"},
      {"/home/u/ONEDRIVE/library", "OneDrive"},
      {"/home/u/Dropbox (Personal)/library", std::nullopt},
      {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/lib", "iCloud Drive"},
      {"/Volumes/GoogleDrive/My Drive/lib", "Google Drive"},
      {"/home/u/My Drive/lib", "Google Drive"},
      {"/home/u/Nextcloud/Dropbox/lib", "Nextcloud"},
      {"/home/u/onedrive-backup/lib", std::nullopt},
      {"/home/u/  dropbox   - team/lib", "Dropbox"},
      {"/home/u/Creative Cloud Files/lib", "Adobe Creative Cloud"},
      {"relative/Syncthing", "Syncthing"},
      {"/home/u/.tamrow/library", std::nullopt},
      {"/home/u/\xffsync/library", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_sync_service(c.path), c.service) << c.path;
}

}  // namespace
}  // namespace tamrow::cli::support
