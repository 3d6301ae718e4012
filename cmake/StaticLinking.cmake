# The programs (tamrow, tamrow-daemon) take the third-party libraries from
# the static archives their Debian -dev packages install; everything else
# (tests, benchmarks) keeps the shared ones.
#
# Why: every shared library a program loads is mapped, relocated and
# symbol-resolved on each start. With about twenty of them (RocksDB, ICU,
# libarchive, libxml2, ...) that was most of the time of a `tamrow
# --version` and of a check of a small paper. From an
# archive the linker copies only the objects the program uses, and the
# loader has nothing to look up. The C runtime stays shared; the C++
# runtime and the formatting library's compiled part are linked in too
# (_tamrow_link_runtime_statically below), so that the loader binds no
# symbol of the program's own to a shared library at start.
#
# Tests keep the shared libraries: there are many test programs, and
# copying ICU's data (30 MB) into each would cost disk and link time for no
# gain. Sanitizer builds stay shared too.
#
# How: each library's imported target links, for a consumer that sets the
# property TAMROW_STATIC_THIRD_PARTY, its archive and the archives of what
# it needs (pkg-config --static), and its shared library otherwise. A
# program says which it wants with tamrow_program() (Tamrow.cmake).

if(TAMROW_SANITIZE)
  set(_tamrow_static_default OFF)
else()
  set(_tamrow_static_default ON)
endif()
option(TAMROW_STATIC_THIRD_PARTY
  "Link tamrow and tamrow-daemon against the static archives of third-party libraries"
  ${_tamrow_static_default})

# Libraries of the C runtime: always the shared ones, whatever the consumer.
set(_TAMROW_RUNTIME_LIBRARIES c m dl rt pthread)

# _tamrow_link_static_when_asked(<imported target> <names...>)
#   <names> are the libraries (as for -l) the static archive needs, itself
#   first, in link order. A name with no archive installed links its shared
#   library.
function(_tamrow_link_static_when_asked target)
  set(archives "")
  foreach(name IN LISTS ARGN)
    if(name IN_LIST _TAMROW_RUNTIME_LIBRARIES)
      list(APPEND archives "${name}")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_library(TAMROW_ARCHIVE_${id} NAMES "lib${name}.a")
    mark_as_advanced(TAMROW_ARCHIVE_${id})
    if(TAMROW_ARCHIVE_${id})
      list(APPEND archives "${TAMROW_ARCHIVE_${id}}")
    else()
      list(APPEND archives "${name}")
    endif()
  endforeach()
  # A library named twice stays at its last place, after all that need it.
  list(REVERSE archives)
  list(REMOVE_DUPLICATES archives)
  list(REVERSE archives)
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:TAMROW_STATIC_THIRD_PARTY>>,${archives},${shared}>")
endfunction()

if(TAMROW_STATIC_THIRD_PARTY)
  # pkg-config's static lists; RocksDB's own file names none of the
  # compression libraries it was built with, so they are named here.
  _tamrow_link_static_when_asked(PkgConfig::ROCKSDB ${ROCKSDB_STATIC_LIBRARIES}
    gflags snappy lz4 zstd bz2 z pthread dl)
  _tamrow_link_static_when_asked(PkgConfig::LIBARCHIVE ${LIBARCHIVE_STATIC_LIBRARIES} ${LIBXML2_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::LIBXML2 ${LIBXML2_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::GUMBO ${GUMBO_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::PCRE2 ${PCRE2_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::NGHTTP2 ${NGHTTP2_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::SQLITE3 ${SQLITE3_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::HOGWEED ${HOGWEED_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::ICU_UC ${ICU_UC_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(PkgConfig::ICU_I18N ${ICU_I18N_STATIC_LIBRARIES})
  _tamrow_link_static_when_asked(tamrow_icu_data icudata)
  _tamrow_link_static_when_asked(tamrow_libcsv csv)
  _tamrow_link_static_when_asked(PkgConfig::TREE_SITTER ${TREE_SITTER_STATIC_LIBRARIES})
endif()

# _tamrow_link_runtime_statically(<program target>)
#   The C++ runtime (libstdc++, libgcc) from its archives, and the compiled
#   part of fmt, which Debian ships as a shared library only, compiled into
#   the program from fmt's own header (fmt_in_program.cpp). The shared fmt
#   the component libraries name then serves no symbol, and --as-needed
#   keeps it out of the program's list of libraries to load. The modules the
#   programs open on demand (the lean store, HTTP, the keyring) keep the
#   shared runtime; they exchange only standard types of one compiler with
#   the program, never an exception.
set(_TAMROW_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
function(_tamrow_link_runtime_statically target)
  if(NOT TAMROW_STATIC_THIRD_PARTY)
    return()
  endif()
  set(fmt_part "${_TAMROW_CMAKE_DIR}/fmt_in_program.cpp")
  target_sources(${target} PRIVATE "${fmt_part}")
  set_source_files_properties("${fmt_part}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endfunction()
