# How a folder declares itself. Sources are found, never listed: a folder's target takes every
# .cpp below it that no deeper target claims, and NAME_test.cpp files become its test program.

enable_testing()
include(GoogleTest)

add_custom_target(programs)
add_custom_target(benchmarks)
add_custom_target(fuzzers)

include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# Tests spend their time compiling, not running.
set(KESTRUNE_TEST_OPTIONS -O0 -g0)

# One precompiled header for each kind of source, shared by all targets of that kind.
function(_kestrune_precompile kind)
  cmake_parse_arguments(arg "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/precompiled.cpp CONTENT "")
  add_library(precompiled_${kind} OBJECT ${PROJECT_BINARY_DIR}/precompiled.cpp)
  target_link_libraries(precompiled_${kind} PRIVATE fmt::fmt ${arg_DEPS})
  target_compile_options(precompiled_${kind} PRIVATE ${arg_OPTIONS})
  target_precompile_headers(precompiled_${kind} PRIVATE ${arg_HEADERS})
endfunction()

set(standard_headers <algorithm> <array> <atomic> <chrono> <deque> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <unordered_map> <variant> <vector>
    <fmt/format.h> <tl/expected.hpp>)
set(test_headers <gtest/gtest.h> <gmock/gmock.h>)
_kestrune_precompile(plain HEADERS ${standard_headers})
_kestrune_precompile(plain_test HEADERS ${standard_headers} ${test_headers}
                     DEPS GTest::gmock OPTIONS ${KESTRUNE_TEST_OPTIONS})
if(KESTRUNE_APP)
  # The app waits for people and for the core; optimising it lightly halves its build.
  set(KESTRUNE_QT_OPTIONS -O1)
  set(qt_headers <QByteArray> <QDateTime> <QDir> <QFile> <QHash> <QMap> <QObject> <QPointer> <QSet>
      <QString> <QTimer> <QUrl> <QVariant>)
  set(widget_headers <QAbstractItemView> <QApplication> <QBoxLayout> <QLabel> <QLineEdit>
      <QMouseEvent> <QPainter> <QPainterPath> <QWidget>)
  _kestrune_precompile(qt HEADERS ${standard_headers} ${qt_headers}
                       DEPS Qt6::Core OPTIONS ${KESTRUNE_QT_OPTIONS})
  _kestrune_precompile(qt_test HEADERS ${standard_headers} ${test_headers} ${qt_headers}
                       DEPS Qt6::Core GTest::gmock OPTIONS ${KESTRUNE_TEST_OPTIONS})
  _kestrune_precompile(widgets HEADERS ${standard_headers} ${qt_headers} ${widget_headers}
                       DEPS Qt6::Widgets OPTIONS ${KESTRUNE_QT_OPTIONS})
  _kestrune_precompile(widgets_test
                       HEADERS ${standard_headers} ${test_headers} ${qt_headers} ${widget_headers}
                       DEPS Qt6::Widgets GTest::gmock OPTIONS ${KESTRUNE_TEST_OPTIONS})
endif()

# Sets `sources`, `headers` and `tests` to this folder's own files.
macro(_kestrune_find_sources)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cpp *.h)
  foreach(other IN LISTS folders)
    if(other MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/")
      list(FILTER sources EXCLUDE REGEX "^${other}/")
    endif()
  endforeach()
  # Each system's side of platform/ lies in a folder named after it, within the project: a folder
  # of that name above the checkout says nothing.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/(.*/)?linux/")
  else()
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/(.*/)?windows/")
  endif()
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
endmacro()

# Sets `kind` from the QT and WIDGETS flags.
macro(_kestrune_choose_kind)
  set(kind plain)
  if(arg_WIDGETS)
    set(kind widgets)
    list(APPEND arg_DEPS Qt6::Widgets)
  elseif(arg_QT)
    set(kind qt)
    list(APPEND arg_DEPS Qt6::Core)
  endif()
endmacro()

function(_kestrune_set_kind target kind)
  target_precompile_headers(${target} REUSE_FROM precompiled_${kind})
  if(kind MATCHES "_test$")
    target_compile_options(${target} PRIVATE ${KESTRUNE_TEST_OPTIONS})
  elseif(NOT kind STREQUAL plain)
    target_compile_options(${target} PRIVATE ${KESTRUNE_QT_OPTIONS})
    set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
endfunction()

function(_kestrune_add_tests target kind)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;NEEDS" ${ARGN})
  if(NOT arg_SOURCES OR KESTRUNE_FUZZ)
    return()
  endif()
  add_executable(${target} ${arg_SOURCES})
  _kestrune_set_kind(${target} ${kind}_test)
  target_link_libraries(${target} PRIVATE ${arg_DEPS} test_main_${kind})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(arg_NEEDS)
    add_dependencies(${target} ${arg_NEEDS})
  endif()
  if(WIN32)
    # The libraries' line tables are for the programs' debug files; a test program leaves them out.
    target_link_options(${target} PRIVATE LINKER:--strip-debug)
  endif()
  # Labelled with the top folder and the kind, so that a run can pick, say, the core's tests that
  # need no widgets.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top ${folder})
  # Windows' own test programs, which only a Windows build has, are picked apart from the others.
  if(folder MATCHES "^tests/windows/")
    set(top windows)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_PREFIX ${target}. PROPERTIES LABELS "${top};${kind}")
