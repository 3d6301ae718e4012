/*
 * Searches the stores of the projects under the Lean root and gathers matching declarations as
 * hits. query_lean_layer answers at once through an already filled future when the layer cannot
 * run, and otherwise starts search_lean_stores on a detached thread. That search lists the
 * projects, opens their stores in turn, maps solutions to hits and finally cuts the list to the
 * limit. locate_lean_store uses the same listing to find a single project's store.
 */
#include "compose/lean/layer.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <thread>

namespace tamrow::compose::lean {

std::string LeanLayerError::message() const {
  switch (kind) {
    case Kind::Unavailable: return fmt::format("layer unavailable: {}", reason);
    case Kind::QueryFailed: return fmt::format("layer query failed: {}", reason);
    case Kind::Other: return reason;
  }
  return reason;
}

namespace {

tl::unexpected<LeanLayerError> layer_error(LeanLayerError::Kind kind, std::string reason) {
  return tl::unexpected(LeanLayerError{kind, std::move(reason)});
}

std::future<LeanLayerResult> ready(LeanLayerResult r) {
  std::promise<LeanLayerResult> p;
  // The value lives in state shared with the future, so it survives the promise, which is
  // destroyed on return.
  p.set_value(std::move(r));
  return p.get_future();
}

}  // namespace

Result<std::vector<LeanProject>, LeanLayerError> list_lean_projects(const std::filesystem::path& root) {
  auto names = fs::list_dir(root);
  if (!names) {
    const int err = names.error().sys_errno();
    // An errno of 0 means the error did not come from a system call, so its own message is used
    // instead.
    return layer_error(LeanLayerError::Kind::Other,
                       fmt::format("read lean root: {}", err != 0 ? std::strerror(err) : names.error().message()));
  }
  std::vector<LeanProject> out;
  for (auto& name : *names) {
    // Built before the name is moved into the project below.
    std::filesystem::path dir_path = root / name;
    if (!fs::is_dir(dir_path) || !text::is_valid_utf8(name)) continue;
    out.push_back(LeanProject{std::move(name), std::move(dir_path)});
  }
  return out;
}

Result<std::optional<std::filesystem::path>, LeanLayerError> locate_lean_store(
    const std::filesystem::path& root, std::string_view project_key) {
  // Without a Lean root no project was ever ingested.
  if (auto st = fs::stat_of(root); !st && (st.error().sys_errno() == ENOENT || st.error().sys_errno() == ENOTDIR))
    return std::optional<std::filesystem::path>{};
  // Other stat failures, such as denied permission, reach this listing instead of counting as "no
  // such project".
  auto projects = list_lean_projects(root);
  if (!projects) return tl::unexpected(projects.error());
  for (const auto& p : *projects) {
    if (p.key != project_key) continue;
    std::filesystem::path store = p.dir / std::string(kStoreDirName);
    if (!fs::path_exists(store)) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::move(store)};
  }
  return std::optional<std::filesystem::path>{};
}

LeanLayerResult search_lean_stores(std::filesystem::path root, std::string query, std::uint64_t limit,
                                   LeanStoreSettings settings) {
  auto projects = list_lean_projects(root);
  if (!projects) return tl::unexpected(projects.error());
  // Only a root with no projects at all is Unavailable; projects without stores or matches give a
  // successful, empty answer.
  if (projects->empty()) return layer_error(LeanLayerError::Kind::Unavailable, "no lean projects ingested");

  std::vector<LeanHit> hits;
  for (const auto& project : *projects) {
    std::filesystem::path store_dir = project.dir / std::string(kStoreDirName);
    if (!fs::path_exists(store_dir)) continue;
    // A store that cannot be opened or read, or is not in this layout,
    // contributes nothing; the others still answer. The handle is closed at
    // the end of this block, before the next project's store opens.
    auto store = open_lean_store(store_dir);
    // Without the engine no store opens: that is this program's fault, and
    // an answer with no Lean hits would hide it.
    if (!store && store.error().kind == StoreErrorKind::Engine)
      return layer_error(LeanLayerError::Kind::Unavailable, store.error().message());
    if (!store) continue;
    auto solutions = search_declarations(*store, settings, query, limit);
    if (!solutions) continue;
    for (const auto& s : *solutions) {
      if (auto hit = map_solution(s, project.key)) hits.push_back(std::move(*hit));
    }
  }
  // The limit goes to each store separately, so the total can exceed it. With a limit of 5, two
  // projects giving 4 hits each collect 8, and the cut keeps 4 from the first and 1 from the
  // second.
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::future<LeanLayerResult> query_lean_layer(const LeanLayer& layer, std::string_view query,
                                              std::uint64_t limit) {
  if (layer.transport == TessaranTransport::Subprocess)
    return ready(layer_error(LeanLayerError::Kind::Unavailable,
                             "TessaranTransport::Subprocess is reserved for v1.5"));
  if (!fs::path_exists(layer.root))
    return ready(layer_error(LeanLayerError::Kind::Unavailable,
                             fmt::format("no lean root at {}", layer.root.string())));

  // The task owns copies of the root, query and settings, because the detached thread may outlive
  // the caller's layer and the text behind the query view. A packaged_task's future, unlike one
  // from std::async, does not block when destroyed.
  std::packaged_task<LeanLayerResult()> task(
      [root = layer.root, q = std::string(query), limit, settings = layer.settings]() -> LeanLayerResult {
        try {
          // An exception left to escape would be stored and rethrown from the future's get();
          // caught here, it becomes an ordinary error value.
          return search_lean_stores(root, q, limit, settings);
        } catch (const std::exception& e) {
          return layer_error(LeanLayerError::Kind::QueryFailed, fmt::format("join: {}", e.what()));
        }
      });
  // Must be taken before the task is moved into the thread.
  auto future = task.get_future();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception& e) {
    // Reached when the thread cannot be started; a ready error replaces the future whose task will
    // never run.
    return ready(layer_error(LeanLayerError::Kind::QueryFailed, fmt::format("join: {}", e.what())));
  }
  return future;
}

}  // namespace tamrow::compose::lean
