#pragma once
// The deep tier: external SCIP indexers over a Python and a C++ project.
// A run prepares the project's own build context (a Python environment
// with pixi or uv; a compilation database from CMake or from Make recorded
// by bear), runs the indexer in the project root and reads the index it
// leaves there. Both runs execute the project's build code, so the daemon
// starts them only when a request asks for the deep tier; every program
// runs under the limits of ToolLimits, two runs over one root wait for
// each other, and nothing is downloaded: the Python indexer is a pinned
// copy already installed (or a program named in the settings).

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "code-index/graph.hpp"
#include "code-index/indexer.hpp"
#include "scip/index.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_index {

// The Python indexer's pinned package, run by `npx --no` so that a copy
// that is not installed fails instead of being fetched.
inline constexpr std::string_view kScipPythonPackage = "@sourcegraph/scip-python@0.6.6";
inline constexpr std::string_view kScipClangReleases = "https://github.com/sourcegraph/scip-clang/releases";

struct DeepOptions {
  // Build-context tools (pixi, uv, cmake, bear) and indexers.
  ToolLimits build{};
  ToolLimits indexer{};
  // The Python indexer program; empty: `npx --no` with the pinned package.
  std::string scip_python_program;
  std::size_t max_index_bytes = scip::kDefaultMaxIndexBytes;
  // The compilation database read when a scope cuts it down.
  std::size_t max_compile_db_bytes = std::size_t{256} << 20;
};

// `npx --no @sourcegraph/scip-python@0.6.6 index --project-name tamrow
// --project-version 0 --output index.python.scip`, or the configured
// program with the arguments from `index` on.
IndexerTool scip_python_command(const DeepOptions& options);

enum class PythonProject { Pixi, Uv, Requirements };
enum class CppProject { CMake, Make };

// What `root` holds, first match winning: pixi (a pyproject.toml naming
// [tool.pixi], or pixi.toml), uv (pyproject.toml), requirements
// (requirements.txt); CMake (CMakeLists.txt), Make (Makefile, makefile).
// Markers are regular files, links followed.
std::optional<PythonProject> python_project_kind(const fs::Path& root);
std::optional<CppProject> cpp_project_kind(const fs::Path& root);

// The tools that prepare each kind, in order; `uv sync` is `uv sync
// --locked` when the root has a uv.lock, so the lock file is never
// rewritten behind the user's back.
std::vector<IndexerTool> python_build_tools(PythonProject kind, const fs::Path& root);
IndexerTool cpp_build_tool(CppProject kind);
// build/compile_commands.json (CMake) or compile_commands.json (Make).
fs::Path compile_db_path(CppProject kind, const fs::Path& root);

// The entries of a compilation database that lie in the scope: objects
// whose string "file", with "\" read as "/", contains "/S/" or starts with
// "S/" for a scope entry S with its outer slashes removed. An empty scope
// keeps nothing.
std::vector<json::json> filter_compile_db_by_scope(const json::json& entries, const std::vector<std::string>& scope);

// Reads the database at `db`, keeps the entries in scope and writes them
// as one compact JSON array (members in key order) to
// compile_commands.scoped.json beside it, through the atomic writer.
// Returns the scoped file's path.
Res<fs::Path> write_scoped_compile_db(const fs::Path& db, const std::vector<std::string>& scope,
                                      std::size_t max_bytes);

// One language's run: nothing when `root` is no project of that language.
Res<std::optional<CodeGraph>> run_python_deep_tier(const fs::Path& root, const DeepOptions& options);
Res<std::optional<CodeGraph>> run_cpp_deep_tier(const fs::Path& root, const std::vector<std::string>& scope,
                                                const DeepOptions& options);

struct DeepFailure {
  std::string lang;  // "python", "cpp"
  std::string message;
};

struct DeepRun {
  // The C++ graph laid over the Python one; none when neither produced one.
  std::optional<CodeGraph> graph;
  // Each language that failed, with why; the caller logs them.
  std::vector<DeepFailure> failures;
};

// Python (only when `scope` is empty), then C++ whatever happened to
// Python. A failing language adds nothing and is named in `failures`.
DeepRun index_deep_tier(const fs::Path& root, const std::vector<std::string>& scope, const DeepOptions& options);

}  // namespace tamrow::code_index
