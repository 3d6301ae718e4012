# Tests of the cite family's grammar, its argument relations, the library
# root of a cite run and the Zotero key sources.
tamrow_test(cli_grammar_cite
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cite_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cite_exits_test.cpp
  # The two joined took 27 s to compile.
  UNITY_BATCH 1
  DEPS tamrow_cli_grammar tamrow_testsupport tamrow_base nlohmann_json::nlohmann_json)

tamrow_test(cli_grammar_cite_root
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cite_root_test.cpp
  DEPS tamrow_cli_cite_root tamrow_cli_grammar tamrow_cite_config tamrow_testsupport tamrow_base)
