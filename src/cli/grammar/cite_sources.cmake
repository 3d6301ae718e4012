# The cite family's files beyond its table (table_cite.cpp): the argument
# relations and the Zotero key sources join the grammar library; the
# library-root rule needs the paths and the cite configuration, so it is a
# library of its own that the grammar does not carry.
target_sources(tamrow_cli_grammar PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cite_relations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cite_secret_input.cpp)

tamrow_library(cli_cite_root
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cite_library_root.cpp
  DEPS tamrow_base
  PRIVATE_DEPS tamrow_cite_config tamrow_paths)
