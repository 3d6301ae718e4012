# Helpers every component uses, so that one library or test is one call.
#
#   tamrow_library(<name> SOURCES a.cpp b.cpp DEPS tamrow_base fmt::fmt ... [NO_UNITY] [UNITY_BATCH n])
#     -> static library target tamrow_<name>
#   tamrow_test(<name> SOURCES a_test.cpp DEPS tamrow_<x> ... [NO_UNITY] [UNITY_BATCH n])
#     -> GoogleTest executable test_<name>, registered with CTest
#
# Sources of one library or test program are compiled a few at a time as one
# translation unit (a unity build): the headers they share, and the templates
# those instantiate, are then compiled once per batch instead of once per
# source, which takes about a third off a clean build. A target whose sources
# clash when joined (file-local helpers of one name, a `using` that hides a
# namespace) says NO_UNITY. A library whose sources are each costly to
# compile (asynchronous networking, large template tables) says a smaller
# UNITY_BATCH, so that no one step holds the build up for long; a test
# program may say the same.
#   tamrow_bench(<name> SOURCES a_bench.cpp DEPS ...)
#     -> Google Benchmark executable bench_<name> (only with TAMROW_BUILD_BENCH)
#
# Include roots. A library does not see src/ as a whole: it gets a root of
# its own in the build tree holding a link for each header beside its
# sources, under the header's path below src/ ("cite/audit/arxiv.hpp").
# That root is PUBLIC, so a target sees its own headers and those of the
# libraries it lists in DEPS (and what they list in theirs), nothing else: a
# header of an undeclared library does not resolve, and the build stops.
# Which library may list which is checked once every target exists
# (cmake/Layers.cmake).

