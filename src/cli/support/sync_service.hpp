#pragma once
// Which file-synchronisation service, if any, mirrors the folder a path lies
// in. A library inside such a folder can have its index and the index's
// journal synchronised separately, and `doctor` warns about that. Only the
// path text is examined; nothing on disk is read.

#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cli::support {

// The service of the first path component (from the root down) whose name,
// in lower case and either whole or cut before its first " - " (a OneDrive
// folder followed by an organisation name), is one of the known sync
// folders: "OneDrive", "Dropbox", "Google Drive", "iCloud Drive", "Adobe
// Creative Cloud", "Nextcloud", "Syncthing"; none otherwise.
std::optional<std::string> detect_sync_service(const std::filesystem::path& path);

}  // namespace tamrow::cli::support
