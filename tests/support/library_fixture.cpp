/*
 * Prepares what a library or model test needs on disk: the text of an entry file, which the caller
 * writes out itself, and model caches filled from the small fixtures in the source tree. The
 * install functions also set the harness's environment, so they must come before the run that uses
 * the model.
 */
#include "support/library_fixture.hpp"

#include "support/harness.hpp"

#include <fmt/format.h>

namespace tamrow::testing {

// The fields go between TOML quotes as they are, so they must not hold a bare quote or backslash.
// An empty doi leaves out the whole line rather than writing an empty value.
std::string fixture_entry_toml(const FixtureEntry& e) {
  const std::string doi = e.doi.empty() ? std::string() : fmt::format("doi = \"{}\"\n", e.doi);
  return fmt::format(R"(schema_version = 1
key = "{}"
audit_status = "pending_doi"
created_at = "2025-01-31T09:15:02Z"
updated_at = "2025-01-31T09:15:02Z"
audits = []
citekey_algorithm_version = 2

[metadata]
type = "{}"
title = "{}"
authors = ["{}"]
{}
[pdf]
present = false

[provenance]
discovered_by = "manual"
discovered_at = "2025-01-31T09:15:02Z"
source_of_truth = "manual"

[zotero]
sync_enabled = false
item_key = ""

[embeddings]
version = 0
sha256 = ""
model_name = ""
dim = 0
)",
                     e.key, e.type, e.title, e.author, doi);
}

void install_tiny_embedder(Harness& h, const std::filesystem::path& cache) {
  const std::filesystem::path model = cache / "BAAI--bge-small-en-v1.5";
  std::filesystem::create_directories(model);
  // copy_file throws if the target exists, so a cache can take this model only once.
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    std::filesystem::copy_file(std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny" / f,
                               model / f);
  h.set_env("TAMROW_MODEL_CACHE", cache.string());
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
}

// Uses its own directory, so it can share a cache with the embedder; set_env then just stores the
// same two values again.
void install_tiny_reranker(Harness& h, const std::filesystem::path& cache) {
  const std::filesystem::path model = cache / "BAAI--bge-reranker-base";
  std::filesystem::create_directories(model);
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    std::filesystem::copy_file(std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/xlmr-tiny" / f,
                               model / f);
  h.set_env("TAMROW_MODEL_CACHE", cache.string());
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
}

}  // namespace tamrow::testing
