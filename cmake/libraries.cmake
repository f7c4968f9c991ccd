# The outside libraries. Those found through pkg-config are named lib::NAME.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS context json)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
if(WIN32)
  target_link_libraries(GTest::gtest INTERFACE ${KESTRUNE_WINDOWS_PREFIX}/lib/libpcre2-posix.a
                        ${KESTRUNE_WINDOWS_PREFIX}/lib/libpcre2-8.a)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)

function(kestrune_find name)
  pkg_check_modules(${name} REQUIRED QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  # Their own compiler flags would set targets apart from the shared precompiled headers.
  set_property(TARGET PkgConfig::${name} PROPERTY INTERFACE_COMPILE_OPTIONS "")
  add_library(lib::${name} ALIAS PkgConfig::${name})
endfunction()

kestrune_find(archive libarchive)
# The core opens libarchive only when it reads an archive, by the name that the file gives itself.
find_library(KESTRUNE_ARCHIVE_FILE archive HINTS ${archive_LIBRARY_DIRS} REQUIRED)
if(WIN32)
  # An import library names its DLL.
  find_program(KESTRUNE_DLLTOOL ${KESTRUNE_WINDOWS_TRIPLE}-dlltool REQUIRED)
  execute_process(COMMAND ${KESTRUNE_DLLTOOL} --identify ${KESTRUNE_ARCHIVE_FILE}
                  OUTPUT_VARIABLE archive_soname OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT archive_soname MATCHES "[.]dll$")
    message(FATAL_ERROR "${KESTRUNE_ARCHIVE_FILE} names no DLL")
  endif()
  set(KESTRUNE_ARCHIVE_SONAME ${archive_soname})
else()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${KESTRUNE_ARCHIVE_FILE} OUTPUT_VARIABLE archive_headers)
  if(NOT archive_headers MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "${KESTRUNE_ARCHIVE_FILE} names no SONAME")
  endif()
  set(KESTRUNE_ARCHIVE_SONAME ${CMAKE_MATCH_1})
endif()
kestrune_find(crypto libcrypto)
kestrune_find(gcrypt libgcrypt)
kestrune_find(ldns ldns)
kestrune_find(lzo2 lzo2)
kestrune_find(maxminddb libmaxminddb)
if(WIN32)
  # Its static library resolves names through Winsock, which its pkg-config file leaves out, and
  # base, which opens databases, comes after every library that would name it.
  target_link_libraries(PkgConfig::maxminddb INTERFACE ws2_32)
endif()
kestrune_find(nghttp2 libnghttp2)
kestrune_find(pcre2 libpcre2-8)
kestrune_find(psl libpsl)
kestrune_find(re2 re2)
kestrune_find(sodium libsodium)
kestrune_find(sqlite sqlite3)
kestrune_find(ssl libssl libcrypto)
kestrune_find(yaml yaml-0.1)
kestrune_find(nettle nettle)
kestrune_find(snappy snappy)
kestrune_find(zlib zlib)
kestrune_find(zstd libzstd)

if(KESTRUNE_APP AND WIN32)
  # Windows has no session bus.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Network Test Widgets)
elseif(KESTRUNE_APP)
  find_package(Qt6 REQUIRED COMPONENTS Core DBus Gui Network Test Widgets)
endif()
if(KESTRUNE_APP)
  kestrune_find(zbar zbar)
  # The JavaScript engine of override scripts, whose source Debian 12 does not package: it comes
  # from Debian 13's, kept outside the checkout, and app/script_engine compiles it for the target.
  set(KESTRUNE_QUICKJS_VERSION 2025.04.26-1)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/cmake/fetch-quickjs ${KESTRUNE_QUICKJS_VERSION}
                  OUTPUT_VARIABLE KESTRUNE_QUICKJS_SOURCE OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  # A cache emptied since is filled again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRUNE_QUICKJS_SOURCE}/quickjs.c)
endif()
