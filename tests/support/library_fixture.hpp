#pragma once
// What black-box runs of the retrieval and citation commands set up again and
// again: a library entry file with only the fields those runs read, and the
// tiny real-format embedding model in a model cache the program is pointed at.

#include <filesystem>
#include <string>

namespace tamrow::testing {

class Harness;

struct FixtureEntry {
  std::string key;
  std::string title;
  std::string type = "misc";
  std::string author = "Doe, Jane";
  std::string doi;  // empty: the entry has no DOI
};

// The text of `entries/<key>.toml` for a manually filed entry without a PDF.
std::string fixture_entry_toml(const FixtureEntry& entry);

// Copies the tiny BERT model into `<cache>/BAAI--bge-small-en-v1.5` and points
// the harness's program at that cache, with a model hub that leads nowhere,
// so nothing is downloaded.
void install_tiny_embedder(Harness& h, const std::filesystem::path& cache);
// The reranker's place in the model cache filled with the tiny XLM-R
// sequence classifier of the ML tests; the same settings as above.
void install_tiny_reranker(Harness& h, const std::filesystem::path& cache);

}  // namespace tamrow::testing
