#pragma once
// The model cache: where the in-process models keep their files, and the
// fetch of a missing file from the model hub.
//
// Cache root: TAMROW_MODEL_CACHE, else VORLANE_MODEL_CACHE (each only when
// set and not empty), else <user cache>/tamrow/models with <user cache> =
// XDG_CACHE_HOME when absolute, else ~/.cache. A model's directory is the
// root joined with its identifier, "/" and ":" written as "--".
//
// A present file is used as it is, without a request. A missing one is
// streamed from "<hub>/<model>/resolve/main/<file>" into a temporary beside
// it and renamed into place only once complete: its length must match what
// the server announced, and its SHA-256 digest the one the hub gives for
// large files. A failed download leaves no model file behind, nor a folder
// it made for the file that is still empty.

#include "ml/worker_error.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::ml {

using Path = std::filesystem::path;

inline constexpr const char* kModelHubEnv = "TAMROW_MODEL_HUB";
inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co";

struct HubSettings {
  std::string base_url{kDefaultModelHub};
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that moves no byte for this long is abandoned.
  std::chrono::milliseconds stall_timeout{60000};
  // The whole transfer; zero means no limit beyond the stall limit, since
  // model files run to gigabytes.
  std::chrono::milliseconds total_timeout{0};
};

// The settings with the hub address from TAMROW_MODEL_HUB when set and not
// empty (trailing "/" dropped).
HubSettings hub_settings_from_env();

std::string model_dir_name(std::string_view model_id);
MlResult<Path> model_cache_root();
MlResult<Path> model_dir(std::string_view model_id);

// "config.json" -> "config.json.tmp"; "vocab" -> "vocab.tmp".
Path fetch_tmp_path(const Path& target);
// "tokenizer.json" -> "tokenizer.part"; "onnx/m.onnx" -> "onnx/m.part".
Path download_tmp_path(const Path& target);

// Both return the path of the model file in `dir`. fetch_model_file creates
// `dir` first and downloads through "<file>.tmp"; download_model_files
// creates only the file's parent directory and downloads through the
// ".part" name. Network and status failures are Protocol errors ("hf
// download {url}: {cause}", "hf {url} returned {status}", "download chunk:
// {cause}"), file-system failures Io errors.
// What a caller without the model is told: "model <id> is not in the model
// cache at <dir>: fetch it where the hub is reachable, or put its files
// (<file> among them) there by hand (TAMROW_MODEL_CACHE moves the cache)".
std::string missing_model_text(std::string_view model_id, const Path& dir, std::string_view file);

// The whole text of a model file; a failure is the Io error.
MlResult<std::string> read_model_text(const Path& path);

MlResult<Path> fetch_model_file(std::string_view model_id, std::string_view file, const Path& dir,
                                const HubSettings& hub);
MlResult<Path> download_model_files(std::string_view model_id, std::string_view file, const Path& dir,
                                    const HubSettings& hub);

}  // namespace tamrow::ml
