# Recorded source paths (caller annotations in the log) are relative to this project's source
# tree, also when it is built inside another project.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(WSTEST_FUZZ)
  # Every library of a fuzz build gets the coverage the fuzzer steers by and the sanitizers that
  # turn a fault into a finding; the fuzz targets link libFuzzer itself (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(WSTEST_SANITIZE)
  add_compile_options(-fsanitize=${WSTEST_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${WSTEST_SANITIZE})
endif()

# Warnings for the project's own targets only; third-party headers come in as system headers.
function(wstest_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
endfunction()

# wstest_os(VAR): sets VAR to the name under which each subsystem keeps the code of the platform
# being built for: windows, or posix for Linux, macOS and the other POSIX systems.
function(wstest_os var)
  if(WIN32)
    set(${var} windows PARENT_SCOPE)
  else()
    set(${var} posix PARENT_SCOPE)
  endif()
endfunction()
