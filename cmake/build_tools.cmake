# The programs of build_tools/ run during the build. A cross build makes them with the build
# machine's own compiler and libraries. `kestrune_build_tool(NAME)` sets NAME_tool for the COMMAND
# and DEPENDS of a custom command.
set(KESTRUNE_BUILD_TOOLS brotli_dictionary)
if(KESTRUNE_APP)
  list(APPEND KESTRUNE_BUILD_TOOLS render_svg)
endif()
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(tools_dir ${PROJECT_BINARY_DIR}/build_tools)
  set(tool_files ${KESTRUNE_BUILD_TOOLS})
  list(TRANSFORM tool_files PREPEND ${tools_dir}/)
  ExternalProject_Add(build_tools
                      SOURCE_DIR ${PROJECT_SOURCE_DIR}/build_tools BINARY_DIR ${tools_dir}
                      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_APP=${KESTRUNE_APP}
                      INSTALL_COMMAND "" BUILD_ALWAYS ON BUILD_BYPRODUCTS ${tool_files})
  foreach(tool IN LISTS KESTRUNE_BUILD_TOOLS)
    set(${tool}_tool ${tools_dir}/${tool})
  endforeach()
else()
  add_subdirectory(build_tools)
  foreach(tool IN LISTS KESTRUNE_BUILD_TOOLS)
    set(${tool}_tool ${tool})
  endforeach()
endif()

# kestrune_svg_pictures(TARGET NAME PREFIX prefix SIZES pixels... FILES drawings... [LAYERS colours]
#                       [BIG]): the drawings made into pictures of each size, as resources of TARGET
# named PREFIX/DRAWING/SIZE.png (see build_tools/render_svg.cpp for LAYERS).
function(kestrune_svg_pictures target name)
  cmake_parse_arguments(arg "BIG" "PREFIX;LAYERS" "SIZES;FILES" ${ARGN})
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(parts "")
  if(arg_LAYERS)
    string(REPLACE "," ";" colours "${arg_LAYERS}")
    list(LENGTH colours count)
    math(EXPR last "${count} - 1")
    set(parts -alpha)
    foreach(i RANGE ${last})
      list(APPEND parts -${i})
    endforeach()
    set(layers --layers ${arg_LAYERS})
  endif()
  set(outputs "")
  foreach(file IN LISTS arg_FILES)
    get_filename_component(stem ${file} NAME_WE)
    foreach(size IN LISTS arg_SIZES)
      foreach(part IN LISTS parts ITEMS "")
        if(NOT (arg_LAYERS AND part STREQUAL ""))
          list(APPEND outputs ${folder}/${stem}/${size}${part}.png)
        endif()
      endforeach()
    endforeach()
  endforeach()
  string(REPLACE ";" "," sizes "${arg_SIZES}")
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${render_svg_tool} ${folder} ${sizes} ${layers} ${arg_FILES}
                     DEPENDS ${render_svg_tool} ${arg_FILES} COMMENT "Drawing the ${name}" VERBATIM)
  set(big "")
  if(arg_BIG)
    set(big BIG_RESOURCES)
  endif()
  qt_add_resources(${target} ${name} PREFIX ${arg_PREFIX} BASE ${folder} ${big} FILES ${outputs})
endfunction()
