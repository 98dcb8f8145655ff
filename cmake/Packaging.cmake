# Packages made by CPack from the install rules (cmake/Install.cmake).
#
# Linux: Debian packages.
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTEST_TESTS=OFF \
#     -DWSTEST_MAINTAINER="Your Name <you@example.com>"
#   ninja -C build/package
#   cd build/package && cpack -G DEB
# gives ws-server_<version>_<arch>.deb (the service, /usr/bin/ws_server, its manual page and
# documents) and libwstest-log-dev_<version>_<arch>.deb (the static logging library, its headers,
# CMake and pkg-config packages). Both are clean for lintian (scripts/check-package.sh).
#
# Windows: a zip to unzip and run.
#   cmake --preset windows && cmake --build --preset windows
#   cd build/windows && cpack -G ZIP
# gives ws_server-<version>-win64.zip: one folder with ws_server.exe and, beside it, the sample
# websocket-test.xml, try.html, README.md and LICENSE (the install component "zip"). The library
# for mingw-w64 users is installed by cmake --install (component dev).
set(CPACK_PACKAGE_NAME "wstest")
set(CPACK_PACKAGE_VENDOR "The ws_server authors")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${WSTEST_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL zip)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_FILE_NAME "ws_server-${PROJECT_VERSION}-win64")  # the folder in the zip
  set(CPACK_ARCHIVE_ZIP_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# The Debian packages hold a static library; a shared one would need a package of its own for
# its runtime part, which is not made here. cpack reads this file before it packs.
if(BUILD_SHARED_LIBS)
  file(WRITE "${PROJECT_BINARY_DIR}/CPackRefuseShared.cmake"
    "message(FATAL_ERROR \"the Debian packages are made from a build of the static library: \"\n"
    "  \"configure one without -DBUILD_SHARED_LIBS=ON\")\n")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackRefuseShared.cmake")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL service dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE "wstest")  # the name in the changelog (packaging/changelog.in)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends of the executable's package come from the shared libraries it links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description: the synopsis, then the extended description in lines of at most 80
# characters.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME "ws-server")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION "net")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "local WebSocket and HTTP test backend for client development
ws_server answers a client's requests with fixed test data: a test user id over
plain HTTP and over WebSocket, and the XML document ./websocket-test.xml over
WebSocket. It logs every request to ./log/websocket.log in the directory it is
started from. A sample test data file and a page to try the service from a
browser are in /usr/share/doc/ws-server/examples.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libwstest-log-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# A static library and headers: nothing for dpkg-shlibdeps to read. The exported package finds
# fmt (headers and shared library) and the threads library, so the fmt development package is
# what it needs.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "asynchronous logging library of ws_server (static library, headers)
A logging call formats its line and hands it to a dispatcher thread that writes
it to the console or to a file rotated by lines, size and day. Headers under
/usr/include/wstest/log; in CMake, find_package(wstest CONFIG REQUIRED) and
link wstest::log; elsewhere, pkg-config --cflags --libs wstest-log.")

include(CPack)
