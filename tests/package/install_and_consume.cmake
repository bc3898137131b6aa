# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, runs the installed program with no module path given,
# then configures, builds and runs a small host against find_package(Lentora CONFIG) there.
# Run by CTest as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#   -DCXX_COMPILER=... -DCXX_FLAGS=... -DBUILD_TYPE=... -P install_and_consume.cmake
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR CXX_COMPILER BUILD_TYPE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file bin/lentora lib/lentora/Lentora.so lib/lentora/lentora_oiio.so lib/lentora/lentora-preview
             lib/lentora/lentora_exr.so lib/lentora/lentora_tiff.so lib/lentora/lentora_png.so
             lib/lentora/lentora_jpeg.so
             include/lentora/host/host_api.h
             include/lentora_host/effect.h lib/cmake/Lentora/LentoraConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# The installed program finds the installed module by itself.
run("the installed lentora info" ${CMAKE_COMMAND} -E env --unset=LENTORA_MODULE
    ${prefix}/bin/lentora info)
if(NOT last_output MATCHES "Lentora")
  message(FATAL_ERROR "the installed lentora info did not describe the module:\n${last_output}")
endif()

# The installed program reads and writes the core formats itself and every other format through
# the installed OpenImageIO bridge.
run("the installed lentora demo" ${CMAKE_COMMAND} -E env --unset=LENTORA_MODULE
    ${prefix}/bin/lentora demo ${WORK_DIR}/demo)
run("the installed lentora writing Targa" ${CMAKE_COMMAND} -E env --unset=LENTORA_MODULE
    ${prefix}/bin/lentora render ${WORK_DIR}/demo/chart.png ${WORK_DIR}/demo/chart.tga --fov 60)
if(NOT EXISTS ${WORK_DIR}/demo/chart.tga)
  message(FATAL_ERROR "the installed lentora wrote no Targa file:\n${last_output}")
endif()

# The installed program hands preview over to the installed lentora-preview: a missing input is
# that program's refusal (exit 3), not a missing program (exit 5).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LENTORA_MODULE
                        ${prefix}/bin/lentora preview ${WORK_DIR}/no-such-input.png
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 3 OR NOT err MATCHES "no such file")
  message(FATAL_ERROR "the installed lentora preview did not reach lentora-preview (${status}):\n${err}")
endif()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run("running the consumer" ${WORK_DIR}/consumer/lentora_consumer)
message(STATUS "${last_output}")
