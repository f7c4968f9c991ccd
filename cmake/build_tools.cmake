# The programs of build_tools/ run during the build. A cross build makes them with the build
# machine's own compiler and libraries. `kestrune_build_tool(NAME)` sets NAME_tool for the COMMAND
# and DEPENDS of a custom command.
set(KESTRUNE_BUILD_TOOLS brotli_dictionary)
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
