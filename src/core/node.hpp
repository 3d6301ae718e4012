#pragma once
// The typed vocabulary of the workspace graph: the payload of each node
// kind, the CoreNode that carries one into the graph, and the JSON form a
// payload's content_hash is computed over. Every kind lives in the "tamrow"
// namespace at schema version 0.1.

#include "base/time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::core {

using OptText = std::optional<std::string>;

enum class BindingStatus : std::uint8_t { Live = 0, Pending = 1, Stale = 2, Broken = 3 };
std::string_view to_string(BindingStatus status);

// Each payload names its kind and visits its attributes in declaration
// order, which is the order of its JSON form.
#define TAMROW_PAYLOAD(local) static constexpr std::string_view kLocalName = local

struct WorkspacePayload {
  TAMROW_PAYLOAD("workspace");
  std::string name;
  template <class F> void for_each_attr(F&& f) const { f("name", name); }
};
struct DocumentPayload {
  TAMROW_PAYLOAD("document");
  std::string path, format;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("format", format); }
};
struct SectionPayload {
  TAMROW_PAYLOAD("section");
  std::string number, title, parent_document;
  template <class F> void for_each_attr(F&& f) const {
    f("number", number); f("title", title); f("parent_document", parent_document);
  }
};
struct ClaimPayload {
  TAMROW_PAYLOAD("claim");
  std::string claim_id, text, parent_section;
  template <class F> void for_each_attr(F&& f) const {
    f("claim_id", claim_id); f("text", text); f("parent_section", parent_section);
  }
};
struct CitationPayload {
  TAMROW_PAYLOAD("citation");
  std::string key;
  nlohmann::json csl = nlohmann::json::object();
  template <class F> void for_each_attr(F&& f) const { f("key", key); f("csl", csl); }
};
struct PdfPayload {
  TAMROW_PAYLOAD("pdf");
  std::string path, sha256;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("sha256", sha256); }
};
struct SummaryPayload {
  TAMROW_PAYLOAD("summary");
  std::string path;
  std::uint32_t token_count = 0;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("token_count", token_count); }
};
struct TheoremPayload {
  TAMROW_PAYLOAD("theorem");
  std::string theorem_id, statement, parent_section;
  template <class F> void for_each_attr(F&& f) const {
    f("theorem_id", theorem_id); f("statement", statement); f("parent_section", parent_section);
  }
};
struct ProofPayload {
  TAMROW_PAYLOAD("proof");
  std::string theorem, verifier;
  template <class F> void for_each_attr(F&& f) const { f("theorem", theorem); f("verifier", verifier); }
};
struct LeanModulePayload {
  TAMROW_PAYLOAD("lean_module");
  std::string path, toolchain;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("toolchain", toolchain); }
};
struct Z3QueryPayload {
  TAMROW_PAYLOAD("z3_query");
  std::string path, expected;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("expected", expected); }
};
struct SymPyIdentityPayload {
  TAMROW_PAYLOAD("sym_py_identity");
  std::string path;
  OptText entry;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("entry", entry); }
};
struct NumericalScriptPayload {
  TAMROW_PAYLOAD("numerical_script");
  std::string numverify_id, path, runner;
  OptText assertion_hash;
  template <class F> void for_each_attr(F&& f) const {
    f("numverify_id", numverify_id); f("path", path); f("runner", runner); f("assertion_hash", assertion_hash);
  }
};
struct DatasetPayload {
  TAMROW_PAYLOAD("dataset");
  std::string path, sha256;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("sha256", sha256); }
};
struct FigurePayload {
  TAMROW_PAYLOAD("figure");
  std::string path;
  OptText produced_by;
  bool handdrawn = false;
  template <class F> void for_each_attr(F&& f) const {
    f("path", path); f("produced_by", produced_by); f("handdrawn", handdrawn);
  }
};
struct RustCratePayload {
  TAMROW_PAYLOAD("rust_crate");
  std::string path, crate_name;
  template <class F> void for_each_attr(F&& f) const { f("path", path); f("crate_name", crate_name); }
};
struct FormalizationBindingPayload {
  TAMROW_PAYLOAD("formalization_binding");
  std::string binding_id, theorem, lean_decl, lean_module, latex_statement_hash, lean_type_hash;
  BindingStatus status = BindingStatus::Pending;
  template <class F> void for_each_attr(F&& f) const {
    f("binding_id", binding_id); f("theorem", theorem); f("lean_decl", lean_decl); f("lean_module", lean_module);
    f("latex_statement_hash", latex_statement_hash); f("lean_type_hash", lean_type_hash); f("status", status);
  }
};

#undef TAMROW_PAYLOAD

using NodePayload =
    std::variant<WorkspacePayload, DocumentPayload, SectionPayload, ClaimPayload, CitationPayload, PdfPayload,
                 SummaryPayload, TheoremPayload, ProofPayload, LeanModulePayload, Z3QueryPayload,
                 SymPyIdentityPayload, NumericalScriptPayload, DatasetPayload, FigurePayload, RustCratePayload,
                 FormalizationBindingPayload>;

// The payload's local name ("claim"); the stored kind is "tamrow.<name>".
std::string_view payload_kind(const NodePayload& payload);

// The compact JSON form: "kind" first, then the attributes in declaration
// order; absent optional texts as null.
std::string write_node_payload_json(const NodePayload& payload);

// The attributes as a JSON object (no "kind" member).
nlohmann::json payload_attrs(const NodePayload& payload);

struct CoreNode {
  std::string id;
  std::string workspace_id;
  std::string created_by;
  std::string content_hash;  // BLAKE3 of write_node_payload_json
  std::vector<std::string> tags;
  NodePayload payload;
  std::int64_t created_at = 0;
};

// Seconds since the epoch; 0 when the clock stands before it.
std::int64_t now_unix_time(const time::Clock& clock = time::system_clock());

CoreNode new_core_node(std::string workspace_id, std::string created_by, NodePayload payload,
                       std::vector<std::string> tags, const time::Clock& clock = time::system_clock());

}  // namespace tamrow::core
