# Install rules: the service, and the logging library as a CMake package and a pkg-config
# package, so that another project writes find_package(wstest CONFIG REQUIRED) and links
# wstest::log, or takes `pkg-config --cflags --libs wstest-log`.
#
# Installed layout (under the prefix; <libdir> is lib/<multiarch>, e.g. lib/x86_64-linux-gnu,
# where the system has such a directory, else lib):
#   bin/ws_server                              (Windows: bin/ws_server.exe)
#   share/man/man1/ws_server.1.gz              (not on Windows)
#   share/doc/ws-server/  README.md, copyright, changelog.gz, examples/websocket-test.xml and
#                         examples/try.html
#   include/wstest/log/   the library's public headers (log/CMakeLists.txt), and in detail/ the
#                         internals they include, and nothing else (#include <wstest/log/log.hpp>)
#   <libdir>/libwstest_log.a, or with BUILD_SHARED_LIBS libwstest_log.so.<version> with its
#                         SONAME link libwstest_log.so.<major> and libwstest_log.so
#   <libdir>/cmake/wstest/     package configuration, version file and exported targets
#   <libdir>/pkgconfig/wstest-log.pc
#   share/doc/libwstest-log-dev/  copyright, changelog.gz
# The folder names under share/doc are those of the Debian packages.
#
# Components: "service" (the executable, its manual page and documents) and "dev" (library,
# headers, package configurations, their documents); cmake/Packaging.cmake makes one Debian
# package of each. A shared library's runtime part (the library and its SONAME link) is the
# component "runtime". "zip" (Windows; installed only when asked for by name) is the folder of
# the Windows zip: ws_server.exe with the sample test data beside it.
#
# installed-files.txt in the build tree lists what the install must hold, one
# "COMPONENT KIND PATH" a line (KIND: header, a public one; included, a header that only the
# public ones include; or file. PATH below the prefix); scripts/check-package.sh checks the
# installation and the Debian packages against it.

