/*
 * Turns one source text into symbols and references by running a tree-sitter tags query over its
 * syntax tree. Each language's query is compiled once, and its capture names are decoded into
 * roles, so matching a file needs only capture ids. `tag` parses, collects the matches into a map
 * that keeps one tag per name range, then reads that map twice: first for definitions, then for
 * references, which need the finished table of defined names. The compiled queries are shared
 * between threads, but a tagger's parser and cursor carry state and serve one thread at a time.
 */
#include "code-index/tagger.hpp"

#include "code-index/grammars.hpp"

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrow::code_index {

namespace {

// Only assignments directly at module level count as constants; those inside functions or classes
// do not match. A call is tagged by its last name, so `load()` and `store.load()` both refer to
// `load`.
constexpr std::string_view kPythonTags = R"scm(
(module (expression_statement (assignment left: (identifier) @name) @definition.constant))
(class_definition name: (identifier) @name) @definition.class
(function_definition name: (identifier) @name) @definition.function
(call function: [(identifier) @name (attribute attribute: (identifier) @name)]) @reference.call
)scm";

// The function patterns match the declarator, not the body, so a prototype yields a definition
// too. Calls match only when the callee is a bare identifier, not a member access or a qualified
// name.
constexpr std::string_view kCppTags = R"scm(
(function_declarator declarator: (identifier) @name) @definition.function
(function_declarator declarator: (field_identifier) @name) @definition.method
(class_specifier name: (type_identifier) @name) @definition.class
(struct_specifier name: (type_identifier) @name) @definition.struct
(call_expression function: (identifier) @name) @reference.call
)scm";

// The order of patterns matters here: a function inside a declaration list matches both the method
// pattern and the general function pattern, and the method pattern wins because it comes first.
// `!trait` limits the last pattern to inherent impls, so `impl Show for Item` refers to `Show` and
// not to `Item`.
constexpr std::string_view kRustTags = R"scm(
(struct_item name: (type_identifier) @name) @definition.class
(enum_item name: (type_identifier) @name) @definition.class
(union_item name: (type_identifier) @name) @definition.class
(type_item name: (type_identifier) @name) @definition.class
(declaration_list (function_item name: (identifier) @name) @definition.method)
(function_item name: (identifier) @name) @definition.function
(trait_item name: (type_identifier) @name) @definition.interface
(mod_item name: (identifier) @name) @definition.module
(macro_definition name: (identifier) @name) @definition.macro
(call_expression function: (identifier) @name) @reference.call
(call_expression function: (field_expression field: (field_identifier) @name)) @reference.call
(macro_invocation macro: (identifier) @name) @reference.call
(impl_item trait: (type_identifier) @name) @reference.implementation
(impl_item type: (type_identifier) @name !trait) @reference.implementation
)scm";

// What a capture of the query stands for.
struct CaptureRole {
  // Captures of kind Other are passed over when a match is read.
  enum class Kind { Name, Definition, Reference, Other } kind = Kind::Other;
  std::string syntax_type;  // the word after "definition." or "reference."
};

// Either `query` is set or `error` is, and users test `query` for null before running it.
struct CompiledQuery {
  TSQuery* query = nullptr;
  std::vector<CaptureRole> roles;  // by capture id
  std::string error;               // set when the query did not compile
};

std::string_view query_error_name(TSQueryError e) {
  switch (e) {
    case TSQueryErrorSyntax: return "syntax error";
    case TSQueryErrorNodeType: return "unknown node type";
    case TSQueryErrorField: return "unknown field";
    case TSQueryErrorCapture: return "unknown capture";
    case TSQueryErrorStructure: return "impossible pattern";
    case TSQueryErrorLanguage: return "grammar version not supported";
    default: return "error";
  }
}

