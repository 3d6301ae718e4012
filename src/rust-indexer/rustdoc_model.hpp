#pragma once
// The rustdoc JSON crate model (format version 60), reduced to the members
// the walker and the renderer read. Everything else in a document is
// skipped unread by the reader (parse.hpp); so are items whose `inner` kind
// this model does not know.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tamrow::rust_indexer::rustdoc {

using Id = std::uint32_t;

inline constexpr std::uint32_t RUSTDOC_FORMAT_VERSION = 60;

struct Span {
  std::string filename;
  std::array<std::uint64_t, 2> begin{};  // line, column
  std::array<std::uint64_t, 2> end{};
};

enum class Visibility { Public, Default, Crate, Restricted };

struct Path {
  std::string path;  // "fmt::Display"; generic arguments are not kept
};

struct Type {
  enum class Form {
    ResolvedPath,    // text: the path
    DynTrait,
    Generic,         // text: the parameter name
    Primitive,       // text: the primitive name
    FunctionPointer,
    Tuple,           // inner: the elements
    Slice,           // inner[0]: the element
    Array,           // inner[0]: the element; text: the length
    Pat,
    ImplTrait,       // first_trait_bound: the path of the first bound when it is a trait bound
    Infer,
    RawPointer,      // inner[0]: the pointee; is_mutable
    BorrowedRef,     // inner[0]: the referent; lifetime; is_mutable
    QualifiedPath,
  };
  Form form = Form::Infer;
  std::string text;
  std::optional<std::string> lifetime;
  std::optional<std::string> first_trait_bound;
  bool is_mutable = false;
  std::vector<Type> inner;
};

struct Abi {
  enum class Kind { Rust, C, Cdecl, Stdcall, Fastcall, Aapcs, Win64, SysV64, System, Other };
  Kind kind = Kind::Rust;
  bool unwind = false;
  std::string other;  // the text of Other
};

struct FunctionHeader {
  bool is_const = false;
  bool is_unsafe = false;
  bool is_async = false;
  Abi abi;
};

struct Function {
  std::vector<std::pair<std::string, Type>> inputs;
  std::optional<Type> output;
  FunctionHeader header;
};

struct Attribute {
  enum class Kind {
    NonExhaustive, MustUse, MacroExport, ExportName, LinkSection, AutomaticallyDerived,
    Repr, NoMangle, TargetFeature, Other,
  };
  enum class ReprKind { Rust, C, Transparent, Simd };
  Kind kind = Kind::Other;
  std::optional<std::string> text;  // must_use reason; export_name; link_section; other
  ReprKind repr_kind = ReprKind::Rust;
  std::optional<std::string> repr_int;
  std::vector<std::string> enable;  // target_feature
};

// The `inner` kind of an item. Unknown kinds are not kept: their items are
// left out of the document.
enum class ItemKind {
  Module, ExternCrate, Use, Union, Struct, StructField, Enum, Variant, Function, Trait,
  TraitAlias, Impl, TypeAlias, Constant, Static, ExternType, Macro, ProcMacro, Primitive,
  AssocConst, AssocType,
};

struct Impl {
  std::optional<Path> trait;
  Type for_type;
  std::vector<Id> items;
};

struct Item {
  Id id = 0;
  std::uint32_t crate_id = 0;
  std::optional<std::string> name;
  std::optional<Span> span;
  Visibility visibility = Visibility::Default;
  std::optional<std::string> docs;
  std::vector<Attribute> attrs;
  bool deprecated = false;
  ItemKind kind = ItemKind::Module;
  // Payloads of the kinds whose members are read.
  std::vector<Id> items;              // module and trait
  std::optional<Function> function;   // function
  std::optional<Impl> impl;           // impl
};

struct ItemSummary {
  std::vector<std::string> path;
};

struct Crate {
  std::vector<Item> index;                         // in document order
  std::unordered_map<Id, std::size_t> index_pos;   // id -> position in `index`
  std::unordered_map<Id, ItemSummary> paths;

  const Item* find(Id id) const {
    auto it = index_pos.find(id);
    return it == index_pos.end() ? nullptr : &index[it->second];
  }
};

}  // namespace tamrow::rust_indexer::rustdoc
