# Install rules: the public headers, the library, its CMake package (orvane::orvane) and orvane.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# include/orvane holds the public headers alone; the internal ones live beside their sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS orvane EXPORT orvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# A static liborvane needs libsodium in the consumer's link; a shared one carries it.
set(ORVANE_STATIC ON)
set(ORVANE_PC_REQUIRES "Requires: libsodium")
# -lstdc++: the C++ runtime, for a program linked as C (a shared liborvane names it itself).
set(ORVANE_PC_LIBS "-Wl,--undefined=orvane_core_startup -pthread -lstdc++")
if(orvane_type STREQUAL "SHARED_LIBRARY")
  set(ORVANE_STATIC OFF)
  set(ORVANE_PC_REQUIRES "Requires.private: libsodium")
  set(ORVANE_PC_LIBS "-pthread")
endif()

set(ORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvane)
install(EXPORT orvaneTargets NAMESPACE orvane:: DESTINATION ${ORVANE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvaneConfig.cmake INSTALL_DESTINATION ${ORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvaneConfig.cmake ${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/OrvaneLibsodium.cmake DESTINATION ${ORVANE_CMAKE_DIR})

# From a build tree, too: find_package(orvane) with orvane_DIR set to the build directory.
export(EXPORT orvaneTargets NAMESPACE orvane:: FILE ${PROJECT_BINARY_DIR}/orvaneTargets.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/OrvaneLibsodium.cmake
  ${PROJECT_BINARY_DIR}/OrvaneLibsodium.cmake COPYONLY)

# The way from the installed orvane.pc back up to the prefix ("../.." for lib/pkgconfig).
file(RELATIVE_PATH ORVANE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORVANE_PC_TO_PREFIX "${ORVANE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvane.pc.in ${PROJECT_BINARY_DIR}/orvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
