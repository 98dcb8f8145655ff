# Install rules: the service, and the logging library as a CMake package, so that another project
# writes find_package(wstest CONFIG REQUIRED) and links wstest::log.
#
# Installed layout (under the prefix):
#   bin/ws_server
#   include/wstest/log/{log,console,file}.hpp, include/wstest/log/detail/...  (#include <wstest/log/log.hpp>)
#   <libdir>/libwstest_log.a
#   <libdir>/cmake/wstest/  package configuration, version file and exported targets
#
# Components: "service" (the executable) and "dev" (library, headers, package configuration);
# cmake/Packaging.cmake makes one Debian package of each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WSTEST_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/wstest")

install(TARGETS ws_server
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)

# The exported target is named by the namespace plus its EXPORT_NAME: wstest::log, the same name
# the alias gives it inside this build.
set_target_properties(wstest_log PROPERTIES EXPORT_NAME log)
# The headers need C++20 (consteval format checks): a user of the installed library gets it.
target_compile_features(wstest_log PUBLIC cxx_std_20)
install(TARGETS wstest_log EXPORT wstestTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The public headers: what a program that logs includes, and the detail headers these include.
# The rest of log/detail/ belongs to the library's sources and is not installed.
install(FILES
    "${PROJECT_SOURCE_DIR}/log/log.hpp"
    "${PROJECT_SOURCE_DIR}/log/console.hpp"
    "${PROJECT_SOURCE_DIR}/log/file.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wstest/log" COMPONENT dev)
install(FILES
    "${PROJECT_SOURCE_DIR}/log/detail/clock.hpp"
    "${PROJECT_SOURCE_DIR}/log/detail/fs.hpp"
    "${PROJECT_SOURCE_DIR}/log/detail/line_writer.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wstest/log/detail" COMPONENT dev)

install(EXPORT wstestTargets
  NAMESPACE wstest::
  FILE wstestTargets.cmake
  DESTINATION "${WSTEST_INSTALL_CMAKEDIR}" COMPONENT dev)

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/wstestConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/wstestConfig.cmake"
  INSTALL_DESTINATION "${WSTEST_INSTALL_CMAKEDIR}")
# Same major version: the library's interface may change with the major number only.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/wstestConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/wstestConfig.cmake"
    "${PROJECT_BINARY_DIR}/wstestConfigVersion.cmake"
  DESTINATION "${WSTEST_INSTALL_CMAKEDIR}" COMPONENT dev)
