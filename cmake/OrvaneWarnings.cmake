# orvane_warnings(target): the warning set that every target of the project's own code builds
# with; errors too with ORVANE_WERROR (ON in every preset, OFF by default for those who package).
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor -Wformat=2
                                           -Wimplicit-fallthrough)
  if(ORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Checks the lock annotations (GUARDED_BY, REQUIRES, ...); the beta part checks the declared
    # lock order (ACQUIRED_BEFORE/AFTER), within one function at a time.
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local -Wthread-safety
                                             -Wthread-safety-beta)
  endif()
endfunction()
