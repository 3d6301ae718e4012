#pragma once
// A JSON Schema validator for the kind schemas of the workspace graph. It
// understands drafts 4, 6, 7, 2019-09 and 2020-12, picked by the document's
// "$schema" member (Draft 7 when that names nothing it knows), and reports
// every violation as a text. References are resolved only inside the schema
// document itself: nothing is ever fetched from the network or the disk.

#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tamrow::hypergraph {

enum class SchemaDraft { Draft4, Draft6, Draft7, Draft201909, Draft202012 };

// The draft a schema document asks for: its "$schema" text, with trailing
// '#' characters removed, compared exactly with the known meta-schema ids.
SchemaDraft detect_schema_draft(const nlohmann::json& document);

class CompiledSchema {
 public:
  CompiledSchema(CompiledSchema&&) noexcept;
  CompiledSchema& operator=(CompiledSchema&&) noexcept;
  ~CompiledSchema();

  SchemaDraft draft() const;

  // Every violation of `instance`, in the order the validator meets them:
  // the keywords of a schema object in ascending key order, depth first.
  std::vector<std::string> validate(const nlohmann::json& instance) const;
  bool is_valid(const nlohmann::json& instance) const;

  struct Impl;

 private:
  friend Result<CompiledSchema, std::string> compile_json_schema(const nlohmann::json&);
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compiles a schema document: resolves every reference, compiles every
// regular expression and checks the shape of the keywords it knows. The
// error is the text of the first problem found.
Result<CompiledSchema, std::string> compile_json_schema(const nlohmann::json& document);

}  // namespace tamrow::hypergraph
