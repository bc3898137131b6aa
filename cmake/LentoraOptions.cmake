# Build options shared by every target: warnings, sanitizers, floating-point rules.

option(LENTORA_WERROR "Treat warnings as errors" OFF)
option(LENTORA_BUILD_TESTS "Build the unit and end-to-end tests" ON)
option(LENTORA_BUILD_BENCH "Build the benchmarks" OFF)
option(LENTORA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(LENTORA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

# The lens arithmetic's order of operations is part of its result: never contract a*b+c into a
# fused multiply-add and never use fast-math, anywhere in the project.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(LENTORA_SANITIZE)
  add_compile_options(-fsanitize=${LENTORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LENTORA_SANITIZE})
endif()

function(lentora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(LENTORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
