# Which library may use which. Include roots (Tamrow.cmake) make every
# dependency explicit; this check makes the explicit ones point downwards.
# It runs once every target exists and stops the configure step when a
# library lists one of a higher layer, in DEPS or PRIVATE_DEPS.
#
#   programs    cli/*, daemon/                      may use every layer, but the
#                                                   daemon never the command line
#   domain      cite/*, check, rag, compose, ...    layers below, and each other
#   models      core, workspace, style-checks       layers below, and each other
#   foundations paths, latex-bridge, ml, ocr, pdf,  base, and each other
#               hypergraph-core, public-apis, scip, code-index, output,
#               file-routines
#   base        base/                               nothing of ours
#
# A component is placed by its folder below src/; a folder not named here is
# a domain component. A few libraries sit apart from their folder's layer.

set(TAMROW_LAYER_NAMES base foundations models domain programs)
set(TAMROW_LAYER_FOLDERS
  "base=base"
  "paths=foundations" "latex-bridge=foundations" "ml=foundations" "ocr=foundations"
  "hypergraph-core=foundations" "public-apis=foundations" "pdf=foundations"
  "scip=foundations" "code-index=foundations" "code-render=foundations"
  "output=foundations" "file-routines=foundations"
  "core=models" "style-checks=models"
  "cli=programs" "daemon=programs")
# Opening a workspace needs the graph's vocabulary, so it sits above paths.
# Self-update, the reception lookup and the daemon client keep the daemon's
# folders but are libraries of their own beneath both programs: `tamrow`
# links them too.
set(TAMROW_LAYER_TARGETS "tamrow_workspace=models"
  "tamrow_daemon_update=domain" "tamrow_daemon_reception=domain" "tamrow_daemon_client=domain")

