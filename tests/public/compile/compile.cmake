# Compiles SOURCE with ORVANE_CASE=CASE (syntax only) against the library's headers.
# Case 0 must compile. Any other case must fail, and every error the compiler reports must be on
# the line marked "// case CASE" and match EXPECT: an error elsewhere, or for another reason,
# means the case no longer tests what it says.
# Every case is compiled with -Wall -Wextra -Wconversion -Werror, as a careful consumer would; the
# control case with OTHER_CXX too, when it is set.
# Inputs: CXX, OTHER_CXX, SOURCE, INCLUDE, CASE, EXPECT.
set(warnings -Wall -Wextra -Wconversion -Werror -fdiagnostics-color=never)
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only ${warnings} -I${INCLUDE} -DORVANE_CASE=${CASE} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE EQUAL 0)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the control case does not compile with ${CXX}:\n${out}")
  endif()
  if(OTHER_CXX)
    execute_process(
      COMMAND ${OTHER_CXX} -std=c++20 -fsyntax-only ${warnings} -I${INCLUDE} -DORVANE_CASE=0
              ${SOURCE}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the control case does not compile with ${OTHER_CXX}:\n${out}")
    endif()
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, but must not")
endif()

file(STRINGS ${SOURCE} lines)
set(number 0)
set(marked "")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// case ${CASE}$")
    set(marked ${number})
  endif()
endforeach()
if(NOT marked)
  message(FATAL_ERROR "no line marked // case ${CASE} in ${SOURCE}")
endif()

string(REGEX MATCHALL "[^\n]*views\\.cpp:[0-9]+:[0-9]+: (fatal )?error: [^\n]*" errors "${out}")
if(NOT errors)
  message(FATAL_ERROR "case ${CASE} failed without an error in the file:\n${out}")
endif()
foreach(error IN LISTS errors)
  string(REGEX MATCH "views\\.cpp:([0-9]+):" _ "${error}")
  if(NOT CMAKE_MATCH_1 EQUAL marked)
    message(FATAL_ERROR "case ${CASE}: an error off its line ${marked}:\n${error}\n\n${out}")
  endif()
  if(NOT error MATCHES "${EXPECT}")
    message(FATAL_ERROR "case ${CASE}: not the expected error (${EXPECT}):\n${error}\n\n${out}")
  endif()
endforeach()
message(STATUS "case ${CASE} refused as expected: ${errors}")
