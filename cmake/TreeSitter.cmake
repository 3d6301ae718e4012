# tree-sitter: the runtime from Debian (libtree-sitter-dev, grammar ABI
# 13-14) and three grammars whose generated C sources scripts/setup fetches
# from npm (scripts/setup.d/tree-sitter-grammars) into the user cache. Each
# grammar is one static library exporting tree_sitter_<language>():
#
#   tamrow_ts_grammar_python, tamrow_ts_grammar_cpp, tamrow_ts_grammar_rust
#
# and tamrow_tree_sitter is the runtime. Any component that parses code
# links the grammars it needs and the runtime from here; the code index
# (src/code-index/grammars.hpp) declares the entry points.

pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET GLOBAL tree-sitter)
add_library(tamrow_tree_sitter ALIAS PkgConfig::TREE_SITTER)

# Where scripts/setup put the grammars: the same rule as the script.
if(DEFINED ENV{TAMROW_TS_GRAMMARS_DIR} AND NOT "$ENV{TAMROW_TS_GRAMMARS_DIR}" STREQUAL "")
  set(_tamrow_ts_default "$ENV{TAMROW_TS_GRAMMARS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND "$ENV{XDG_CACHE_HOME}" MATCHES "^/")
  set(_tamrow_ts_default "$ENV{XDG_CACHE_HOME}/tamrow/tree-sitter-grammars")
else()
  set(_tamrow_ts_default "$ENV{HOME}/.cache/tamrow/tree-sitter-grammars")
endif()
set(TAMROW_TS_GRAMMARS_DIR "${_tamrow_ts_default}" CACHE PATH
  "Folder holding the tree-sitter grammars fetched by scripts/setup")

# tamrow_ts_grammar(<language> <npm package> <version>)
function(tamrow_ts_grammar language package version)
  set(src "${TAMROW_TS_GRAMMARS_DIR}/${package}-${version}/src")
  if(NOT EXISTS "${src}/parser.c")
    message(FATAL_ERROR
      "The tree-sitter grammar ${package} ${version} is missing (no ${src}/parser.c). "
      "Run scripts/setup, which fetches it from npm, or point TAMROW_TS_GRAMMARS_DIR at the folder holding it.")
  endif()
  set(sources "${src}/parser.c")
  if(EXISTS "${src}/scanner.c")
    list(APPEND sources "${src}/scanner.c")
  endif()
  add_library(tamrow_ts_grammar_${language} STATIC ${sources})
  # Generated code: its own headers first, and none of our warnings.
  target_include_directories(tamrow_ts_grammar_${language} PRIVATE "${src}")
  target_compile_options(tamrow_ts_grammar_${language} PRIVATE -w)
  set_target_properties(tamrow_ts_grammar_${language} PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
  target_link_libraries(tamrow_ts_grammar_${language} PUBLIC tamrow_tree_sitter)
endfunction()

tamrow_ts_grammar(python tree-sitter-python 0.23.6)
tamrow_ts_grammar(cpp tree-sitter-cpp 0.23.4)
tamrow_ts_grammar(rust tree-sitter-rust 0.23.3)
