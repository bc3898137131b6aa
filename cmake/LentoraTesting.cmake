# SPDX-License-Identifier: Apache-2.0
# Test registration shared by tests/ and fuzz/.
find_package(GTest REQUIRED)
include(GoogleTest)

# lentora_add_test(NAME SOURCES... [LIBS libs...] LABEL unit|e2e|program [PARALLEL tests...]
#                  [TIMING tests...])
#
# A GoogleTest executable whose tests are registered with CTest under LABEL. PARALLEL names the
# tests (Suite.Name) that run their work on several threads: they also carry the label
# `parallel`, which the thread-sanitizer stage of tools/test.sh runs. TIMING names the tests whose
# result depends on timing (they wait for a file or a process state and then signal the program,
# which must still be running): they carry the label `timing` and run alone (RUN_SERIAL), so that
# a machine busy with the other tests does not decide their outcome.
function(lentora_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;PARALLEL;TIMING" ${ARGN})
  if(NOT ARG_LABEL MATCHES "^(unit|e2e|program)$")
    message(FATAL_ERROR "lentora_add_test(${name}): LABEL must be unit, e2e or program")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  lentora_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS "${ARG_LABEL}")
  if(ARG_PARALLEL OR ARG_TIMING)
    # Read by CTest after the discovered tests: a name that no test has is an error there.
    set(_properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    set(_text "")
    set(_tests ${ARG_PARALLEL} ${ARG_TIMING})
    list(REMOVE_DUPLICATES _tests)
    foreach(_test IN LISTS _tests)
      set(_labels ${ARG_LABEL})
      if(_test IN_LIST ARG_PARALLEL)
        list(APPEND _labels parallel)
      endif()
      set(_serial "")
      if(_test IN_LIST ARG_TIMING)
        list(APPEND _labels timing)
        set(_serial " RUN_SERIAL TRUE")
      endif()
      string(APPEND _text
             "set_tests_properties(${_test} PROPERTIES LABELS \"${_labels}\"${_serial})\n")
    endforeach()
    file(WRITE ${_properties} "${_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_properties})
  endif()
endfunction()

# lentora_add_test_module(NAME SOURCES...): a stand-in effect module for the program's tests. It
# stays in its own folder of the build tree, so that bin/ holds only the real module.
function(lentora_add_test_module name)
  add_library(${name} MODULE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  lentora_warnings(${name})
endfunction()
