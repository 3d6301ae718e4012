# Every external library comes from a Debian package (see scripts/packages.d).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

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
