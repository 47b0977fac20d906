# The test-only fault interposer (fault.hpp) and `orvane_fault_test`. Included by every test area
# that uses it; the first include defines the target, later ones do nothing, so the areas'
# order of inclusion does not matter.
include_guard(GLOBAL)

# An object library: its objects go into every executable that links it, so the __wrap_ symbols
# are there whether or not the test calls the interface. The wrap options travel with it.
add_library(orvane_fault OBJECT ${CMAKE_CURRENT_LIST_DIR}/fault.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc.cpp)
target_include_directories(orvane_fault PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_options(orvane_fault INTERFACE
  "LINKER:--wrap=mmap" "LINKER:--wrap=munmap" "LINKER:--wrap=mprotect"
  "LINKER:--wrap=mlock" "LINKER:--wrap=munlock" "LINKER:--wrap=getrandom"
  "LINKER:--wrap=orvane_vgetrandom_find" "LINKER:--wrap=orvane_vgetrandom"
  "LINKER:--wrap=ftruncate" "LINKER:--wrap=madvise" "LINKER:--wrap=mremap"
  "LINKER:--wrap=syscall")
orvane_warnings(orvane_fault)

# orvane_fault_test(name SOURCES a.cpp ... [LIBS lib ...] [TIMEOUT seconds])
# `orvane_add_test` with the interposer linked in.
function(orvane_fault_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(extra)
  if(T_TIMEOUT)
    set(extra TIMEOUT ${T_TIMEOUT})
  endif()
  orvane_add_test(${name} SOURCES ${T_SOURCES} LIBS orvane_fault ${T_LIBS} ${extra})
endfunction()
