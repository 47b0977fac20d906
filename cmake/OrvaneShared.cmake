# orvane_shared_library(target): the settings of a shared liborvane. Its dynamic symbols are the
# public API alone: the code is compiled with hidden visibility (ORVANE_API marks the public
# functions), and the version script orvane.version keeps template instantiations and whatever
# else a compiler makes visible out of the table. tests/abi checks the list. The SONAME carries
# the major version (liborvane.so.0).
include_guard(GLOBAL)

set(ORVANE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/orvane.version)

function(orvane_shared_library target)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${ORVANE_VERSION_SCRIPT}")
  if(NOT ORVANE_SANITIZE)
    # Every symbol the library needs is resolved when it is linked (a sanitizer's runtime is
    # only there in the program).
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME orvane VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${ORVANE_VERSION_SCRIPT})
endfunction()
