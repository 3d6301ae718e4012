# Helpers every component uses, so that one library or test is one call.
#
#   tamrow_library(<name> SOURCES a.cpp b.cpp DEPS tamrow_base fmt::fmt ...)
#     -> static library target tamrow_<name>, public include root src/
#   tamrow_test(<name> SOURCES a_test.cpp DEPS tamrow_<x> ...)
#     -> GoogleTest executable test_<name>, registered with CTest
#   tamrow_bench(<name> SOURCES a_bench.cpp DEPS ...)
#     -> Google Benchmark executable bench_<name> (only with TAMROW_BUILD_BENCH)

function(tamrow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tamrow_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tamrow_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tamrow_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tamrow_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    TAMROW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAMROW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests build argument records with designated initialisers that leave
  # the other fields at their defaults on purpose.
  target_compile_options(test_${name} PRIVATE -Wno-missing-field-initializers)
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

function(tamrow_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
