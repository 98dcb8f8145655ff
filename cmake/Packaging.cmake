# Debian packages made by CPack from the install rules (cmake/Install.cmake):
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTEST_TESTS=OFF
#   ninja -C build/package ws_server wstest_log
#   cd build/package && cpack -G DEB
# gives ws-server_<version>_<arch>.deb (the service, /usr/bin/ws_server) and
# libwstest-log-dev_<version>_<arch>.deb (the logging library, its headers and CMake package).
set(CPACK_PACKAGE_NAME "wstest")
set(CPACK_PACKAGE_VENDOR "wstest")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local WebSocket and HTTP test backend, with its logging library")
set(CPACK_PACKAGE_CONTACT "wstest developers <wstest@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL service dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends of the executable's package come from the shared libraries it links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME "ws-server")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION "net")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "Local test backend for client development\n"
  "ws_server answers a client's requests with fixed test data: a test user id over plain HTTP\n"
  "and WebSocket, and the XML document ./websocket-test.xml over WebSocket. It logs every\n"
  "request to ./log/websocket.log.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libwstest-log-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# A static library and headers: nothing for dpkg-shlibdeps to read. The exported package finds
# fmt (headers and shared library) and the threads library, so the fmt development package is
# what it needs.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Asynchronous logging library of ws_server (static library and headers)\n"
  "A logging call formats its line and hands it to a dispatcher thread that writes it to the\n"
  "console or to a file with rotation by lines, size and day. CMake:\n"
  "find_package(wstest CONFIG REQUIRED) and link wstest::log.")

include(CPack)
