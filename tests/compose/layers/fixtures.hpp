#pragma once
// Fixtures of the compose tests: an embedder that answers fixed vectors, a
// code store with hand-made symbols, a workspace retrieval index.

#include "base/result.hpp"
#include "ml/model.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::compose::fixture {

// Answers each text with its vector from the table (a unit vector along
// axis 0 when the text is not listed), or fails with `failure` when set.
class FixedEmbedder final : public ml::Embedder {
 public:
  std::map<std::string, std::vector<float>> vectors;
  std::optional<std::string> failure;
  bool answer_nothing = false;

  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override;
  std::size_t dim() const override { return 384; }
  std::string_view model_name() const override { return "fixed-test-model"; }
};

// A 384-value vector with `head` in its first places and zeros after.
std::vector<float> vec(std::vector<float> head);

struct Symbol {
  std::string kind;  // "tamrow.code.fn"
  std::string name;
  std::string file;
  long line = 0;
};
// Writes the code store of `workspace` under `data_root` with these symbols.
void make_code_store(const std::filesystem::path& data_root, const std::filesystem::path& workspace,
                     const std::vector<Symbol>& symbols);

struct WorkspaceDoc {
  std::string node_id;
  std::string kind;
  std::string text;
  std::optional<std::vector<float>> vector;
};
// `<project>/.tamrow/workspace.json` with this id, and under
// `<data_root>/workspaces/` the full-text index, the substrate file and the
// dense store of these documents.
void make_workspace(const std::filesystem::path& project, const std::filesystem::path& data_root,
                    const std::string& id, const std::vector<WorkspaceDoc>& docs);

}  // namespace tamrow::compose::fixture
