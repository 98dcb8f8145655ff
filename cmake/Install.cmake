# Install rules: the service, and the logging library as a CMake package, so that another project
# writes find_package(wstest CONFIG REQUIRED) and links wstest::log.
#
# Installed layout (under the prefix):
#   bin/ws_server                 (Windows: ws_server.exe, README.md and examples/ at the top, a
#                                  folder to unzip and run; cmake/Packaging.cmake zips it)
#   include/wstest/log/  the headers of wstest_log's file set (log/CMakeLists.txt), and nothing
#                        else (#include <wstest/log/log.hpp>)
#   <libdir>/libwstest_log.a
#   <libdir>/cmake/wstest/  package configuration, version file and exported targets
#
# Components: "service" (the executable) and "dev" (library, headers, package configuration);
# cmake/Packaging.cmake makes one Debian package of each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WSTEST_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/wstest")

if(WIN32)
  # Double-clicked or started from a console in its folder: the sample test data and the
  # browser page come along, and the README says how to use them.
  install(TARGETS ws_server RUNTIME DESTINATION . COMPONENT service)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION . COMPONENT service)
  install(FILES "${PROJECT_SOURCE_DIR}/examples/websocket-test.xml"
                "${PROJECT_SOURCE_DIR}/examples/try.html"
          DESTINATION examples COMPONENT service)
else()
  install(TARGETS ws_server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)
endif()

# The exported target is named by the namespace plus its EXPORT_NAME: wstest::log, the same name
# the alias gives it inside this build.
set_target_properties(wstest_log PROPERTIES EXPORT_NAME log)
# The headers need C++20 (consteval format checks): a user of the installed library gets it.
target_compile_features(wstest_log PUBLIC cxx_std_20)
# The file set's base is the repository root, so log/log.hpp lands in include/wstest/log/.
set(WSTEST_HEADER_DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wstest")
install(TARGETS wstest_log EXPORT wstestTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  FILE_SET HEADERS DESTINATION "${WSTEST_HEADER_DESTINATION}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# installed-headers.txt in the build tree: each installed header's path below the prefix, one a
# line, taken from the file set; scripts/test.sh checks the installation and the Debian package
# against it.
get_target_property(_wstest_headers wstest_log HEADER_SET)
get_target_property(_wstest_header_base wstest_log HEADER_DIRS)
get_target_property(_wstest_log_dir wstest_log SOURCE_DIR)
set(_wstest_header_list "")
foreach(_header IN LISTS _wstest_headers)
  cmake_path(ABSOLUTE_PATH _header BASE_DIRECTORY "${_wstest_log_dir}" NORMALIZE)
  cmake_path(RELATIVE_PATH _header BASE_DIRECTORY "${_wstest_header_base}")
  string(APPEND _wstest_header_list "${WSTEST_HEADER_DESTINATION}/${_header}\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/installed-headers.txt"
  CONTENT "${_wstest_header_list}")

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
