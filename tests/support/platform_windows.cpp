// The tests' platform helpers on Windows.
//
// What differs from POSIX, and why:
// - A standard stream is two things here: the process's handle (GetStdHandle, which the logging
//   library writes to) and the C runtime's descriptor. A capture redirects both.
// - Times are set through a handle opened on the entry itself, links included, in 100 ns steps.
// - No permission bits and no limit on the size of the files a process writes: the tests that
//   need them skip, saying so.
// - Symbolic links need a privilege or developer mode; a link that the system claims to have
//   made is checked for, since Wine reports success and makes nothing.

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include "tests/support/platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace wstest::testing {

namespace {

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

DWORD stdHandleOf(StdStream which) {
  return which == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

}  // namespace

struct StreamCapture::Saved {
  StdStream which = StdStream::out;
  int fd = -1;     // the C runtime's descriptor of the stream
  int saved = -1;  // a copy of what it was
};

StreamCapture::StreamCapture(StdStream which, const std::filesystem::path& file)
    : saved_(std::make_unique<Saved>()), file_(file) {
  saved_->which = which;
  saved_->fd = which == StdStream::out ? 1 : 2;
  std::fflush(nullptr);
  saved_->saved = ::_dup(saved_->fd);
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const int f = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  ::_dup2(f, saved_->fd);
  ::_close(f);
  ::SetStdHandle(stdHandleOf(which), reinterpret_cast<HANDLE>(::_get_osfhandle(saved_->fd)));
}

StreamCapture::~StreamCapture() { restore(); }

std::string StreamCapture::finish() {
  restore();
  return readFile(file_);
}

void StreamCapture::restore() {
  if (saved_->saved < 0) return;
  std::fflush(nullptr);
  // The descriptor's first handle was closed when the capture took its place: the copy is what
  // the stream is now.
  ::_dup2(saved_->saved, saved_->fd);
  ::_close(saved_->saved);
  saved_->saved = -1;
  ::SetStdHandle(stdHandleOf(saved_->which),
                 reinterpret_cast<HANDLE>(::_get_osfhandle(saved_->fd)));
}

std::error_code setModifiedTime(const std::filesystem::path& p, std::int64_t seconds,
                                long nanoseconds) {
  const HANDLE h = ::CreateFileW(
      p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  // FILETIME counts 100 ns from 1601.
  constexpr std::int64_t kFrom1601To1970 = 11'644'473'600;
  const auto ticks =
      static_cast<std::uint64_t>((seconds + kFrom1601To1970) * 10'000'000 + nanoseconds / 100);
  FILETIME t{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &t) != 0;
  const std::error_code ec = ok ? std::error_code() : lastError();
  ::CloseHandle(h);
  return ec;
}

std::error_code makeSymlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const DWORD flags =
      kUnprivileged | (std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return lastError();
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::make_error_code(std::errc::function_not_supported);
  }
  return {};
}

// The tests mount nothing on Windows: one tree, one file system.
std::uint64_t fileSystemOf(const std::filesystem::path& /*p*/, std::error_code& ec) {
  ec.clear();
  return 0;
}

std::filesystem::path unconvertibleName(const std::string& prefix) {
  return std::filesystem::path(std::wstring(prefix.begin(), prefix.end()) + L'\xd800');
}

void setEnvironment(const char* name, const char* value) {
  // The C runtime's copy for getenv, the process's block for the children CreateProcess starts.
  ::_putenv_s(name, value);
  ::SetEnvironmentVariableA(name, value);
}

const char* whyNoModeBits() {
  return "Windows has no permission bits: a new file gets the access rules of its directory";
}

ScopedUmask::ScopedUmask(unsigned /*mask*/) {}
ScopedUmask::~ScopedUmask() = default;

struct FileSizeLimit::Saved {};

const char* FileSizeLimit::unsupported() {
  return "Windows has no limit on the size of the files a process writes; the short writes "
         "through the file-system seam cover the same paths";
}

FileSizeLimit::FileSizeLimit() = default;
FileSizeLimit::~FileSizeLimit() = default;

std::error_code FileSizeLimit::set(std::uint64_t /*bytes*/) {
  return std::make_error_code(std::errc::function_not_supported);
}

std::error_code FileSizeLimit::lift() { return {}; }

}  // namespace wstest::testing
