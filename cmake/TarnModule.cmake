# tarn_module(<name> [DEPS <targets...>])
# One static library per directory under src/, built from every .cpp in it. DEPS names what it
# needs from outside the project; the libraries of the project it links and its include root come
# from its layer in cmake/TarnLayers.cmake.
function(tarn_module name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Test code may name libraries that the tree does not build (yet): those are skipped, and the
# layering check fails the configure step if one of them is defined later.
function(tarn_existing_deps out)
  set(result)
  foreach(dep ${ARGN})
    if(TARGET ${dep} OR dep MATCHES "::" OR dep MATCHES "^-")
      list(APPEND result ${dep})
    else()
      file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY TARN_SKIPPED_DEPS "${dir}|${dep}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