# The value `wanted` has in a list of "key=value" pairs, or "" when the list
# does not name it.
function(_tamrow_pair_value pairs wanted out)
  set(value "")
  foreach(pair IN LISTS ${pairs})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 key)
    if(key STREQUAL wanted)
      list(GET kv 1 value)
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_tamrow_layer_of target out)
  _tamrow_pair_value(TAMROW_LAYER_TARGETS ${target} layer)
  if(layer STREQUAL "")
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel "${TAMROW_SOURCE_ROOT}" "${dir}")
    string(REGEX REPLACE "/.*" "" top "${rel}")
    _tamrow_pair_value(TAMROW_LAYER_FOLDERS "${top}" layer)
    if(layer STREQUAL "")
      set(layer domain)
    endif()
  endif()
  list(FIND TAMROW_LAYER_NAMES ${layer} rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

function(_tamrow_check_layers)
  get_property(targets GLOBAL PROPERTY TAMROW_LIBRARIES)
  set(problems "")
  foreach(target IN LISTS targets)
    _tamrow_layer_of(${target} rank)
    list(GET TAMROW_LAYER_NAMES ${rank} layer)
    get_target_property(deps ${target} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      if(dep STREQUAL "CURL::libcurl")
        # libcurl is loaded on first network use by the kit's one client;
        # linking it again puts its set-up cost back on every start.
        message(WARNING "${target} links libcurl: reach the network through base/http.hpp instead")
      endif()
      if(NOT dep IN_LIST targets)
        continue()  # external libraries
      endif()
      _tamrow_layer_of(${dep} dep_rank)
      if(dep_rank GREATER rank)
        list(GET TAMROW_LAYER_NAMES ${dep_rank} dep_layer)
        string(APPEND problems "\n  ${target} (${layer}) uses ${dep} (${dep_layer})")
      elseif(rank EQUAL 0)
        string(APPEND problems "\n  ${target} (base) uses ${dep}: base uses nothing of ours")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "A library uses one of a higher layer (see cmake/Layers.cmake):${problems}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamrow_check_layers)

# The two programs share only what lies beneath them: nothing under
# src/daemon may include a header of src/cli, link a library defined there,
# or see src/cli through an include directory: what both programs need
# lives beneath both, where neither program's own code can leak into it.
function(_tamrow_collect_targets dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tamrow_collect_targets("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_tamrow_check_daemon_apart)
  set(daemon_dir "${TAMROW_SOURCE_ROOT}/daemon")
  set(cli_dir "${TAMROW_SOURCE_ROOT}/cli")
  set(problems "")
  file(GLOB_RECURSE sources "${daemon_dir}/*.cpp" "${daemon_dir}/*.hpp" "${daemon_dir}/*.h")
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]cli/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      string(APPEND problems "\n  ${rel}: ${line}")
    endforeach()
  endforeach()
  _tamrow_collect_targets("${daemon_dir}" targets)
  foreach(target IN LISTS targets)
    get_target_property(deps ${target} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(NOT dep OR NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(dep_dir ${dep} SOURCE_DIR)
      cmake_path(IS_PREFIX cli_dir "${dep_dir}" NORMALIZE from_cli)
      if(from_cli)
        string(APPEND problems "\n  ${target} links ${dep}, a library of src/cli")
      endif()
    endforeach()
    get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
    foreach(inc IN LISTS dirs)
      if(NOT inc)
        continue()
      endif()
      cmake_path(IS_PREFIX cli_dir "${inc}" NORMALIZE under_cli)
      string(FIND "${inc}" "${TAMROW_INCLUDE_ROOTS}/tamrow_cli_" cli_root)
      if(under_cli OR inc STREQUAL TAMROW_SOURCE_ROOT OR cli_root EQUAL 0)
        string(APPEND problems "\n  ${target} has the include directory ${inc}, which reaches src/cli")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "The daemon uses the command line (src/daemon may not reach src/cli; "
                        "move what both programs need beneath both, see cmake/Layers.cmake):${problems}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamrow_check_daemon_apart)

# The daemon's rooms, each a folder and a library, ranked from the bottom
# up: a room uses only rooms of a lower rank, so an operation never reaches
# a route or the server, and the server and the background tasks never each
# other. Checked on the includes of each room's sources and on the links of
# its library (tamrow_daemon_<room>).
set(TAMROW_DAEMON_ROOMS process ops server background routes start mcp)
set(TAMROW_DAEMON_ROOM_RANKS
  "process=0" "ops=1" "server=2" "background=2" "routes=3" "start=4" "mcp=5")

function(_tamrow_daemon_room_rank room out)
  _tamrow_pair_value(TAMROW_DAEMON_ROOM_RANKS ${room} rank)
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

function(_tamrow_check_daemon_rooms)
  set(daemon_dir "${TAMROW_SOURCE_ROOT}/daemon")
  set(problems "")
  foreach(room IN LISTS TAMROW_DAEMON_ROOMS)
    _tamrow_daemon_room_rank(${room} rank)
    file(GLOB_RECURSE sources "${daemon_dir}/${room}/*.cpp" "${daemon_dir}/${room}/*.hpp" "${daemon_dir}/${room}/*.h")
    list(SORT sources)
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]daemon/[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"<]*[\"<]daemon/([a-z_]+)/.*$" "\\1" other "${line}")
        _tamrow_daemon_room_rank(${other} other_rank)
        if(NOT other_rank STREQUAL "" AND NOT other STREQUAL room AND NOT other_rank LESS rank)
          file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${source}")
          string(STRIP "${line}" line)
          string(APPEND problems "\n  ${rel} (${room}): ${line} (${other})")
        endif()
      endforeach()
    endforeach()
    if(NOT TARGET tamrow_daemon_${room})
      continue()
    endif()
    get_target_property(deps tamrow_daemon_${room} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(NOT dep MATCHES "^tamrow_daemon_([a-z_]+)$")
        continue()
      endif()
      set(other "${CMAKE_MATCH_1}")
      _tamrow_daemon_room_rank(${other} other_rank)
      if(NOT other_rank STREQUAL "" AND NOT other_rank LESS rank)
        string(APPEND problems "\n  tamrow_daemon_${room} (${room}) links ${dep} (${other})")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "A room of the daemon uses one at its own rank or above (an operation may not reach "
                        "a route or the server; see cmake/Layers.cmake):${problems}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamrow_check_daemon_rooms)
