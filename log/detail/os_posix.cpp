// The library on POSIX systems: files through descriptors, the local calendar through the C
// library (which reads TZ), the standard streams as descriptors 1 and 2.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#endif

#include "log/detail/fs.hpp"
#include "log/detail/os.hpp"

namespace wstest::log::detail {
namespace {

int fd(File file) { return static_cast<int>(file); }

// Device and inode together name one file, since inode numbers repeat across devices; the pair
// survives a rename, so it still identifies a file that a rotation has moved.
void describe(const struct stat& st, FileInfo& info) {
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modified = static_cast<std::int64_t>(st.st_mtime);
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// With O_APPEND each write lands at the current end, so after truncate() cuts a file from 100
// bytes to 60 the next write starts at 60 and leaves no gap.
File FileSystem::openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
}

File FileSystem::openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::int64_t FileSystem::read(File file, char* buf, std::size_t n) {
  return ::read(fd(file), buf, n);
}

std::int64_t FileSystem::write(File file, const char* buf, std::size_t n) {
  return ::write(fd(file), buf, n);
}

int FileSystem::truncate(File file, std::int64_t size) {
  return ::ftruncate(fd(file), static_cast<off_t>(size));
}

int FileSystem::sync(File file) { return ::fsync(fd(file)); }

int FileSystem::close(File file) { return ::close(fd(file)); }

int FileSystem::examine(File file, FileInfo& info) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return -1;
  describe(st, info);
  return 0;
}

// lstat examines a symbolic link itself, so a link to a directory does not count as a directory.
int FileSystem::examine(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  describe(st, info);
  return 0;
}

// An existing `to` is replaced without an error, so a caller that must keep it has to check first.
int FileSystem::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int FileSystem::list(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // Cleared again because emplace_back may allocate and leave errno set.
    errno = 0;
  }
  // Saved because closedir may change errno. On failure `names` keeps the entries read so far.
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}

int FileSystem::remove(const std::string& path) { return ::unlink(path.c_str()); }

bool isPathSeparator(char c) { return c == '/'; }

bool localCalendar(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

void writeStream(Stream to, std::string_view bytes) {
  const int out = to == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(out, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void endProcess(int status) { std::_Exit(status); }

#if defined(__linux__)
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// The futex itself: the standard library's wait first spins and yields the processor a few times
// with a system call each, which is what a parked writer must not cost.
namespace {
void futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  static_assert(sizeof(word) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG,
            value, nullptr, nullptr, 0);
}
}  // namespace

void park(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
  futex(word, FUTEX_WAIT, value);  // EAGAIN when the word moved on, EINTR: both mean look again
}
void wakeOne(const std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE, 1); }
void wakeAll(const std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE, INT32_MAX); }
#else
int usableCpus() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Elsewhere the standard library's wait, which the system's own address wait serves.
void park(const std::atomic<std::uint32_t>& word, std::uint32_t value) { word.wait(value); }
void wakeOne(const std::atomic<std::uint32_t>& word) {
  const_cast<std::atomic<std::uint32_t>&>(word).notify_one();
}
void wakeAll(const std::atomic<std::uint32_t>& word) {
  const_cast<std::atomic<std::uint32_t>&>(word).notify_all();
}
#endif

std::thread startThread(std::function<void()> body) {
  // A thread starts with its creator's signal mask: block the asynchronous signals around its
  // start, and leave the creator as it was whether or not the start succeeds.
  sigset_t asynchronous;
  sigfillset(&asynchronous);
  // What the thread's own work raises stays deliverable to it: faults, an abort, a write to a
  // closed pipe or beyond the file size limit (the program decides what those do).
  for (const int own :
       {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ}) {
    sigdelset(&asynchronous, own);
  }
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &asynchronous, &before);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  return std::thread(std::move(body));
}

}  // namespace wstest::log::detail
