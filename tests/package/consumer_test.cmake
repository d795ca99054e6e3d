# cmake -P: installs BUILD_TREE into WORK/install, builds the consumer
# project against it with TOOLCHAIN and runs it with EMULATOR; then checks
# that the consumer configured with OTHER_TOOLCHAIN (the other width) fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${WORK}/install)
foreach(file bin/Corvane.dll bin/corvane.exe include/corvane.h lib/libCorvane.dll.a lib/Corvane.lib
             lib/cmake/Corvane/CorvaneConfig.cmake lib/cmake/Corvane/CorvaneConfigVersion.cmake)
  if(NOT EXISTS ${WORK}/install/${file})
    message(FATAL_ERROR "the installed tree has no ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK}/right -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_PREFIX_PATH=${WORK}/install -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/right)
run(${EMULATOR} ${WORK}/right/consumer.exe)
message(STATUS "${run_output}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK}/wrong
                        -DCMAKE_TOOLCHAIN_FILE=${OTHER_TOOLCHAIN}
                        -DCMAKE_PREFIX_PATH=${WORK}/install
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "a consumer of the other width was not refused:\n${out}")
endif()
if(NOT err MATCHES "CorvaneConfigVersion.cmake|bit\\)")
  message(FATAL_ERROR "the other width failed for another reason:\n${err}")
endif()
message(STATUS "the other width was refused at configure time")
