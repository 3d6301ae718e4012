#pragma once
// Read-only access to one Lean declaration store: a RocksDB directory in the
// layout of docs/lean-store.md, holding the RDF description of one Lean
// project's declarations. Ingestion happens outside this system; the
// fixture writer (writer.hpp) exists for tests and benchmarks.
//
// A store is only ever opened read-only: nothing is created, written,
// repaired or compacted, and the writer's lock is not taken, so a store that
// another process holds open for writing is read as it stood on disk when
// opened. Each open has its own small, bounded block cache and table-file
// budget, released when the handle goes.
//
// The three questions asked of a store are typed functions, not query text:
// no search text can change what is asked.

#include "base/result.hpp"
#include "compose/lean/terms.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::lean {

// The namespace of the declaration vocabulary (declName, typeSignature,
// sourceLoc, hasSorry). It must be the one the ingestion step writes.
inline constexpr std::string_view kDefaultOntologyIri = "https://tessaran.org/ontology#";

// The store directory inside a project directory.
inline constexpr std::string_view kStoreDirName = "store.oxi";

struct LeanStoreSettings {
  std::string ontology_iri = std::string(kDefaultOntologyIri);
};

enum class StoreErrorKind {
  Open,         // the engine could not open it (missing, damaged, not a database)
  Foreign,      // a database, but not in this layout (no format marker)
  Unsupported,  // this layout at a format version this build does not read
  Read,         // a read failed while answering
  Engine,       // the program's store engine library could not be loaded
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Open;
  std::string detail;
  std::string message() const;
};

// An open, read-only store. Move-only; closing happens on destruction.
class LeanStore {
 public:
  struct Impl;
  explicit LeanStore(Impl* impl);
  ~LeanStore();
  LeanStore(LeanStore&&) noexcept;
  LeanStore& operator=(LeanStore&&) noexcept;

  const Impl& impl() const { return *impl_; }

  // Frees the store where it was opened: the programs load the engine
  // library only when a command reads a store.
  struct ImplDelete {
    void operator()(Impl* impl) const;
  };

 private:
  std::unique_ptr<Impl, ImplDelete> impl_;
};

Result<LeanStore, StoreError> open_lean_store(const std::filesystem::path& store_dir);

// One solution of the declaration search: `name` is always bound, the four
// others are bound or not.
struct DeclSolution {
  Term name;
  std::optional<Term> kind;
  std::optional<Term> stmt;
  std::optional<Term> loc;
  std::optional<Term> sorry;
};

// The declaration search. Every subject with a tes:declName value whose
// string form contains `text` (case-sensitive; the empty text matches all)
// yields one solution per combination of its rdf:type, tes:typeSignature,
// tes:sourceLoc and tes:hasSorry values (an absent predicate leaves its
// variable unbound once). The string form of a literal is its lexical form
// and of an IRI the IRI itself; a blank-node value has none and never
// matches. At most `limit` solutions are given, in index order: by the
// declName value's encoded key (IRIs, then literals by lexical bytes), then
// by subject id, then by each optional value's key in turn.
Result<std::vector<DeclSolution>, StoreError> search_declarations(const LeanStore& store,
                                                                 const LeanStoreSettings& settings,
                                                                 std::string_view text,
                                                                 std::uint64_t limit);

// True when some subject has tes:declName with the string literal `name`
// (a plain or xsd:string literal with exactly that lexical form).
Result<bool, StoreError> declaration_exists(const LeanStore& store,
                                            const LeanStoreSettings& settings,
                                            std::string_view name);

// True when some subject has tes:declName `name` as above and also
// tes:hasSorry with the xsd:boolean literal "true" (RDF term equality:
// "1"^^xsd:boolean and the plain literal "true" are other terms).
Result<bool, StoreError> declaration_has_sorry(const LeanStore& store,
                                               const LeanStoreSettings& settings,
                                               std::string_view name);

// Every triple the store holds, in subject-predicate-object key order; for
// tests and inspection, not for searching.
Result<std::vector<Triple>, StoreError> read_all_triples(const LeanStore& store);

}  // namespace tamrow::compose::lean
