# Installs the built library into a fresh prefix, then configures, builds and runs a consumer
# against it with find_package(orvane); then moves the prefix and builds, links and runs the same
# consumer with the flags pkg-config prints for the installed orvane.pc.
# Checks that the installed headers are the public API alone, and that a consumer declaring the
# core's internals for itself cannot link with them.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX, SANITIZE, INTERNAL (the in-tree library).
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

# The installed headers are the public API alone: no folder of internal headers, no include of
# one (the C header includes the two C headers it needs), and an include of the core's header
# fails.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(header IN LISTS headers)
  if(NOT header MATCHES "^orvane/[a-z_]+\\.(hpp|h)$")
    message(FATAL_ERROR "an internal header was installed: ${header}")
  endif()
  file(STRINGS ${prefix}/include/${header} includes REGEX "#include")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "#include <[a-z_]+>|#include <(stddef|stdint)\\.h>|#include \"orvane/[a-z_]+\\.(hpp|h)\"")
      message(FATAL_ERROR "${header} includes what is not installed: ${line}")
    endif()
  endforeach()
endforeach()
file(WRITE ${WORK_DIR}/core.cpp "#include <orvane/core/buffer.hpp>\nint main() {}\n")
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${prefix}/include ${WORK_DIR}/core.cpp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "orvane/core/buffer.hpp: No such file or directory|'orvane/core/buffer.hpp' file not found")
  message(FATAL_ERROR "#include <orvane/core/buffer.hpp> did not fail for want of the file:\n${out}")
endif()

# A consumer that declares the core's key, page size and purge itself links with the in-tree
# library but not with the installed one, whose only global symbols are the public API.
set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE})
endif()
set(intruder ${CMAKE_CURRENT_LIST_DIR}/intruder.cpp)
run(${CXX} -std=c++20 ${sanitize} ${intruder} -o ${WORK_DIR}/intruder-internal ${INTERNAL}
    -lsodium -pthread)
file(GLOB installed_lib ${prefix}/*/liborvane.a ${prefix}/*/liborvane.so)
execute_process(COMMAND ${CXX} -std=c++20 ${sanitize} ${intruder} -o ${WORK_DIR}/intruder
                        ${installed_lib} -lsodium -pthread
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
foreach(name "Purge\\(\\)" key pageSize)
  if(rc EQUAL 0 OR NOT out MATCHES "undefined reference to[ \n]+`orvane::core::${name}'")
    message(FATAL_ERROR "the installed library let a consumer reach ${name}:\n${out}")
  endif()
endforeach()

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
run(${CXX} -std=c++20 ${sanitize} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${pcflags})
# A shared liborvane is found where it was installed, as a user of pkg-config would point to it.
get_filename_component(libdir ${pcdir} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "consumer: round trip ok")
  message(FATAL_ERROR "unexpected output of the pkg-config consumer: ${last_output}")
endif()
message(STATUS "consumers built with find_package and pkg-config ran against ${prefix}")
