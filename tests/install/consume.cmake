# Installs the built library into a fresh prefix, then configures, builds and runs a consumer
# against it with find_package(orvane); then moves the prefix and builds, links and runs the same
# consumer with the flags pkg-config prints for the installed orvane.pc.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX, SANITIZE.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "consumer: round trip ok")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()

# The page layer is the core's own: its header is not installed.
if(EXISTS ${prefix}/include/orvane/pagelet)
  message(FATAL_ERROR "the page layer's header was installed")
endif()

# pkg-config: the flags it prints for the installed orvane.pc build and link the same consumer,
# and the program runs. The prefix is moved first, so that only a relocatable orvane.pc works.
file(RENAME ${prefix} ${prefix}-moved)
set(prefix ${prefix}-moved)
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
if(NOT pcflags MATCHES "-lorvane" OR NOT pcflags MATCHES "-I${prefix}/")
  message(FATAL_ERROR "orvane.pc gives flags for another place or no library: ${pcflags}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE})
endif()
run(${CXX} -std=c++20 ${sanitize} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${pcflags})
run(${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "consumer: round trip ok")
  message(FATAL_ERROR "unexpected output of the pkg-config consumer: ${last_output}")
endif()
message(STATUS "consumers built with find_package and pkg-config ran against ${prefix}")