// Compiles a language's query and works out the role of each capture id. A failure is returned
// inside the result, so the caller can report it later with the language's label.
CompiledQuery compile(CodeLanguage language) {
  CompiledQuery out;
  const TSLanguage* grammar = grammar_of(language);
  const std::string_view source = tags_query_source(language);
  std::uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  out.query = ts_query_new(grammar, source.data(), static_cast<std::uint32_t>(source.size()), &offset, &error);
  if (out.query == nullptr) {
    out.error = fmt::format("{} at byte {} of the tags query", query_error_name(error), offset);
    return out;
  }
  const std::uint32_t n = ts_query_capture_count(out.query);
  // Sized to the capture count so that the `index` of a match's capture can be used directly as
  // the subscript.
  out.roles.resize(n);
  for (std::uint32_t id = 0; id < n; ++id) {
    std::uint32_t len = 0;
    const char* text = ts_query_capture_name_for_id(out.query, id, &len);
    const std::string_view name(text, len);
    CaptureRole& role = out.roles[id];
    if (name == "name") {
      role.kind = CaptureRole::Kind::Name;
    } else if (name.starts_with("definition.")) {
      role.kind = CaptureRole::Kind::Definition;
      // "definition." is 11 characters long, so "definition.class" leaves "class"; "reference."
      // below is 10.
      role.syntax_type = std::string(name.substr(11));
    } else if (name.starts_with("reference.")) {
      role.kind = CaptureRole::Kind::Reference;
      role.syntax_type = std::string(name.substr(10));
    }
  }
  return out;
}

// Compiled on first use and kept for the process's life: the queries are
// read-only once built, so every thread's cursor may run them.
const CompiledQuery& query_of(CodeLanguage language) {
  // The first caller compiles all the languages while other threads wait in `call_once`; after
  // that the array is only read, and references into it stay valid.
  static std::once_flag once;
  static std::array<CompiledQuery, kCodeLanguages.size()> queries;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kCodeLanguages.size(); ++i) queries[i] = compile(kCodeLanguages[i]);
  });
  // The enum value is the subscript, so `kCodeLanguages` must list the languages in the order the
  // enum declares them.
  return queries[static_cast<std::size_t>(language)];
}

// Holds byte offsets and a pointer into the static queries, no tree nodes, so a tag outlives the
// syntax tree it came from.
struct Tag {
  std::uint32_t pattern = 0;
  const CaptureRole* role = nullptr;
  std::uint32_t start = 0, end = 0;
  std::uint32_t row = 0;
};

}  // namespace

std::string_view tags_query_source(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Python: return kPythonTags;
    case CodeLanguage::Cpp: return kCppTags;
    case CodeLanguage::Rust: return kRustTags;
  }
  return kPythonTags;
}

// Also forces the compilation, so the cost falls here and not on the first file tagged.
Result<void, TagFailure> check_tags_queries() {
  for (CodeLanguage language : kCodeLanguages) {
    const CompiledQuery& q = query_of(language);
    if (q.query == nullptr)
      return tl::unexpected(TagFailure{TagFailure::Kind::Config,
                                       fmt::format("building tags config for {}: {}", language_label(language), q.error)});
  }
  return {};
}

FileTagger::FileTagger(std::chrono::microseconds parse_time_limit)
    : parser_(ts_parser_new()), cursor_(ts_query_cursor_new()), limit_(parse_time_limit) {
  // A negative limit would turn into a huge unsigned number, so it is raised to 0, which
  // tree-sitter takes as no timeout.
  ts_parser_set_timeout_micros(parser_, static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit_.count())));
}

FileTagger::~FileTagger() {
  ts_query_cursor_delete(cursor_);
  ts_parser_delete(parser_);
}

