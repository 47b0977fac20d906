# Installs the built library into a fresh prefix, then builds and runs a C consumer against it:
# with find_package(orvane) in a project that enables only C, and with the flags pkg-config prints
# for the installed orvane.pc, compiled as `cc -std=c11 -Wall -Wextra -Werror`.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CC, SANITIZE.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_round_trip what)
  if(NOT last_output MATCHES "c consumer: round trip ok")
    message(FATAL_ERROR "unexpected output of the ${what}: ${last_output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(NOT EXISTS ${prefix}/include/orvane/orvane.h)
  message(FATAL_ERROR "orvane/orvane.h was not installed")
endif()

set(sanitize "")
set(flags "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE})
  set(flags "-DCMAKE_C_FLAGS=${sanitize}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/c_consumer)
expect_round_trip("find_package consumer")

file(GLOB_RECURSE pcfiles ${prefix}/*/orvane.pc)
if(NOT pcfiles)
  message(FATAL_ERROR "no orvane.pc installed under ${prefix}")
endif()
list(GET pcfiles 0 pcfile)
get_filename_component(pcdir ${pcfile} DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(${PKG_CONFIG} --cflags --libs orvane)
string(STRIP "${last_output}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
run(${CC} -std=c11 -Wall -Wextra -Werror ${sanitize} ${SOURCE_DIR}/main.c
    -o ${WORK_DIR}/c-consumer-pc ${pcflags})
# A shared liborvane is found where it was installed, as a user of pkg-config would point to it.
set(ENV{LD_LIBRARY_PATH} ${pcdir}/..)
run(${WORK_DIR}/c-consumer-pc)
expect_round_trip("pkg-config consumer")
message(STATUS "C consumers built with find_package and pkg-config ran against ${prefix}")
