# Installed package: the shared library, its header, a CMake package (find_package(pemo_deRaw)
# gives pemo_deRaw::pemo_deRaw) and a pkg-config file. Both find the files relative to where they
# are installed, so `cmake --install --prefix ANY` works.
include(CMakePackageConfigHelpers)

# The log stand-in is installed beside the library; $ORIGIN lets the loader find it there.
set_target_properties(pemo_deRaw PROPERTIES INSTALL_RPATH "$ORIGIN")

set(PEMO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pemo_deRaw)
install(EXPORT pemo_deRawTargets
  NAMESPACE pemo_deRaw::
  FILE pemo_deRawTargets.cmake
  DESTINATION ${PEMO_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pemo_deRawConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pemo_deRawConfig.cmake
  INSTALL_DESTINATION ${PEMO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pemo_deRawConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pemo_deRawConfig.cmake ${PROJECT_BINARY_DIR}/pemo_deRawConfigVersion.cmake
  DESTINATION ${PEMO_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH PEMO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PEMO_PC_TO_PREFIX "${PEMO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/pemo_deRaw.pc.in ${PROJECT_BINARY_DIR}/pemo_deRaw.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pemo_deRaw.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
