# Packages made by CPack from the install rules (cmake/Install.cmake).
#
# Linux: Debian packages.
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTEST_TESTS=OFF
#   ninja -C build/package
#   cd build/package && cpack -G DEB
# gives ws-server_<version>_<arch>.deb (the service, /usr/bin/ws_server) and
# libwstest-log-dev_<version>_<arch>.deb (the logging library, its headers and CMake package).
#
# Windows: a zip to unzip and run.
#   cmake --preset windows && cmake --build --preset windows
#   cd build/windows && cpack -G ZIP
# gives ws_server-<version>-win64.zip: ws_server.exe, README.md and examples/ in one folder. The
# library for mingw-w64 users is installed by cmake --install (component dev).
set(CPACK_PACKAGE_NAME "wstest")
set(CPACK_PACKAGE_VENDOR "wstest")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "wstest developers <wstest@localhost>")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL service)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_FILE_NAME "ws_server-${PROJECT_VERSION}-win64")  # the folder in the zip
  set(CPACK_ARCHIVE_SERVICE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL service dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends of the executable's package come from the shared libraries it links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME "ws-server")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION "net")
# The first line of each description is the package's synopsis.
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "local WebSocket and HTTP test backend for client development
ws_server answers a client's requests with fixed test data: a test user id over plain HTTP and
over WebSocket, and the XML document ./websocket-test.xml over WebSocket. It logs every request
to ./log/websocket.log in the directory it is started from.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libwstest-log-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# A static library and headers: nothing for dpkg-shlibdeps to read. The exported package finds
# fmt (headers and shared library) and the threads library, so the fmt development package is
# what it needs.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "asynchronous logging library of ws_server (static library, headers)
A logging call formats its line and hands it to a dispatcher thread that writes it to the console
or to a file rotated by lines, size and day. Headers under /usr/include/wstest/log; in CMake,
find_package(wstest CONFIG REQUIRED) and link wstest::log.")

include(CPack)
