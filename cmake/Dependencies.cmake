# Where the libraries come from, all of them Debian's packages.
#
# A native build with the system's C++ runtime finds them as installed. A build for another
# runtime (the Windows cross build, or clang with libc++; WSTEST_HEADER_ONLY_DEPS) cannot link
# Debian's compiled fmt or GoogleTest, which are built for GCC's runtime on Linux: it uses the
# header-only forms of Boost, fmt and nlohmann-json from the same packages, and builds GoogleTest
# from its sources (/usr/src/googletest). Their headers come through a directory in the build tree
# that holds only their trees, never /usr/include itself, whose C library headers are the build
# machine's.
if(CMAKE_CROSSCOMPILING OR WSTEST_HEADER_ONLY_DEPS)
  set(WSTEST_HEADER_ONLY_DEPS ON)
  set(include_dir "${PROJECT_BINARY_DIR}/deps/include")
  file(MAKE_DIRECTORY "${include_dir}")
  foreach(tree IN ITEMS boost fmt nlohmann)
    if(NOT EXISTS "/usr/include/${tree}")
      message(FATAL_ERROR "/usr/include/${tree} is missing: scripts/install-deps.sh installs it")
    endif()
    file(CREATE_LINK "/usr/include/${tree}" "${include_dir}/${tree}" SYMBOLIC)
  endforeach()

  # (A project that took this one in may have made these targets already.)
  if(NOT TARGET Boost::headers)
    add_library(Boost::headers INTERFACE IMPORTED)
    set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
                                                    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dir}")
  endif()
  if(NOT TARGET fmt::fmt)
    add_library(fmt::fmt INTERFACE IMPORTED)
    set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
                                              INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dir}"
                                              INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
  endif()
  if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${include_dir}" INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dir}")
  endif()
  if(WSTEST_SERVICE AND NOT WIN32)
    find_package(OpenSSL REQUIRED)  # a C library: any C++ runtime links it
  endif()
  if(WSTEST_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # GoogleTest's own build names its targets GTest::gtest and so on already (1.11 and
    # later); older sources need the names made here.
    foreach(lib IN ITEMS gtest gtest_main gmock)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
  endif()
else()
  # The logging library needs fmt and nlohmann-json; the service (and the bench's Beast peer)
  # Boost and OpenSSL's libcrypto besides.
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  if(WSTEST_SERVICE OR WSTEST_BENCH)
    find_package(Boost 1.81 REQUIRED CONFIG)
  endif()
  if(WSTEST_SERVICE)
    find_package(OpenSSL REQUIRED)
  endif()
  if(WSTEST_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
