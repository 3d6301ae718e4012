/*
 * Prepares a project's build context, runs a SCIP indexer over it and turns the index it writes
 * into a code graph, once for Python and once for C++. Each language run detects the project kind,
 * checks that its indexer exists, runs the build tools, clears the old index, runs the indexer and
 * reads the result. The entry point holds a per-root mutex across both runs, collects failures by
 * language and merges what succeeded. The language runs take no lock themselves, so a direct
 * caller must keep runs over one root apart.
 */
#include "code-index/deep.hpp"

#include "base/json_value.hpp"
#include "scip/occurrences.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace tamrow::code_index {
namespace {

bool is_file(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pyproject_names_pixi(const fs::Path& root) {
  // A plain substring search, not a TOML parse; a file that cannot be read counts as not naming
  // pixi.
  auto text = fs::read_file(root / "pyproject.toml", std::size_t{16} << 20);
  return text && text->find("[tool.pixi]") != std::string::npos;
}

// Two deep runs over one root would run the same builds in the same
// directory and write the same files; the second waits for the first.
std::shared_ptr<std::mutex> root_lock(const fs::Path& root) {
  // This mutex protects only the map and is released on return, so a long run over one root does
  // not hold up a lookup for another.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  // Canonical form lets two spellings of one directory, for example through a symbolic link, share
  // a mutex. If it cannot be computed, the path as given is the key.
  auto key = std::filesystem::weakly_canonical(root, ec);
  std::lock_guard lock(guard);
  auto& slot = locks[(ec ? root : key).string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// An index left by an earlier run must not be read when this run's
// indexer writes none.
Status remove_stale_index(const fs::Path& path) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a first run passes.
  std::filesystem::remove(path, ec);
  if (ec) return tl::unexpected(Error::from_errno(ec.value(), fmt::format("removing the earlier index {}", fs::display(path))));
  return {};
}

Res<CodeGraph> read_index_graph(const fs::Path& path, const DeepOptions& options) {
  auto occurrences = scip::read_scip_index(path, options.max_index_bytes);
  if (!occurrences) return tl::unexpected(std::move(occurrences.error()));
  return scip_index_to_nodes(*occurrences);
}

}  // namespace

IndexerTool scip_python_command(const DeepOptions& options) {
  // A fixed version keeps symbol strings the same from run to run (and
  // scip-python stops when it cannot take one from git).
  std::vector<std::string> index_args = {"index",          "--project-name", "tamrow", "--project-version",
                                         "0",              "--output",       "index.python.scip"};
  if (!options.scip_python_program.empty()) return {options.scip_python_program, std::move(index_args)};
  // These leading arguments belong to npx; the indexer's own follow the package name.
  IndexerTool tool{"npx", {"--no", std::string(kScipPythonPackage)}};
  tool.args.insert(tool.args.end(), index_args.begin(), index_args.end());
  return tool;
}

std::optional<PythonProject> python_project_kind(const fs::Path& root) {
  // Pixi must be tested first: its project may also have a pyproject.toml, which the next test
  // would take for uv.
  if (pyproject_names_pixi(root) || is_file(root / "pixi.toml")) return PythonProject::Pixi;
  if (is_file(root / "pyproject.toml")) return PythonProject::Uv;
  if (is_file(root / "requirements.txt")) return PythonProject::Requirements;
  return std::nullopt;
}

std::optional<CppProject> cpp_project_kind(const fs::Path& root) {
  if (is_file(root / "CMakeLists.txt")) return CppProject::CMake;
  if (is_file(root / "Makefile") || is_file(root / "makefile")) return CppProject::Make;
  return std::nullopt;
}

std::vector<IndexerTool> python_build_tools(PythonProject kind, const fs::Path& root) {
  switch (kind) {
    case PythonProject::Pixi:
      return {{"pixi", {"install"}}};
    case PythonProject::Uv:
      if (is_file(root / "uv.lock")) return {{"uv", {"sync", "--locked"}}};
      return {{"uv", {"sync"}}};
    case PythonProject::Requirements:
      return {{"uv", {"venv"}}, {"uv", {"pip", "install", "-r", "requirements.txt"}}};
  }
  return {};
}

IndexerTool cpp_build_tool(CppProject kind) {
  if (kind == CppProject::CMake) return {"cmake", {"-S", ".", "-B", "build", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"}};
  return {"bear", {"--", "make"}};
}

fs::Path compile_db_path(CppProject kind, const fs::Path& root) {
  // Make runs in the root under bear, which leaves its database in the working directory; the
  // CMake command names build as its output directory.
  return kind == CppProject::CMake ? root / "build" / "compile_commands.json" : root / "compile_commands.json";
}

std::vector<json::json> filter_compile_db_by_scope(const json::json& entries, const std::vector<std::string>& scope) {
  std::vector<std::string> trimmed;
  for (const auto& entry : scope) {
    const auto first = entry.find_first_not_of('/');
    // "/src/core/" has its first other character at 1 and its last at 8, giving substr(1, 8),
    // "src/core". An entry of slashes alone becomes empty, and then matches any path that starts
    // with "/".
    trimmed.push_back(first == std::string::npos ? std::string() : entry.substr(first, entry.find_last_not_of('/') - first + 1));
  }
  std::vector<json::json> kept;
  if (!entries.is_array() || trimmed.empty()) return kept;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto file = e.find("file");
    if (file == e.end() || !file->is_string()) continue;
    std::string path = file->get<std::string>();
    for (auto& c : path)
      if (c == '\\') c = '/';
    for (const auto& s : trimmed) {
      // The added slashes make whole components match: "src/core" accepts "/w/src/core/a.cpp" but
      // not "/w/src/core2/a.cpp". The second test is for relative paths, which have no slash in
      // front.
      if (path.find("/" + s + "/") != std::string::npos || path.starts_with(s + "/")) {
        kept.push_back(e);
        // Stops at the first match, so an entry covered by two scope entries is kept once.
        break;
      }
    }
  }
  return kept;
}

Res<fs::Path> write_scoped_compile_db(const fs::Path& db, const std::vector<std::string>& scope, std::size_t max_bytes) {
  auto text = fs::read_file(db, max_bytes);
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading compile DB at {}", fs::display(db))));
  auto value = json::parse_sorted(*text);
  if (!value) return tl::unexpected(json::to_error(value.error()).context("parsing compile DB"));
  if (!value->is_array()) return fail("compile DB is not a JSON array");
  json::json kept = json::json::array();
  for (auto& e : filter_compile_db_by_scope(*value, scope)) kept.push_back(std::move(e));
  std::string out;
  // A failed dump throws; it is turned into an Error here to match the other failures of this
  // function.
  try {
    out = kept.dump();
  } catch (const json::json::exception& e) {
    return tl::unexpected(Error(e.what()).context("serializing filtered compile DB"));
  }
  // A separate name leaves the build's own database untouched. When nothing is in scope the file
  // holds an empty array.
  const fs::Path scoped = db.parent_path() / "compile_commands.scoped.json";
  if (auto st = fs::write_file_atomic(scoped, out); !st)
    return tl::unexpected(std::move(st.error()).context(fmt::format("writing scoped compile DB at {}", fs::display(scoped))));
  return scoped;
}

Res<std::optional<CodeGraph>> run_python_deep_tier(const fs::Path& root, const DeepOptions& options) {
  const auto kind = python_project_kind(root);
  // Success with an empty optional means there is no such project here; the caller records neither
  // a graph nor a failure.
  if (!kind) return std::optional<CodeGraph>{};
  const IndexerTool indexer = scip_python_command(options);
  // Checked before the build tools run, so a missing indexer is reported without first spending
  // time on a build.
  if (!find_on_path(indexer.program))
    return failf("`{}` (for scip-python) is not installed; install Node.js to enable the Python deep tier",
                 indexer.program);
  for (const auto& tool : python_build_tools(*kind, root))
    if (auto st = spawn_indexer_tool(tool, root, options.build); !st) return tl::unexpected(std::move(st.error()));
  // Must stay the same name as the --output argument in scip_python_command, which the indexer
  // resolves against the root.
  const fs::Path index = root / "index.python.scip";
  if (auto st = remove_stale_index(index); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = spawn_indexer_tool(indexer, root, options.indexer); !st) return tl::unexpected(std::move(st.error()));
  auto graph = read_index_graph(index, options);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  return std::optional<CodeGraph>(std::move(*graph));
}

Res<std::optional<CodeGraph>> run_cpp_deep_tier(const fs::Path& root, const std::vector<std::string>& scope,
                                                const DeepOptions& options) {
  const auto kind = cpp_project_kind(root);
  if (!kind) return std::optional<CodeGraph>{};
  if (!find_on_path("scip-clang"))
    return failf("`scip-clang` is not installed; download it from {} to enable the C++ deep tier", kScipClangReleases);
  if (auto st = spawn_indexer_tool(cpp_build_tool(*kind), root, options.build); !st)
    return tl::unexpected(std::move(st.error()));
  fs::Path db = compile_db_path(*kind, root);
  // A build tool can exit with zero without having written the database.
  if (!is_file(db))
    return failf("expected compile DB at {} after build-context wiring, but it is missing", fs::display(db));
  if (!scope.empty()) {
    auto scoped = write_scoped_compile_db(db, scope, options.max_compile_db_bytes);
    if (!scoped) return tl::unexpected(std::move(scoped.error()));
    // From here on the indexer sees only the scoped copy.
    db = std::move(*scoped);
  }
  const fs::Path index = root / "index.cpp.scip";
  if (auto st = remove_stale_index(index); !st) return tl::unexpected(std::move(st.error()));
  // The output path is relative and lands in the root because the tool runs there; it must match
  // the index path above.
  const IndexerTool indexer{"scip-clang", {"--compdb-path", db.string(), "--index-output-path", "index.cpp.scip"}};
  if (auto st = spawn_indexer_tool(indexer, root, options.indexer); !st) return tl::unexpected(std::move(st.error()));
  auto graph = read_index_graph(index, options);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  return std::optional<CodeGraph>(std::move(*graph));
}

DeepRun index_deep_tier(const fs::Path& given_root, const std::vector<std::string>& scope, const DeepOptions& options) {
  // The programs run in the root and are handed paths below it: one
  // absolute form keeps both pointing at the same place.
  std::error_code ec;
  const fs::Path root = std::filesystem::absolute(given_root, ec);
  DeepRun run;
  if (ec) {
    run.failures.push_back({"python", fmt::format("root {}: {}", fs::display(given_root), ec.message())});
    return run;
  }
  // Declared before the guard so that it is destroyed after it: the mutex outlives its unlocking.
  auto lock = root_lock(root);
  std::lock_guard held(*lock);

  std::optional<CodeGraph> python;
  // The Python run takes no scope and would index the whole project, so a scoped request skips it.
  if (scope.empty()) {
    auto got = run_python_deep_tier(root, options);
    if (got) python = std::move(*got);
    else run.failures.push_back({"python", got.error().message()});
  }
  std::optional<CodeGraph> cpp;
  if (auto got = run_cpp_deep_tier(root, scope, options)) cpp = std::move(*got);
  else run.failures.push_back({"cpp", got.error().message()});

  // Argument order matters: the second graph wins for any file in which both define symbols.
  if (python && cpp) run.graph = merge_code_tiers(std::move(*python), std::move(*cpp));
  else if (python) run.graph = std::move(python);
  else if (cpp) run.graph = std::move(cpp);
  return run;
}

}  // namespace tamrow::code_index
