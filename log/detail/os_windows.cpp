// The library on Windows: files through handles, the local calendar through the C runtime, the
// standard streams as the console's handles.
//
// What differs from POSIX, and why:
// - The log file is opened shared for reading, writing and deleting, so that another program can
//   read the live file and a rotation can rename it while it is open. A program that holds the
//   file open without sharing deletion makes that rename fail; the rotation then reports it and
//   tries again at the next line, as after any failed rename.
// - Appends go to the end of the file whatever the handle's position: a write whose offset is all
//   ones is the system's atomic append, which lines of several processes cannot interleave.
// - No permission bits: a new file gets the access rules of its directory.
// - Errors are given as the errno values they stand for, so the library's texts read as on POSIX.
// - Paths are UTF-8, as everywhere in the library; the wide-character calls take them.

#include <cerrno>
#include <cstdint>
#include <string>

#include <windows.h>

#include "log/detail/fs.hpp"
#include "log/detail/os.hpp"

namespace wstest::log::detail {
namespace {

HANDLE handle(File file) { return reinterpret_cast<HANDLE>(file); }
File fileOf(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h); }

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// Fails as a POSIX call does: errno set, -1 returned.
int failed() {
  errno = errnoOf(::GetLastError());
  return -1;
}

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns from 1601; the library counts seconds from 1970.
std::int64_t secondsSince1970(const FILETIME& t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kFrom1601To1970 = 11'644'473'600;
  // Rounded towards the past, as on POSIX.
  const std::int64_t seconds = ticks / kTicksPerSecond - (ticks % kTicksPerSecond < 0 ? 1 : 0);
  return seconds - kFrom1601To1970;
}

int describe(HANDLE h, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h, &data)) return failed();
  // A link to a directory (a symbolic link or a junction) is examined itself, as on POSIX: the
  // clean-up never follows it.
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                   (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  info.size = static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                        data.nFileSizeLow);
  info.modified = secondsSince1970(data.ftLastWriteTime);
  info.id = {data.dwVolumeSerialNumber,
             (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
  return 0;
}

}  // namespace

File FileSystem::openAppend(const std::string& path) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) failed();
  return fileOf(h);
}

File FileSystem::openRead(const std::string& path) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) failed();
  return fileOf(h);
}

std::int64_t FileSystem::read(File file, char* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
  if (!::ReadFile(handle(file), buf, want, &got, nullptr)) return failed();
  return got;
}

std::int64_t FileSystem::write(File file, const char* buf, std::size_t n) {
  OVERLAPPED atEnd{};
  atEnd.Offset = 0xFFFFFFFF;
  atEnd.OffsetHigh = 0xFFFFFFFF;
  DWORD put = 0;
  const DWORD want = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
  if (!::WriteFile(handle(file), buf, want, &put, &atEnd)) return failed();
  return put;
}

int FileSystem::truncate(File file, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handle(file), FileEndOfFileInfo, &end, sizeof end)) {
    return failed();
  }
  return 0;
}

int FileSystem::sync(File file) { return ::FlushFileBuffers(handle(file)) ? 0 : failed(); }

int FileSystem::close(File file) { return ::CloseHandle(handle(file)) ? 0 : failed(); }

int FileSystem::examine(File file, FileInfo& info) { return describe(handle(file), info); }

int FileSystem::examine(const std::string& path, FileInfo& info) {
  // Opened for its attributes alone; a directory needs backup semantics, and a link is examined
  // itself, not what it points to.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed();
  const int r = describe(h, info);
  ::CloseHandle(h);
  return r;
}

int FileSystem::rename(const std::string& from, const std::string& to) {
  return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                         : failed();
}

int FileSystem::list(const std::string& dir, std::vector<std::string>& names) {
  WIN32_FIND_DATAW entry{};
  const HANDLE h = ::FindFirstFileW((wide(dir) + L"\\*").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return failed();
  do {
    const std::string name = utf8(entry.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(h, &entry));
  const DWORD end = ::GetLastError();
  ::FindClose(h);
  if (end != ERROR_NO_MORE_FILES) {
    errno = errnoOf(end);
    return -1;
  }
  return 0;
}

int FileSystem::remove(const std::string& path) {
  return ::DeleteFileW(wide(path).c_str()) ? 0 : failed();
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// The console's handles rather than the C runtime's descriptors: bytes go out as they are,
// with no line-ending translation.
void writeAll(Stream to, std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(to == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(out, bytes.data(), want, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

}  // namespace wstest::log::detail