// Gives the records of one text. Definitions and references each come out in the order of their
// names in the text, and a reference whose name has no definition in this text is dropped.
Result<CodeGraph, TagFailure> FileTagger::tag(CodeLanguage language, std::string_view file, std::string_view content) {
  const std::string_view label = language_label(language);
  const CompiledQuery& q = query_of(language);
  if (q.query == nullptr)
    return tl::unexpected(
        TagFailure{TagFailure::Kind::Config, fmt::format("building tags config for {}: {}", label, q.error)});
  // Tree-sitter counts bytes in 32 bits, so the length must fit before the casts below.
  if (content.size() > std::numeric_limits<std::uint32_t>::max())
    return tl::unexpected(TagFailure{TagFailure::Kind::Parse,
                                     fmt::format("generating tags for {}: {} bytes is too long to parse", label,
                                                 content.size())});
  // Set on each call because one tagger may be given files of different languages in turn.
  if (!ts_parser_set_language(parser_, grammar_of(language)))
    return tl::unexpected(TagFailure{TagFailure::Kind::Parse,
                                     fmt::format("generating tags for {}: the grammar's version is not supported", label)});
  // The null argument is the previous tree: every parse starts afresh and reuses nothing from the
  // last file.
  TSTree* tree = ts_parser_parse_string(parser_, nullptr, content.data(), static_cast<std::uint32_t>(content.size()));
  if (tree == nullptr) {
    // A parse that stopped would otherwise resume with the next file's text.
    ts_parser_reset(parser_);
    // The parser gives only a null tree, without a reason. With a language set and a limit in
    // force, that is taken as a timeout.
    if (limit_.count() > 0)
      return tl::unexpected(TagFailure{TagFailure::Kind::TimedOut,
                                       fmt::format("generating tags for {}: the parse ran past its limit of {} ms",
                                                   label, limit_.count() / 1000)});
    return tl::unexpected(
        TagFailure{TagFailure::Kind::Parse, fmt::format("generating tags for {}: the parser produced no tree", label)});
  }

  // One tag per name range, ordered by (end byte, start byte); of two
  // matches over one range the earlier pattern wins.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Tag> tags;
  ts_query_cursor_exec(cursor_, q.query, ts_tree_root_node(tree));
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor_, &match)) {
    // Both pointers serve this match only: `name` points into the cursor's capture array, which
    // the next call may overwrite, so the offsets are copied into the tag below.
    const TSNode* name = nullptr;
    const CaptureRole* role = nullptr;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& c = match.captures[i];
      const CaptureRole& r = q.roles[c.index];
      if (r.kind == CaptureRole::Kind::Name) name = &c.node;
      else if (r.kind == CaptureRole::Kind::Definition || r.kind == CaptureRole::Kind::Reference) role = &r;
    }
    // A tag needs both a name and a definition or reference capture around it.
    if (name == nullptr || role == nullptr) continue;
    // A missing node is one the parser inserted to recover from a syntax error, so it has no text
    // to name anything.
    if (ts_node_has_error(*name) || ts_node_is_missing(*name)) continue;
    const std::uint32_t start = ts_node_start_byte(*name), end = ts_node_end_byte(*name);
    Tag tag{match.pattern_index, role, start, end, ts_node_start_point(*name).row};
    auto [at, inserted] = tags.try_emplace({end, start}, tag);
    // Matches need not arrive in pattern order, so a later arrival with a lower pattern index
    // still replaces the tag already held.
    if (!inserted && tag.pattern < at->second.pattern) at->second = tag;
  }
  // Nothing after this point touches a node; names are cut from `content` by offset.
  ts_tree_delete(tree);

  CodeGraph graph;
  // The keys are views into `content`, which stays alive for the whole call, so no name is copied.
  std::unordered_map<std::string_view, std::size_t> first_definition;  // name -> index into symbols
  const std::string file_text(file);
  // Definitions get a pass of their own so that a call standing above the function it names still
  // finds it.
  for (const auto& [range, t] : tags) {
    if (t.role->kind != CaptureRole::Kind::Definition) continue;
    const std::string_view name = content.substr(t.start, t.end - t.start);
    // Tree-sitter rows start at 0, the records' lines at 1.
    const std::uint64_t line = std::uint64_t{t.row} + 1;
    CodeSymbol s;
    // A function `load` on row 11 of src/a.py gets the id "python src/a.py#load:12".
    s.symbol_id = fmt::format("{} {}#{}:{}", label, file, name, line);
    s.name = std::string(name);
    s.lang = std::string(label);
    s.file = file_text;
    s.syntax_type = t.role->syntax_type;
    s.line = line;
    s.tier = CodeTier::Structural;
    // Done before the push, so the current size is the index this symbol will have. `try_emplace`
    // leaves an existing entry alone, so a name defined twice keeps its first symbol as the
    // target.
    first_definition.try_emplace(name, graph.symbols.size());
    graph.symbols.push_back(std::move(s));
  }
  for (const auto& [range, t] : tags) {
    if (t.role->kind != CaptureRole::Kind::Reference) continue;
    const std::string_view name = content.substr(t.start, t.end - t.start);
    auto found = first_definition.find(name);
    if (found == first_definition.end()) continue;
    graph.references.push_back(CodeReference{file_text, graph.symbols[found->second].symbol_id,
                                             std::uint64_t{t.row} + 1, CodeTier::Structural, false});
  }
  return graph;
}

// For single files: parser and cursor are built and freed on each call, and the parse has no time
// limit.
Result<CodeGraph, TagFailure> tag_source_file(CodeLanguage language, std::string_view file, std::string_view content) {
  FileTagger tagger;
  return tagger.tag(language, file, content);
}

}  // namespace tamrow::code_index