endfunction()

# kestrune_library(NAME [QT | WIDGETS] [DEPS ...] [TEST_DEPS ...] [TEST_NEEDS programs...])
function(kestrune_library name)
  cmake_parse_arguments(arg "QT;WIDGETS" "" "DEPS;TEST_DEPS;TEST_NEEDS" ${ARGN})
  _kestrune_find_sources()
  _kestrune_choose_kind()
  add_library(${name} STATIC ${sources} ${PROJECT_BINARY_DIR}/precompiled.cpp)
  _kestrune_set_kind(${name} ${kind})
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  _kestrune_add_tests(${name}_test ${kind} SOURCES ${tests} DEPS ${name} ${arg_TEST_DEPS}
                      NEEDS ${arg_TEST_NEEDS})
endfunction()

# kestrune_program(NAME [QT | WIDGETS] [DEPS ...]): a deliverable, left in bin/.
function(kestrune_program name)
  cmake_parse_arguments(arg "QT;WIDGETS" "" "DEPS" ${ARGN})
  _kestrune_find_sources()
  _kestrune_choose_kind()
  add_executable(${name} ${sources})
  _kestrune_set_kind(${name} ${kind})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(programs ${name})
  if(WIN32)
    kestrune_windows_resources(${name})
  endif()
endfunction()

# kestrune_tests(NAME [QT | WIDGETS] [DEPS ...] [NEEDS programs...]): a folder of nothing but tests.
function(kestrune_tests name)
  cmake_parse_arguments(arg "QT;WIDGETS" "" "DEPS;NEEDS" ${ARGN})
  _kestrune_find_sources()
  _kestrune_choose_kind()
  _kestrune_add_tests(${name} ${kind} SOURCES ${sources} ${tests} DEPS ${arg_DEPS}
                      NEEDS ${arg_NEEDS})
endfunction()

# kestrune_benchmark(NAME [QT | WIDGETS] [DEPS ...] [NEEDS programs...]): a program for `./dev bench`.
# The tests run it with --quick, which only shows that it still works.
function(kestrune_benchmark name)
  cmake_parse_arguments(arg "QT;WIDGETS" "" "DEPS;NEEDS" ${ARGN})
  _kestrune_find_sources()
  _kestrune_choose_kind()
  set(target ${name}_bench)
  add_executable(${target} ${sources})
  _kestrune_set_kind(${target} ${kind})
  target_link_libraries(${target} PRIVATE ${arg_DEPS})
  set_target_properties(${target} PROPERTIES
                        OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/benchmarks)
  if(arg_NEEDS)
    add_dependencies(${target} ${arg_NEEDS})
  endif()
  add_dependencies(benchmarks ${target})
  add_test(NAME bench.${name} COMMAND ${target} --quick)
  # A quick sitting still starts and measures every program, which under a sanitizer and a full
  # machine takes most of the usual four minutes; it only has to finish.
  set_tests_properties(bench.${name} PROPERTIES TIMEOUT 600)
endfunction()

# kestrune_fuzzers([QT] DEPS ...): each NAME_fuzz.cpp here is a libFuzzer target. Other builds run
# it as a test over the inputs kept in tests/fuzz/corpus/NAME.
function(kestrune_fuzzers)
  cmake_parse_arguments(arg "QT" "" "DEPS" ${ARGN})
  _kestrune_choose_kind()
  file(GLOB sources CONFIGURE_DEPENDS *_fuzz.cpp)
  foreach(source IN LISTS sources)
    cmake_path(GET source STEM target)
    string(REGEX REPLACE "_fuzz$" "" name ${target})
    add_executable(${target} ${source})
    _kestrune_set_kind(${target} ${kind})
    target_link_libraries(${target} PRIVATE ${arg_DEPS})
    set_target_properties(${target} PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${target})
    if(KESTRUNE_FUZZ)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${target} PRIVATE fuzz_replay_main)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${target} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    endif()
  endforeach()
endfunction()
