# orvane_find_libsodium(): makes the imported target orvane::libsodium (libsodium's header
# directory and library) unless it exists. Used by the project and by the installed package's
# orvaneConfig.cmake, in the consumer's build: everything it sets stays inside the function, and
# nothing goes to the cache. pkg-config, where it is installed, only hints where to look; without
# a libsodium it leaves no target, and the caller reports that.
include_guard(GLOBAL)

function(orvane_find_libsodium)
  if(TARGET orvane::libsodium)
    return()
  endif()
  set(hint_include "")
  set(hint_lib "")
  find_program(pkg_config NAMES pkg-config NO_CACHE)
  if(pkg_config)
    execute_process(COMMAND ${pkg_config} --variable=includedir libsodium
                    OUTPUT_VARIABLE hint_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${pkg_config} --variable=libdir libsodium
                    OUTPUT_VARIABLE hint_lib OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  find_path(include_dir sodium.h HINTS ${hint_include} NO_CACHE)
  find_library(library NAMES sodium libsodium HINTS ${hint_lib} NO_CACHE)
  if(NOT include_dir OR NOT library)
    return()
  endif()
  add_library(orvane::libsodium UNKNOWN IMPORTED)
  set_target_properties(orvane::libsodium PROPERTIES
    IMPORTED_LOCATION "${library}" INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
endfunction()
