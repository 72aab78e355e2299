# The layers of the project's code and the one table of what each may use. The build takes from
# it, and from nowhere else, the order the libraries' and programs' directories are added in
# (tarn_add_layer_directories), each target's project dependencies and each target's include root
# (tarn_apply_layers); the configure step checks the table and every target's links against it
# (tarn_check_layers, called at the end of the top-level CMakeLists.txt), and the source check
# (scripts/check-includes.sh, the CTest test include_direction) fails when a file includes a
# header its layer may not use or includes a header of the project in the wrong form.
#
# tarn_layer(<layer> DIRS <dirs...> [TARGETS <targets...>] [USES <layers...>])
#   DIRS     the directories (from the source root) whose files belong to the layer; a file
#            belongs to the layer of the longest directory that holds it. Of a layer with
#            targets, each directory with a CMakeLists.txt is added to the build.
#   TARGETS  the CMake targets built from them. The first is what the layers above link; each
#            further one (the layer's program) links the first.
#   USES     the layers it may use directly; what those may use, it may use too
# Keep each entry on lines of its own starting with "tarn_layer(": the source check reads this
# file with a shell script, not with CMake. A directory's CMakeLists.txt names only what its
# targets need from outside the project, and no include directory of the project.
#
# Each layer with targets compiles with one include root of its own, <build>/include-roots/<layer>
# (tarn_make_include_root): links to the directories of the layers it may use and to nothing
# else, so an include of a header of any other layer fails to compile. Tests, benchmarks and fuzz
# targets, which may use everything, include from src/, tools/, tests/ and the source root.

