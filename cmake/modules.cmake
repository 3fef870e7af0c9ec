# Each module is one static library whose headers are visible only to the
# targets that link it: the module's folder is exposed through a per-module
# include root holding a single link named after the module, so
# `#include "core/byte_buffer.h"` works in a target that links at_core and
# fails to compile anywhere else.
function(at_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  endif()
  if(ARG_SOURCES)
    add_library(at_${name} STATIC ${ARG_SOURCES})
    target_include_directories(at_${name} PUBLIC ${root})
    target_link_libraries(at_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    at_no_exceptions(at_${name})
  else()
    add_library(at_${name} INTERFACE)
    target_include_directories(at_${name} INTERFACE ${root})
    target_link_libraries(at_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(at_no_exceptions target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -fno-exceptions)
  endif()
endfunction()

# Collects the sources of a module folder, sub-folders included.
macro(at_glob_sources out)
  file(GLOB_RECURSE ${out} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
endmacro()
