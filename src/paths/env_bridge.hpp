#pragma once
// The start-up bridge between the current TAMROW_* and the earlier
// VORLANE_* environment variables. Both programs run it first thing in
// main, before logging and before any other thread exists (it changes the
// process environment), so every later reader and every child process sees
// both names of a pair holding the same value.

#include <array>
#include <string_view>

namespace tamrow::paths {

// The suffixes of the bridged pairs, in processing order.
inline constexpr std::array<std::string_view, 36> kBridgedEnvSuffixes = {
    "ADMIN_KEY",       "API_KEY",
    "API_URL",         "AUTO_UPDATE",
    "AUTOUPDATE_SECS", "CONFIG",
    "CORPUS_SNAPSHOT", "DETERMINISTIC",
    "E2E_REPO",        "EMBEDDER",
    "EMBED_ON_RENDER", "FAKE_EMBEDDER",
    "FORMAT",          "HEARTBEAT_SECS",
    "INGEST_DB",       "INGEST_KEY_PATH",
    "INGEST_RUN",      "INTEGRATION_MODULE",
    "INTEGRATION_PROJECT_PATH", "KEY_ID",
    "LATEX_ROOT",      "LEAN_SYNC_TIMEOUT_SECS",
    "LEGIBILITY",      "LIBRARY",
    "TESSARAN_PATH",   "ML_WORKER_CRATE",
    "MODEL_CACHE",     "OCR_BACKEND",
    "OCR_WORKER_CRATE", "ROOT",
    "SOCKET",          "UPDATE_URL",
    "UV_BIN",          "ZOTERO_POLL_SECS",
    "EMBED_MODEL",     "NLI_MODEL",
};

inline constexpr std::string_view kLegacyEnvWarning =
    "tamrow: legacy VORLANE_* environment variables are deprecated; please switch to the "
    "TAMROW_* names.";

// For each pair: a non-empty TAMROW_ value is copied to VORLANE_; else a
// non-empty VORLANE_ value is copied to TAMROW_ and noted. When anything was
// taken from a legacy name, the deprecation line goes to standard error, at
// most once per process. A value that is not UTF-8 counts as unset. If the
// system refuses to set a variable, the process stops with a message naming
// the variable (never its value).
void bridge_legacy_env_vars();

}  // namespace tamrow::paths
