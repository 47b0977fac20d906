# Seals the static library's code: links OBJECTS into the one relocatable object OUTPUT and makes
# local every symbol it defines as global and hidden, the library's internals. What stays global
# is the public API (default visibility) and weak definitions, inline functions and template
# instances, which a program may hold copies of too and whose copies the linker must keep merging.
# Inputs: LINKER, OBJCOPY, READELF, OUTPUT, OBJECTS (a ;-list).
execute_process(COMMAND ${LINKER} -r -o ${OUTPUT} ${OBJECTS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not link ${OUTPUT}")
endif()
execute_process(COMMAND ${READELF} -sW ${OUTPUT} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not read the symbols of ${OUTPUT}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(hidden "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +GLOBAL +HIDDEN +([0-9]+|COM) +([^ ]+)$")
    string(APPEND hidden "${CMAKE_MATCH_2}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.local "${hidden}")
if(hidden STREQUAL "")
  return()
endif()
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUTPUT}.local ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not localise the hidden symbols of ${OUTPUT}")
endif()
