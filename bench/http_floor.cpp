// The floor of /GetUserInfo's work on this machine: what any server must spend on a request of
// the comparison bench, and nothing more. Per request it makes the system calls the service's
// own rules require (one receive, its two log lines in one write to an appended file, one
// send) from a bare epoll loop per core: no parser beyond finding the header's end,
// no formatting beyond the two lines, no locks, no allocation. A server that makes the
// same calls can hardly do better; how far one stays behind is what its own machinery costs.
//
//   http_floor HOST PORT TEST_ID [LOOPS]   (in the directory where log/websocket.log is to go;
//                                        LOOPS: how many epoll loops, default one per core)

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int logFd = -1;
std::string reply;
std::string testId;

// A request's two lines in the service's form (local time, "[I] ", the text), in one write.
void logLines(const char* id) {
  char lines[512];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char header[64];
  std::strftime(header, sizeof header, "%Y/%m/%d %H:%M:%S [I] ", &tm);
  const int n = std::snprintf(lines, sizeof lines,
                              "%sajax request for user info\n%sajax test send user id=%s\n", header,
                              header, id);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof lines) return;  // ids here are short
  if (::write(logFd, lines, static_cast<std::size_t>(n)) < 0) std::perror("http_floor: log");
}

// Answers every complete request in `pending`; returns false when the client must go.
bool answer(int fd, std::string& pending) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
    pending.erase(0, end + 4);
    logLines(testId.c_str());
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      return false;  // the bench's replies always fit the socket buffer
    }
  }
  return pending.size() < 64 * 1024;
}

void serve(int listenFd) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = listenFd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &lev);
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> events(256);
  char buf[16 * 1024];
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listenFd) {
        int c;
        while ((c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event ev{.events = EPOLLIN | EPOLLRDHUP | EPOLLET, .data = {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          pending[c];
        }
        continue;
      }
      bool keep = true;
      for (;;) {  // edge-triggered: read until the socket is drained
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          std::string& p = pending[fd];
          p.append(buf, static_cast<std::size_t>(r));
          keep = answer(fd, p);
          if (!keep || static_cast<std::size_t>(r) < sizeof buf) break;
        } else {
          keep = r < 0 && (errno == EAGAIN || errno == EINTR);
          break;
        }
      }
      if (!keep) {
        pending.erase(fd);
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int loopsGiven = argc == 5 ? std::atoi(argv[4]) : 0;
  if ((argc != 4 && argc != 5) || (argc == 5 && loopsGiven < 1)) {
    std::fprintf(stderr, "usage: http_floor HOST PORT TEST_ID [LOOPS]\n");
    return 2;
  }
  testId = argv[3];
  reply =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
      "Content-Length: " +
      std::to_string(testId.size()) + "\r\n\r\n" + testId;
  ::mkdir("log", 0755);
  logFd = ::open("log/websocket.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (logFd < 0 || ::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("http_floor");
    return 1;
  }
  // One loop per core (or LOOPS), each on a descriptor of its own for the listening socket,
  // woken alone.
  std::vector<std::thread> loops;
  const unsigned count = loopsGiven > 0 ? static_cast<unsigned>(loopsGiven)
                                        : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < count; ++i) loops.emplace_back(serve, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  serve(fd);
}
