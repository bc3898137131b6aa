# SPDX-License-Identifier: Apache-2.0
# Build options shared by every target: warnings, sanitizers, floating-point rules.

option(LENTORA_WERROR "Treat warnings as errors" OFF)
option(LENTORA_BUILD_TESTS "Build the unit and end-to-end tests" ON)
option(LENTORA_BUILD_BENCH "Build the benchmarks" OFF)
option(LENTORA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(LENTORA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

# The lens arithmetic's order of operations is part of its result: never contract a*b+c into a
# fused multiply-add and never use fast-math, anywhere in the project.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(LENTORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LENTORA_FUZZ needs clang (CC=clang CXX=clang++); tools/fuzz.sh sets it up")
  endif()
  # Coverage for libFuzzer in every target; the fuzz targets themselves link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(LENTORA_SANITIZE)
  set(_lentora_sanitizers ${LENTORA_SANITIZE})
  # An out-of-range float-to-integer cast is undefined behaviour that -fsanitize=undefined does not
  # check by itself.
  if(LENTORA_SANITIZE MATCHES "undefined")
    string(APPEND _lentora_sanitizers ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${_lentora_sanitizers} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_lentora_sanitizers})
endif()

# The optional parts (the Python module, the frei0r filter, the fuzz replays that need clang's
# FuzzedDataProvider.h): AUTO builds each when what it needs is found and says so when it is not;
# ON fails the configuration instead, so that a build asked to test a part cannot quietly drop
# it and its tests (tools/test.sh asks for every part); OFF leaves it out.
foreach(_lentora_part PYTHON FREI0R FUZZ_REPLAYS)
  set(LENTORA_${_lentora_part} AUTO CACHE STRING "Build this optional part: AUTO, ON or OFF")
  set_property(CACHE LENTORA_${_lentora_part} PROPERTY STRINGS AUTO ON OFF)
endforeach()

# lentora_optional_missing(PART NAME WHAT): the part NAME cannot be built for want of WHAT. Fails
# when the part was asked for (ON), otherwise says so; the caller then leaves the part out.
function(lentora_optional_missing part name what)
  if(NOT LENTORA_${part} STREQUAL "AUTO")
    message(FATAL_ERROR "lentora: ${name} cannot be built (LENTORA_${part}=${LENTORA_${part}}); "
                        "not found: ${what}")
  endif()
  message(STATUS "lentora: ${name} is not built (LENTORA_${part}=AUTO); not found: ${what}")
endfunction()

function(lentora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
  if(LENTORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
