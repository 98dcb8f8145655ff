#include "server/soft/platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "server/soft/platform/posix/cpu_quota.hpp"

namespace wstest::server::platform {

namespace cgroup {
namespace {

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Whether the comma-separated `list` holds `item` ("cpu" is not "cpuset").
bool hasItem(std::string_view list, std::string_view item) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// A path as mountinfo writes it: blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view code = text.substr(i + 1, 3);
    if (text[i] == '\\' && code.size() == 3 &&
        code.find_first_not_of("01234567") == std::string_view::npos) {
      out.push_back(
          static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The group's directory and each one above it, up to the mount point. `path` is the group as
// /proc/self/cgroup names it, `root` the part of the hierarchy mounted at `mountPoint`. A group
// outside that part (as a container sees its host's groups) counts as the mount point's own.
std::vector<std::string> upToRoot(std::string mountPoint, std::string_view root,
                                  std::string_view path) {
  std::string_view below = path;
  if (root != "/") {
    const bool inside =
        path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
    below = inside ? path.substr(root.size()) : std::string_view();
  }
  if (!below.starts_with('/') || below.find("/..") != std::string_view::npos) below = {};
  while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.pop_back();
  std::string dir = mountPoint == "/" ? std::string() : mountPoint;
  const std::size_t base = dir.size();
  dir.append(below);
  while (dir.size() > base && dir.back() == '/') dir.pop_back();
  std::vector<std::string> dirs;
  for (; dir.size() > base; dir.resize(dir.rfind('/'))) dirs.push_back(dir);
  dirs.push_back(mountPoint);
  return dirs;
}

std::optional<double> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return static_cast<double>(n);
}

}  // namespace

QuotaDirs quotaDirs(std::string_view procSelfCgroup, std::string_view procSelfMountinfo) {
  // /proc/self/cgroup: "ID:controllers:path", the v2 hierarchy's with no controllers.
  std::optional<std::string_view> v2Path, v1Path;
  forEachLine(procSelfCgroup, [&](std::string_view line) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2Path = path;
    } else if (hasItem(controllers, "cpu") && !v1Path) {
      v1Path = path;
    }
  });
  // mountinfo: "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER".
  QuotaDirs dirs;
  forEachLine(procSelfMountinfo, [&](std::string_view line) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 10) return;
    const auto dash = std::find(w.begin() + 6, w.end(), std::string_view("-"));
    if (w.end() - dash < 4) return;
    const std::string_view type = dash[1];
    const std::string_view super = dash[3];
    const std::string root = unescape(w[3]);
    const std::string mountPoint = unescape(w[4]);
    if (type == "cgroup2" && v2Path && dirs.v2.empty()) {
      dirs.v2 = upToRoot(mountPoint, root, *v2Path);
    } else if (type == "cgroup" && v1Path && dirs.v1.empty() && hasItem(super, "cpu")) {
      dirs.v1 = upToRoot(mountPoint, root, *v1Path);
    }
  });
  return dirs;
}

std::optional<double> cpusOfCpuMax(std::string_view cpuMax) {
  const std::vector<std::string_view> w = words(cpuMax.substr(0, cpuMax.find('\n')));
  if (w.size() != 2 || w[0] == "max") return std::nullopt;
  const std::optional<double> quota = number(w[0]);
  const std::optional<double> period = number(w[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> cpusOfCfsQuota(std::string_view quotaUs, std::string_view periodUs) {
  const std::optional<double> quota = number(quotaUs);
  const std::optional<double> period = number(periodUs);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

}  // namespace cgroup

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The CPUs the process's affinity lets it run on; 0 where the system does not say.
unsigned affinityCpus() {
#if defined(__linux__)
  // A set large enough for the machine: the system refuses one smaller than its own.
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (errno != EINVAL) return 0;
  }
#endif
  return 0;
}

}  // namespace

std::optional<double> cgroup::quotaCpus() {
  const std::optional<std::string> groups = readFile("/proc/self/cgroup");
  const std::optional<std::string> mounts = readFile("/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;
  const QuotaDirs dirs = quotaDirs(*groups, *mounts);
  std::optional<double> least;
  const auto take = [&](std::optional<double> cpus) {
    if (cpus && (!least || *cpus < *least)) least = cpus;
  };
  for (const std::string& dir : dirs.v2) {
    if (const auto text = readFile(dir + "/cpu.max")) take(cpusOfCpuMax(*text));
  }
  for (const std::string& dir : dirs.v1) {
    const auto quota = readFile(dir + "/cpu.cfs_quota_us");
    const auto period = readFile(dir + "/cpu.cfs_period_us");
    if (quota && period) take(cpusOfCfsQuota(*quota, *period));
  }
  return least;
}

// A quota of 1.5 CPUs lets the process run on two at a time, each part of the time: it counts
// as two.
unsigned usableCpus() {
  unsigned cpus = affinityCpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const std::optional<double> quota = cgroup::quotaCpus()) {
    cpus = std::min(cpus, static_cast<unsigned>(std::ceil(*quota)));
  }
  return std::max(1u, cpus);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
#if defined(OPEN_MAX)
      // A system whose hard limit is unlimited may still refuse more than its own ceiling for
      // the soft one (macOS does).
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
      ::setrlimit(RLIMIT_NOFILE, &lim);
#endif
    }
  }
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of their own, which
// waits for them in sigwait(): a request stays pending until that thread takes it, and no
// handler runs in whichever thread the system picks. (With a handler, the thread sanitizer's
// runtime lost a request now and then, and the service never stopped.) The block stays after
// the object ends, until endByStopRequest: a second Ctrl-C while the service closes its log
// waits for it.
struct StopRequests::State {
  sigset_t requests;
  std::atomic<bool> ending{false};  // the waiter is to return without a request
  std::thread waiter;
};

StopRequests::StopRequests(IoContext& ioc, std::function<void(int)> onStop)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigemptyset(&s.requests);
  sigaddset(&s.requests, SIGINT);
  sigaddset(&s.requests, SIGTERM);
  // Threads start with their creator's mask: the io threads, started after this, block the
  // requests too. So does the log's dispatcher, which blocks every such signal itself.
  ::pthread_sigmask(SIG_BLOCK, &s.requests, nullptr);
  s.waiter = std::thread([&s, &ioc, onStop = std::move(onStop)] {
    int request = 0;
    while (::sigwait(&s.requests, &request) != 0) {
    }
    if (s.ending.load()) return;
    platform::post(ioc.get_executor(), [onStop, request] { onStop(request); });
  });
}

StopRequests::~StopRequests() {
  // A waiter still waiting is woken by a request of its own, sent to it alone.
  state_->ending = true;
  ::pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
}

void endByStopRequest(int request) {
#if defined(__SANITIZE_ADDRESS__)
  // Death by a signal skips the leak check that a normal exit runs: run it now. A report
  // ends the process here with the sanitizer's exit status.
  __lsan_do_leak_check();
#endif
  std::signal(request, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, request);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // blocked since StopRequests
  std::raise(request);
  std::_Exit(128 + request);  // the signal is blocked somehow: end all the same
}

}  // namespace wstest::server::platform