function(tarn_layer name)
  cmake_parse_arguments(A "" "" "DIRS;TARGETS;USES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARN_LAYERS ${name})
  set_property(GLOBAL PROPERTY TARN_LAYER_DIRS_${name} ${A_DIRS})
  set_property(GLOBAL PROPERTY TARN_LAYER_TARGETS_${name} ${A_TARGETS})
  set_property(GLOBAL PROPERTY TARN_LAYER_USES_${name} ${A_USES})
  foreach(target ${A_TARGETS})
    set_property(GLOBAL PROPERTY TARN_TARGET_LAYER_${target} ${name})
  endforeach()
endfunction()

# The layers `layer` may use: itself and everything its USES reach.
function(tarn_layer_reach layer out)
  set(reach ${layer})
  set(todo ${layer})
  while(todo)
    list(POP_FRONT todo current)
    get_property(uses GLOBAL PROPERTY TARN_LAYER_USES_${current})
    foreach(used ${uses})
      if(NOT used IN_LIST reach)
        list(APPEND reach ${used})
        list(APPEND todo ${used})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Adds the directories of every layer with targets, in the order of the table.
macro(tarn_add_layer_directories)
  get_property(_tarn_layers GLOBAL PROPERTY TARN_LAYERS)
  foreach(_tarn_layer ${_tarn_layers})
    get_property(_tarn_targets GLOBAL PROPERTY TARN_LAYER_TARGETS_${_tarn_layer})
    get_property(_tarn_dirs GLOBAL PROPERTY TARN_LAYER_DIRS_${_tarn_layer})
    foreach(_tarn_dir ${_tarn_dirs})
      if(_tarn_targets AND EXISTS ${PROJECT_SOURCE_DIR}/${_tarn_dir}/CMakeLists.txt)
        add_subdirectory(${_tarn_dir})
      endif()
    endforeach()
  endforeach()
endmacro()

# Links `source` (a directory or a file of the source tree) at `link`, leaving out the paths in
# `left_out` (ARGN) that lie inside it: a directory holding one of them is made for real and
# each of its other entries linked one by one.
function(tarn_link_tree source link)
  set(inside)
  foreach(out ${ARGN})
    string(FIND "${out}/" "${source}/" at)
    if(at EQUAL 0 AND NOT out STREQUAL source)
      list(APPEND inside ${out})
    endif()
  endforeach()
  if(NOT inside)
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY ${link})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${source}/*)
  foreach(entry ${entries})
    if(NOT entry IN_LIST inside)
      get_filename_component(name ${entry} NAME)
      tarn_link_tree(${entry} ${link}/${name} ${inside})
    endif()
  endforeach()
endfunction()

# Lays out the include root of `layer` under <build>/include-roots/<layer> and returns its path:
# links to the directories of exactly the layers it may use, under the paths the code includes
# them by (a directory under src/ or tools/ without that first part, any other from the source
# root). A directory of a layer it may not use is not there, even inside one it may use, so
# including a header of it fails to compile.
function(tarn_make_include_root layer out)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${layer})
  # Removes the links, never what they point to.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  tarn_layer_reach(${layer} reach)
  get_property(layers GLOBAL PROPERTY TARN_LAYERS)
  set(reached)
  set(left_out)
  foreach(other ${layers})
    get_property(dirs GLOBAL PROPERTY TARN_LAYER_DIRS_${other})
    foreach(dir ${dirs})
      if(other IN_LIST reach)
        list(APPEND reached ${dir})
      else()
        list(APPEND left_out ${PROJECT_SOURCE_DIR}/${dir})
      endif()
    endforeach()
  endforeach()
  # A directory comes before those inside it, which its link already shows.
  list(SORT reached)
  set(linked)
  foreach(dir ${reached})
    set(covered FALSE)
    foreach(done ${linked})
      string(FIND "${dir}/" "${done}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(covered OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir})
      continue()
    endif()
    string(REGEX REPLACE "^(src|tools)/" "" path ${dir})
    tarn_link_tree(${PROJECT_SOURCE_DIR}/${dir} ${root}/${path} ${left_out})
    list(APPEND linked ${dir})
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Links every target of every layer to what its layer uses: a layer's first target links the
# first target of each layer in its USES, its further targets link its first. A static library
# passes them on to what links it, an interface library only to that, a program or shared
# library to nothing. Every target that compiles gets its layer's include root, for itself
# alone: what links it compiles with its own.
function(tarn_apply_layers)
  get_property(layers GLOBAL PROPERTY TARN_LAYERS)
  foreach(layer ${layers})
    get_property(targets GLOBAL PROPERTY TARN_LAYER_TARGETS_${layer})
    if(NOT targets)
      continue()
    endif()
    tarn_make_include_root(${layer} root)
    get_property(uses GLOBAL PROPERTY TARN_LAYER_USES_${layer})
    set(used_libraries)
    foreach(used ${uses})
      get_property(used_targets GLOBAL PROPERTY TARN_LAYER_TARGETS_${used})
      if(used_targets)
        list(GET used_targets 0 library)
        list(APPEND used_libraries ${library})
      endif()
    endforeach()
    list(GET targets 0 first)
    foreach(target ${targets})
      if(NOT TARGET ${target})
        message(SEND_ERROR "layer ${layer} names the target ${target}, which the build does not define")
        continue()
      endif()
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        set(scope PUBLIC)
      elseif(type STREQUAL "INTERFACE_LIBRARY")
        set(scope INTERFACE)
      else()
        set(scope PRIVATE)
      endif()
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} PRIVATE ${root})
      endif()
      if(target STREQUAL first)
        target_link_libraries(${target} ${scope} ${used_libraries})
      else()
        target_link_libraries(${target} ${scope} ${first})
      endif()
    endforeach()
  endforeach()
endfunction()

function(tarn_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${subdir})
    if(NOT rel MATCHES "^(tests|bench|fuzz)(/|$)")
      tarn_collect_targets(${subdir} more)
      list(APPEND targets ${more})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configure step when two layers use each other, when a target of the project links a
# project library its layer may not use (a link written by hand in a CMakeLists.txt), when a
# target is in no layer, or when a test's dependency was left out because it was named before its
# library existed.
function(tarn_check_layers)
  set(failed FALSE)
  get_property(layers GLOBAL PROPERTY TARN_LAYERS)
  foreach(layer ${layers})
    get_property(uses GLOBAL PROPERTY TARN_LAYER_USES_${layer})
    foreach(used ${uses})
      if(NOT used IN_LIST layers)
        message(SEND_ERROR "layer ${layer} uses ${used}, which is no layer of cmake/TarnLayers.cmake")
        set(failed TRUE)
      else()
        tarn_layer_reach(${used} back)
        if(layer IN_LIST back)
          message(SEND_ERROR "layer ${layer} uses ${used}, which uses ${layer}: the table has a cycle")
          set(failed TRUE)
        endif()
      endif()
    endforeach()
  endforeach()

  get_property(skipped GLOBAL PROPERTY TARN_SKIPPED_DEPS)
  foreach(entry ${skipped})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 user)
    list(GET parts 1 dep)
    if(TARGET ${dep})
      message(SEND_ERROR "${user} names ${dep} before ${dep} is defined: a library may only "
                         "link what is added before it")
      set(failed TRUE)
    endif()
  endforeach()

  tarn_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$")
      continue()
    endif()
    get_property(layer GLOBAL PROPERTY TARN_TARGET_LAYER_${target})
    if(NOT layer)
      message(SEND_ERROR "target ${target} is in no layer: add it to cmake/TarnLayers.cmake")
      set(failed TRUE)
      continue()
    endif()
    tarn_layer_reach(${layer} reach)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${target} LINK_LIBRARIES)
      if(linked)
        list(APPEND deps ${linked})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND deps ${interface})
    endif()
    foreach(dep ${deps})
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_property(dep_layer GLOBAL PROPERTY TARN_TARGET_LAYER_${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT dep_layer AND NOT imported)
        message(SEND_ERROR "${target} links ${dep}, which is in no layer of cmake/TarnLayers.cmake")
        set(failed TRUE)
      elseif(dep_layer AND NOT dep_layer IN_LIST reach)
        message(SEND_ERROR "${target} (layer ${layer}) links ${dep} (layer ${dep_layer}): not an "
                           "allowed edge of cmake/TarnLayers.cmake")
        set(failed TRUE)
      endif()
    endforeach()
  endforeach()
  if(failed)
    message(FATAL_ERROR "the libraries' dependencies break the layering table")
  endif()
endfunction()

tarn_layer(platform DIRS src/platform TARGETS platform)
tarn_layer(hashing DIRS src/hashing TARGETS hashing)
tarn_layer(common DIRS src/common TARGETS common USES platform hashing)
tarn_layer(split_info DIRS src/split_info TARGETS split_info USES common)
tarn_layer(p2pcommand DIRS src/p2pcommand TARGETS p2pcommand USES common)
# Sibling edge: the resource hub's exchanges send and answer commands of the peer protocol's
# command classes (P2PCommand, P2PSCmdResponse).
tarn_layer(p2scommand DIRS src/p2scommand TARGETS p2scommand USES p2pcommand common)
tarn_layer(statcommand DIRS src/statcommand TARGETS statcommand USES common)
# The admin protocol's codec reuses the peer protocol's BlockRange for ReportPartFile.
tarn_layer(admincommand DIRS src/admincommand TARGETS admincommand USES p2pcommand common)
tarn_layer(monitorcommand DIRS src/monitorcommand TARGETS monitorcommand USES common)
tarn_layer(event DIRS src/distserver/event TARGETS event USES common)
tarn_layer(catalogue DIRS src/distserver/catalogue TARGETS catalogue USES event split_info common)
tarn_layer(upload DIRS src/distserver/upload TARGETS upload USES catalogue event p2pcommand common)
tarn_layer(hub DIRS src/distserver/hub TARGETS hub
           USES upload catalogue event p2scommand statcommand common)
tarn_layer(admin DIRS src/distserver/admin TARGETS admin USES admincommand catalogue event common)
tarn_layer(monitor DIRS src/distserver/monitor TARGETS monitor USES monitorcommand event common)
tarn_layer(app DIRS src/distserver/app TARGETS app USES admin monitor hub upload platform)
tarn_layer(distnode DIRS src/distserver/app/programs TARGETS distnode USES app)

# The download library's interface (its one header) is what updwatch loads at run time; the
# library itself is a shared object of its own.
tarn_layer(fetchlib_api DIRS fetchlib/fetchlib.h TARGETS fetchlib_api)
tarn_layer(fetchlib DIRS fetchlib TARGETS fetchlib USES fetchlib_api common)
# updwatch computes file identifiers with the catalogue's hashing.
tarn_layer(updwatch DIRS updwatch TARGETS updwatch_core updwatch
           USES fetchlib_api catalogue p2scommand common platform)
tarn_layer(setupkit_api DIRS setupkit/setupkit.h TARGETS setupkit_api)
tarn_layer(setupkit DIRS setupkit TARGETS setupkit USES setupkit_api platform common)

tarn_layer(distpeer DIRS tools/distpeer TARGETS peerclient distpeer
           USES catalogue p2pcommand common)
tarn_layer(distctl DIRS tools/distctl TARGETS distctlcore distctl
           USES admincommand monitorcommand catalogue distpeer)
tarn_layer(distcid DIRS tools/distcid TARGETS distcid USES catalogue split_info common)
tarn_layer(setupcall DIRS tools/setupcall TARGETS setupcall USES setupkit_api)

# Tests, benchmarks and fuzz targets may use everything; only the include forms are checked.
tarn_layer(tests DIRS tests bench fuzz
           USES distnode updwatch fetchlib setupkit distpeer distctl distcid setupcall)