# Debian's multiarch directory whatever the prefix (GNUInstallDirs takes it only for /usr):
# the dynamic linker, pkg-config and find_package look there under /usr/local too, and the
# Debian packages need it.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32 AND NOT APPLE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WSTEST_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/wstest")
set(WSTEST_SERVICE_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/ws-server")
set(WSTEST_DEV_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/libwstest-log-dev")
set(wstest_manifest "")
macro(wstest_installs component kind path)
  string(APPEND wstest_manifest "${component} ${kind} ${path}\n")
endmacro()

# ---- documents: the licence as a Debian copyright file, the changelog, the manual page
set(doc_dir "${PROJECT_BINARY_DIR}/doc")
# The copyright file takes the holder and the terms from LICENSE: the terms as a field, each
# line indented by a blank and an empty line written " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission [^\n].*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the terms")
endif()
set(copyright_line "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " licence_terms " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" licence_terms "${licence_terms}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in" "${doc_dir}/copyright" @ONLY)
# The changelog's newest entry is the release being built (and the Debian packages' version).
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog.in" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^wstest \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in: its newest entry (${newest}) is not for version "
    "${PROJECT_VERSION}: add one for it")
endif()
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${doc_dir}/changelog" @ONLY)

if(NOT WIN32)
  # Debian's documents are compressed with gzip -9n (no name, no time stamp: the same bytes at
  # every build).
  find_program(WSTEST_GZIP gzip REQUIRED)
  set(compressed "")
  foreach(pair IN ITEMS "${doc_dir}/changelog|${doc_dir}/changelog.gz"
                        "${PROJECT_SOURCE_DIR}/packaging/ws_server.1|${doc_dir}/ws_server.1.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 in)
    list(GET pair 1 out)
    add_custom_command(OUTPUT "${out}"
      COMMAND "${WSTEST_GZIP}" -9nc "${in}" > "${out}"
      DEPENDS "${in}" VERBATIM)
    list(APPEND compressed "${out}")
  endforeach()
  add_custom_target(wstest_docs ALL DEPENDS ${compressed})
endif()

# ---- the service
if(TARGET ws_server)
  install(TARGETS ws_server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)
  wstest_installs(service file "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:ws_server>")
  if(BUILD_SHARED_LIBS AND NOT WIN32)
    # The library beside it in <libdir>, wherever the prefix is.
    file(RELATIVE_PATH bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(ws_server PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  set(service_docs README.md copyright)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${doc_dir}/copyright"
          DESTINATION "${WSTEST_SERVICE_DOCDIR}" COMPONENT service)
  install(FILES "${PROJECT_SOURCE_DIR}/examples/websocket-test.xml"
                "${PROJECT_SOURCE_DIR}/examples/try.html"
          DESTINATION "${WSTEST_SERVICE_DOCDIR}/examples" COMPONENT service)
  list(APPEND service_docs examples/websocket-test.xml examples/try.html)
  if(WIN32)
    # The zip's folder: double-clicked or started from a console in its folder, ws_server.exe
    # finds the sample test data in its working directory, and the README says how to use it.
    install(TARGETS ws_server RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
                  "${PROJECT_SOURCE_DIR}/examples/websocket-test.xml"
                  "${PROJECT_SOURCE_DIR}/examples/try.html"
            DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  else()
    install(FILES "${doc_dir}/ws_server.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
            COMPONENT service)
    wstest_installs(service file "${CMAKE_INSTALL_MANDIR}/man1/ws_server.1.gz")
    install(FILES "${doc_dir}/changelog.gz" DESTINATION "${WSTEST_SERVICE_DOCDIR}"
            COMPONENT service)
    list(APPEND service_docs changelog.gz)
  endif()
  foreach(f IN LISTS service_docs)
    wstest_installs(service file "${WSTEST_SERVICE_DOCDIR}/${f}")
  endforeach()
endif()

# ---- the logging library
# The exported target is named by the namespace plus its EXPORT_NAME: wstest::log, the same name
# the alias gives it inside this build.
set_target_properties(wstest_log PROPERTIES EXPORT_NAME log)
set(WSTEST_HEADER_DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/wstest/log")
install(TARGETS wstest_log EXPORT wstestTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  PUBLIC_HEADER DESTINATION "${WSTEST_HEADER_DESTINATION}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
get_target_property(public_headers wstest_log PUBLIC_HEADER)
foreach(header IN LISTS public_headers)
  cmake_path(GET header FILENAME name)
  wstest_installs(dev header "${WSTEST_HEADER_DESTINATION}/${name}")
endforeach()
get_target_property(detail_headers wstest_log WSTEST_PUBLIC_DETAIL_HEADERS)
install(FILES ${detail_headers} DESTINATION "${WSTEST_HEADER_DESTINATION}/detail" COMPONENT dev)
foreach(header IN LISTS detail_headers)
  cmake_path(GET header FILENAME name)
  wstest_installs(dev included "${WSTEST_HEADER_DESTINATION}/detail/${name}")
endforeach()
if(BUILD_SHARED_LIBS AND NOT WIN32)
  wstest_installs(runtime file "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:wstest_log>")
  wstest_installs(runtime file "${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:wstest_log>")
  wstest_installs(dev file "${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:wstest_log>")
elseif(NOT BUILD_SHARED_LIBS)
  wstest_installs(dev file "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:wstest_log>")
endif()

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
foreach(f IN ITEMS wstestConfig.cmake wstestConfigVersion.cmake wstestTargets.cmake)
  wstest_installs(dev file "${WSTEST_INSTALL_CMAKEDIR}/${f}")
endforeach()

# The pkg-config file. Its prefix is the one of the install itself (cmake --install --prefix,
# or /usr in a Debian package), so it is written when the install runs; the rest now.
if(NOT WIN32)
  foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  # A static library brings the threads it starts to the link line; a shared one has them.
  if(BUILD_SHARED_LIBS)
    set(pc_libs "")
    set(pc_libs_private "-pthread")
  else()
    set(pc_libs " -pthread")
    set(pc_libs_private "")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/packaging/wstest-log.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/wstest-log.pc.body" @ONLY)
  set(pc_dir "${PROJECT_BINARY_DIR}/pkgconfig")
  install(CODE "
    file(READ \"${pc_dir}/wstest-log.pc.body\" body)
    file(WRITE \"${pc_dir}/install/wstest-log.pc\" \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
    file(INSTALL \"${pc_dir}/install/wstest-log.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
    COMPONENT dev)
  wstest_installs(dev file "${CMAKE_INSTALL_LIBDIR}/pkgconfig/wstest-log.pc")

  install(FILES "${doc_dir}/copyright" "${doc_dir}/changelog.gz"
          DESTINATION "${WSTEST_DEV_DOCDIR}" COMPONENT dev)
  wstest_installs(dev file "${WSTEST_DEV_DOCDIR}/copyright")
  wstest_installs(dev file "${WSTEST_DEV_DOCDIR}/changelog.gz")
endif()

file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/installed-files.txt" CONTENT "${wstest_manifest}")
