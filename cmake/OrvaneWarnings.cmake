# orvane_warnings(target): the warning set that every target of the project's own code builds with.
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wnon-virtual-dtor -Wformat=2
                                           -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Checks the lock annotations (GUARDED_BY, REQUIRES, ...); the beta part checks the declared
    # lock order (ACQUIRED_BEFORE/AFTER), within one function at a time.
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local -Wthread-safety
                                             -Wthread-safety-beta)
  endif()
endfunction()
