# The shared library's defined dynamic symbols (demangled) must be exactly LIST's lines, and its
# SONAME must be SONAME. With STATIC set, the sealed static library's global strong symbols must
# be LIST's lines and the start-up's symbol, which programs that link it keep with --undefined.
# Inputs: NM, READELF, SHARED, STATIC, SONAME, LIST.
file(STRINGS ${LIST} expected REGEX "^[^#]")
list(SORT expected)

# compare(what, actual): fails with the symbols that differ from `expected` either way.
function(compare what actual want)
  list(SORT actual)
  list(REMOVE_DUPLICATES actual)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${want})
  set(missing ${want})
  list(REMOVE_ITEM missing ${actual})
  if(extra OR missing)
    list(JOIN extra "\n  " extra)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "${what} differs from ${LIST}\nnot in the list:\n  ${extra}\n"
                        "in the list, not exported:\n  ${missing}")
  endif()
endfunction()

# symbols(file, flags..., out): the names nm prints for `file`, one per entry; `keep` is the
# regular expression the type letter must match.
function(symbols out keep)
  execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]* ?(${keep}) (.+)$")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(dynamic "[A-Za-z]" -D --defined-only -C ${SHARED})
compare("the dynamic symbols of ${SHARED}" "${dynamic}" "${expected}")

execute_process(COMMAND ${READELF} -dW ${SHARED} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "\\(SONAME\\) +Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "${SHARED} has not the SONAME ${SONAME}:\n${dyn}")
endif()

if(STATIC)
  symbols(global "[TDBR]" -g --defined-only -C ${STATIC})
  # AddressSanitizer's indicators of the exported variables, which its runtime checks for
  # duplicate definitions: the instrumentation's, not the library's.
  list(FILTER global EXCLUDE REGEX "^__odr_asan[._]")
  set(want ${expected} orvane_core_startup)
  compare("the global symbols of ${STATIC}" "${global}" "${want}")
endif()
message(STATUS "exports match ${LIST}")