set(TAMROW_INCLUDE_ROOTS "${PROJECT_BINARY_DIR}/include-roots")
set(TAMROW_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src")

# Every component library reuses one precompiled header of the third-party
# and standard headers nearly all of them include; parsing those once instead
# of in each of some 400 sources saves about a second per source.
add_library(tamrow_library_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/library_pch.cpp")
target_link_libraries(tamrow_library_pch PRIVATE fmt::fmt tl::expected nlohmann_json::nlohmann_json)
# The JSON header is the costliest to parse (a few seconds); a third of the
# library sources reach it, and loading it with the header costs the others
# far less than parsing it costs those.
target_precompile_headers(tamrow_library_pch PRIVATE
  <fmt/format.h> <tl/expected.hpp> <nlohmann/json.hpp>
  <algorithm> <cstdint> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <variant> <vector>)

set(TAMROW_UNITY_BATCH 8)

# Joins the sources of `target` in batches of `batch` (TAMROW_UNITY_BATCH
# when empty).
function(_tamrow_unity_build target batch)
  if(NOT batch)
    set(batch ${TAMROW_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

function(tamrow_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "UNITY_BATCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tamrow_${name} STATIC ${ARG_SOURCES})
  target_precompile_headers(tamrow_${name} REUSE_FROM tamrow_library_pch)
  if(NOT ARG_NO_UNITY)
    _tamrow_unity_build(tamrow_${name} "${ARG_UNITY_BATCH}")
  endif()
  target_include_directories(tamrow_${name} PUBLIC "${TAMROW_INCLUDE_ROOTS}/tamrow_${name}")
  # fmt also for its definitions, which the precompiled header is built with.
  target_link_libraries(tamrow_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} fmt::fmt)
  # Filled in once the whole tree is read, so sources a folder adds later
  # (target_sources) bring their headers too.
  set_property(GLOBAL APPEND PROPERTY TAMROW_LIBRARIES tamrow_${name})
endfunction()

# Links each header in the folders of `target`'s sources (not their
# sub-folders, which are other components) into its include root.
function(_tamrow_fill_include_root target)
  set(root "${TAMROW_INCLUDE_ROOTS}/${target}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(dirs "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH dir)
    list(APPEND dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    cmake_path(IS_PREFIX TAMROW_SOURCE_ROOT "${dir}" NORMALIZE inside)
    if(NOT inside)
      continue()  # generated sources in the build tree
    endif()
    file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.hpp" "${dir}/*.h")
    foreach(header IN LISTS headers)
      file(RELATIVE_PATH rel "${TAMROW_SOURCE_ROOT}" "${header}")
      cmake_path(GET rel PARENT_PATH rel_dir)
      file(MAKE_DIRECTORY "${root}/${rel_dir}")
      file(CREATE_LINK "${header}" "${root}/${rel}" SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

function(_tamrow_fill_include_roots)
  get_property(targets GLOBAL PROPERTY TAMROW_LIBRARIES)
  foreach(target IN LISTS targets)
    _tamrow_fill_include_root(${target})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamrow_fill_include_roots)

# Test code is built for a quick compile rather than speed: tests are most
# of the translation units, and -Og halves their compile time while keeping
# them debuggable. GoogleTest's headers are precompiled once and shared by
# every test program (their flags must match, hence one place for both).
set(TAMROW_TEST_COMPILE_OPTIONS -Og -g1
  # Tests build argument records with designated initialisers that leave
  # the other fields at their defaults on purpose.
  -Wno-missing-field-initializers)


# Settings shared by every target built from test code (tests, their
# fixture libraries, the test support library).
function(tamrow_test_code target)
  target_compile_options(${target} PRIVATE ${TAMROW_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE
    TAMROW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAMROW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # fmt for its definitions, which the precompiled header is built with.
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock fmt::fmt)
  if(NOT TARGET tamrow_test_pch)
    add_library(tamrow_test_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
    target_compile_options(tamrow_test_pch PRIVATE ${TAMROW_TEST_COMPILE_OPTIONS})
    target_compile_definitions(tamrow_test_pch PRIVATE
      TAMROW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TAMROW_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(tamrow_test_pch PRIVATE GTest::gtest GTest::gmock
      fmt::fmt tl::expected nlohmann_json::nlohmann_json)
    # Besides GoogleTest, the formatting, result and JSON headers that nearly
    # every test reaches through the headers it tests: parsing them costs a
    # few seconds per translation unit.
    target_precompile_headers(tamrow_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <fmt/format.h> <tl/expected.hpp> <nlohmann/json.hpp>
      <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <set>
      <string> <string_view> <variant> <vector>)
  endif()
  if(NOT target STREQUAL "tamrow_test_pch")
    target_precompile_headers(${target} REUSE_FROM tamrow_test_pch)
  endif()
endfunction()

# A fixture shared by several test programs, compiled once:
#   tamrow_test_library(<name> SOURCES fixture.cpp DEPS ...) -> tamrow_<name>
function(tamrow_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tamrow_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tamrow_${name} PUBLIC "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(tamrow_${name} PUBLIC ${ARG_DEPS})
  tamrow_test_code(tamrow_${name})
  _tamrow_unity_build(tamrow_${name} "")
endfunction()

function(tamrow_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "UNITY_BATCH" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tamrow_test_code(test_${name})
  if(NOT ARG_NO_UNITY)
    _tamrow_unity_build(test_${name} "${ARG_UNITY_BATCH}")
  endif()
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

function(tamrow_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/bench")
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# The shipped programs: third-party libraries from their static archives
# (cmake/StaticLinking.cmake), the lean store's engine opened on first use,
# and the program's own relocations packed (DT_RELR), which the loader
# applies in a fraction of the time. Both programs go to one folder, bin/
# of the build tree as of an installation, because each looks for the
# other beside itself (the daemon runs `tamrow` for claim verification).
#   tamrow_program(<executable target>)
set(TAMROW_PROGRAM_DIR "${PROJECT_BINARY_DIR}/bin")
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TAMROW_HAVE_PACKED_RELOCS)
function(tamrow_program target)
  set_property(TARGET ${target} PROPERTY RUNTIME_OUTPUT_DIRECTORY "${TAMROW_PROGRAM_DIR}")
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  if(TAMROW_STATIC_THIRD_PARTY)
    set_property(TARGET ${target} PROPERTY TAMROW_STATIC_THIRD_PARTY ON)
  endif()
  # The lean store's engine is opened when a command first reads a store
  # (src/compose/lean).
  set_property(TARGET ${target} PROPERTY TAMROW_LOAD_LEAN_STORE ON)
  if(TAMROW_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  _tamrow_link_runtime_statically(${target})
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/Layers.cmake")
