# The zip that a Windows user unpacks anywhere and starts: KESTRUNE_WINDOWS_ZIP, and beside it the
# programs' and libraries' debug sections, for reading a crash report.
set(programs KestruneCore KestruneHelperService)
if(KESTRUNE_APP)
  list(PREPEND programs Kestrune KestruneScript)
endif()
set(program_files)
foreach(program IN LISTS programs)
  list(APPEND program_files $<TARGET_FILE:${program}>)
endforeach()
if(KESTRUNE_APP)
  set(assets --assets ${PROJECT_BINARY_DIR}/bin/assets)
  set(asset_targets geo_seeds)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE pthread OUTPUT_STRIP_TRAILING_WHITESPACE)
cmake_path(GET runtime PARENT_PATH runtime)
cmake_path(GET pthread PARENT_PATH pthread)
add_custom_target(windows_zip
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/pack.py --output ${KESTRUNE_WINDOWS_ZIP}
          --objdump ${CMAKE_OBJDUMP} --objcopy ${CMAKE_OBJCOPY}
          --system-libraries /usr/${KESTRUNE_WINDOWS_TRIPLE}/lib
          --dlls ${KESTRUNE_WINDOWS_PREFIX}/bin ${runtime} ${pthread}
          --plugins ${KESTRUNE_WINDOWS_PREFIX}/plugins ${assets}
          --extra ${KESTRUNE_ARCHIVE_SONAME}
          ${program_files}
  DEPENDS ${programs} ${asset_targets} ${CMAKE_CURRENT_LIST_DIR}/pack.py
  COMMENT "Packing ${KESTRUNE_WINDOWS_ZIP}"
  VERBATIM)
