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
// - Paths are UTF-8, as everywhere in the library; the wide-character calls take them. A name
//   that is not valid UTF-16 still converts back exactly (see wide()).
// - The process ends by terminating itself: its usual end would run code that takes locks
//   after the other threads were stopped wherever they stood (see endProcess()).

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

// Fails as a POSIX call does: errno set, -1 returned.
int failed() {
  errno = errnoOf(::GetLastError());
  return -1;
}

// Paths are carried in UTF-8. A name the system holds that is not valid UTF-16 (a surrogate
// without its pair) has each lone surrogate written as the three bytes that UTF-8 gives its
// code point, and those bytes convert back to that very surrogate: a listed name reaches the
// system again as the name it is, so the clean-up can examine and remove it. Bytes that are
// not UTF-8 at all become U+FFFD, as in the system's own conversion.
std::wstring wide(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool valid = len != 0 && c <= 0xf4 && i + len <= utf8.size();
    std::uint32_t cp = len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(utf8[i + k]);
      valid = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    if (valid && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      valid = false;  // an overlong form, or beyond Unicode
    if (!valid) {
      out += L'\xfffd';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xd800 + (cp >> 10));
      out += static_cast<wchar_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<wchar_t>(cp);  // a lone surrogate too
    }
    i += len;
  }
  return out;
}

std::string utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = w[i];
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < w.size() && w[i + 1] >= 0xdc00 &&
        w[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (w[++i] - 0xdc00u);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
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
  info.size =
      static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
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
  const HANDLE h =
      ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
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

bool localCalendar(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

// The console's handles rather than the C runtime's descriptors: bytes go out as they are,
// with no line-ending translation.
void writeStream(Stream to, std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(to == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(out, bytes.data(), want, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

// Windows has no asynchronous signals to keep from a thread: a console's Ctrl-C runs its handler
// on a thread of the system's own.
std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

int usableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  int n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n > 0 ? n : 1;
}

// The system's own address wait; it keys waiters by address as the futex does.
void park(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
  ::WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &value, sizeof value, INFINITE);
}
void wakeOne(const std::atomic<std::uint32_t>& word) {
  ::WakeByAddressSingle(const_cast<std::atomic<std::uint32_t>*>(&word));
}
void wakeAll(const std::atomic<std::uint32_t>& word) {
  ::WakeByAddressAll(const_cast<std::atomic<std::uint32_t>*>(&word));
}

// The process's usual end (ExitProcess, and so exit() and _Exit()) stops every other thread
// wherever it stands and then runs each library's detach code and the C runtime's end, which
// take locks: one held by a thread that was stopped hangs the end for ever. Terminating the
// process stops every thread and runs nothing after; every byte the library wrote is the
// system's already.
void endProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: the call does not return for the process itself
}

}  // namespace wstest::log::detail
