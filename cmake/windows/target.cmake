# What building for Windows adds to every target: the system's version and headers, the
# libraries linked statically, and the linker's hardening.
add_compile_definitions(
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  # The outside libraries are static archives, not DLLs.
  SODIUM_STATIC PCRE2_STATIC NGHTTP2_STATICLIB YAML_DECLARE_STATIC
  # GoogleTest's matchers take their regular expressions from PCRE2's POSIX wrapper.
  GTEST_HAS_POSIX_RE=1)
# Big objects: Asio and Beast overflow the default section count.
add_compile_options(-Wa,-mbig-obj)
add_link_options(LINKER:--gc-sections,--dynamicbase,--nxcompat,--high-entropy-va)
# MinGW links its stack protector from libssp.
link_libraries(ssp)

include(${CMAKE_CURRENT_LIST_DIR}/resources.cmake)

set(KESTRUNE_WINDOWS_ZIP ${PROJECT_SOURCE_DIR}/dist/Kestrune-${PROJECT_VERSION}-windows-x64.zip)
