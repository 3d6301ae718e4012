# Every external library comes from a Debian package (see scripts/packages.d).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
# Asio and Beast are compiled once, in their separate-compilation mode, rather
# than in every source that talks HTTP; the mode must be the same in every
# translation unit, hence a definition for the whole tree.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(tamrow_asio STATIC "${CMAKE_CURRENT_LIST_DIR}/asio.cpp")
target_link_libraries(tamrow_asio PUBLIC Boost::headers Threads::Threads)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET GLOBAL gumbo)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
pkg_check_modules(ROCKSDB REQUIRED IMPORTED_TARGET GLOBAL rocksdb)
# SQLite and ICU are read through pkg-config too, under the names their
# CMake modules would give them, so that the programs can take them from
# their static archives (cmake/StaticLinking.cmake).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
# Nettle (SHA-2) and its public-key half (Ed25519), for the digests and
# signatures of base/hash.
pkg_check_modules(HOGWEED REQUIRED IMPORTED_TARGET GLOBAL hogweed>=3.8 nettle>=3.8)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET GLOBAL icu-i18n)
find_library(ICU_DATA_LIBRARY icudata REQUIRED)
add_library(SQLite::SQLite3 ALIAS PkgConfig::SQLITE3)
add_library(ICU::uc ALIAS PkgConfig::ICU_UC)
add_library(ICU::i18n ALIAS PkgConfig::ICU_I18N)
add_library(tamrow_icu_data INTERFACE IMPORTED GLOBAL)
set_property(TARGET tamrow_icu_data PROPERTY INTERFACE_LINK_LIBRARIES "${ICU_DATA_LIBRARY}")
add_library(ICU::data ALIAS tamrow_icu_data)
# OpenSSL::SSL, for the test fakes that speak HTTPS.
find_package(OpenSSL 3 REQUIRED)
find_path(LIBCSV_INCLUDE_DIR csv.h REQUIRED)
find_library(LIBCSV_LIBRARY csv REQUIRED)
add_library(tamrow_libcsv INTERFACE IMPORTED GLOBAL)
set_target_properties(tamrow_libcsv PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LIBCSV_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${LIBCSV_LIBRARY}")
include("${CMAKE_CURRENT_LIST_DIR}/TreeSitter.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/StaticLinking.cmake")

if(TAMROW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # cpp-httplib is only used by the test fakes.
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(tamrow_httplib INTERFACE)
  target_include_directories(tamrow_httplib INTERFACE "${HTTPLIB_INCLUDE_DIR}")
  target_link_libraries(tamrow_httplib INTERFACE "${HTTPLIB_LIBRARY}" OpenSSL::SSL Threads::Threads)
  target_compile_definitions(tamrow_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()
if(TAMROW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C implementation as Debian installs it (never copied
# into this tree). The portable and SSE/AVX variants are compiled from that
# installed path; dispatch picks the best one at run time.
file(GLOB BLAKE3_DIRS "/usr/share/cargo/registry/blake3-*/c")
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (librust-blake3-dev)")
endif()
enable_language(ASM)
add_library(tamrow_blake3 STATIC
  "${BLAKE3_C_DIR}/blake3.c"
  "${BLAKE3_C_DIR}/blake3_dispatch.c"
  "${BLAKE3_C_DIR}/blake3_portable.c"
  "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(tamrow_blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")
set_target_properties(tamrow_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(tamrow_blake3 PRIVATE -w)
