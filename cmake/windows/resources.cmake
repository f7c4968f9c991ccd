# What every Windows program carries: its manifest (run as the user who starts it, sharp on every
# monitor, made for Windows 10 and later), the logo as icon 101, and a version block.
enable_language(RC)

find_program(KESTRUNE_RSVG rsvg-convert REQUIRED)
set(KESTRUNE_ICON ${PROJECT_BINARY_DIR}/windows/Kestrune.ico)
set(logo ${PROJECT_SOURCE_DIR}/app/ui_kit/pictures/logo.svg)
set(pictures)
set(render)
foreach(size 16 20 24 32 40 48 64 128 256)
  set(picture ${PROJECT_BINARY_DIR}/windows/icon/${size}.png)
  list(APPEND pictures ${picture})
  list(APPEND render COMMAND ${KESTRUNE_RSVG} -w ${size} -h ${size} -o ${picture} ${logo})
endforeach()
add_custom_command(
  OUTPUT ${KESTRUNE_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/windows/icon
  ${render}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make_icon.py ${KESTRUNE_ICON} ${pictures}
  DEPENDS ${logo} ${CMAKE_CURRENT_LIST_DIR}/make_icon.py
  COMMENT "Making the program icon")
add_custom_target(windows_icon DEPENDS ${KESTRUNE_ICON})

set(KESTRUNE_WINDOWS_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})
function(kestrune_windows_resources target)
  set(name ${target})
  set(description ${target})
  set(folder ${PROJECT_BINARY_DIR}/windows)
  set(manifest ${folder}/${target}.manifest)
  set(icon ${KESTRUNE_ICON})
  configure_file(${KESTRUNE_WINDOWS_TEMPLATES}/program.manifest.in ${manifest} @ONLY)
  configure_file(${KESTRUNE_WINDOWS_TEMPLATES}/program.rc.in ${folder}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${folder}/${target}.rc)
  set_source_files_properties(${folder}/${target}.rc PROPERTIES
                              OBJECT_DEPENDS "${KESTRUNE_ICON};${manifest}")
  add_dependencies(${target} windows_icon)
endfunction()
