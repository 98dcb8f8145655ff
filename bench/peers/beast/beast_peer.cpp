// Boost.Beast peer of ws_server for the comparison bench: the same routes, replies and log lines
// as the service, on Beast's own HTTP parser and websocket::stream, one io_context on one thread:
// a session object per connection, moved on by completion handlers. Started by bench/run.sh; by
// hand:
//
//   beast_peer -addr 127.0.0.1:PORT -testId ID
//
// In its working directory it appends to log/websocket.log (each line one write()) and reads
// ./websocket-test.xml anew for each echo request.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 30318;
  std::string testId = "testUserId";
};

[[noreturn]] void usage(const std::string& complaint) {
  std::fprintf(stderr, "%s\nusage: beast_peer -addr HOST:PORT -testId ID\n", complaint.c_str());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before the one thread starts serving
}

// Flags as the service takes them: one or two dashes, the value next or after "=".
Options parseArgs(int argc, char** argv) {
  Options o;
  std::string addr = "127.0.0.1:30318";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const std::size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
    if (dashes == 0) usage("unexpected argument " + std::string(arg));
    arg.remove_prefix(dashes);
    std::string_view name = arg;
    std::string value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("missing value for -" + std::string(name));
    }
    if (name == "addr") {
      addr = value;
    } else if (name == "testId") {
      o.testId = value;
    } else {
      usage("unknown flag -" + std::string(name));
    }
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) usage("-addr needs HOST:PORT");
  o.host = addr.substr(0, colon);
  if (o.host.empty()) o.host = "0.0.0.0";
  if (colon + 1 == addr.size()) {
    o.port = 80;
  } else {
    char* end = nullptr;
    const long port = std::strtol(addr.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) usage("bad port in -addr " + addr);
    o.port = static_cast<unsigned short>(port);
  }
  return o;
}

Options opts;

// ---- the log: each line one write() to a file opened for appending ----

int logFd = -1;
std::string logLine;  // one thread writes the log: its buffer is reused for every line

// The 20-byte local date and time of a line and its blank, formatted once per second.
std::string_view stamp() {
  static char text[32];
  static std::time_t formatted = -1;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    formatted = now;
  }
  return {text, 20};
}

template <typename... Parts>
void log(const Parts&... parts) {
  logLine.assign(stamp());
  (logLine.append(parts), ...);
  logLine.push_back('\n');
  if (::write(logFd, logLine.data(), logLine.size()) < 0) std::perror("beast_peer: log");
}

// ---- what the routes answer ----

constexpr std::string_view kXmlError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

// The test data, read whole and anew for every request.
bool readTestData(std::string& out, std::string& error) {
  const int fd = ::open("./websocket-test.xml", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::generic_category().message(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // One byte more than the size said, so that the read that finds the end needs no growth; a
  // file that grows meanwhile is still read to its end.
  std::size_t size = 0;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (out.size() == size) out.resize(2 * size);
    const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::generic_category().message(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return true;
}

// The Date header's value, formatted once per second.
std::string_view httpDate() {
  static char text[64];
  static std::time_t formatted = -1;
  static std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted = now;
  }
  return {text, length};
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

void logUserInfo() {
  log("[I] ajax request for user info");
  log("[I] ajax test send user id=", opts.testId);
}

// Echo replies that are done keep their memory for the next ones: a reply of the test data's
// size then costs no fresh allocation, whose pages the kernel would have to fault in anew.
std::vector<std::string> spareReplies;
constexpr std::size_t kSpareReplies = 64;

// ---- connections at once: bounded, so that a reply can still open the test data ----

// Descriptors no connection may take: those open from the start (the standard streams, the log,
// the event loop's own, the listening socket) and the one an echo request opens for its test
// data. With every descriptor held by a connection that open would fail, and clients would get
// the error document in place of the data.
constexpr rlim_t kReservedDescriptors = 32;

class Listener;

// An accepted connection's claim on the bound. It moves with the socket from the HTTP session to
// the WebSocket session; its end lets the listener accept again.
class Slot {
 public:
  explicit Slot(std::weak_ptr<Listener> listener) : listener_(std::move(listener)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  std::weak_ptr<Listener> listener_;  // weak: at the very end the listener may go first
};

// ---- WebSocket connections: one message in, one reply of its type out, then closed ----

enum class Route : unsigned char { echo, user_info };

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, Slot slot, Route route)
      : ws_(std::move(socket)), slot_(std::move(slot)), route_(route) {
    // One frame per reply, sent in one write as far as the socket takes it. A message keeps
    // Beast's limit of 16 MiB: the bench sends a few bytes.
    ws_.auto_fragment(false);
  }

  ~WebSocketSession() {
    if (reply_.capacity() != 0 && spareReplies.size() < kSpareReplies) {
      spareReplies.push_back(std::move(reply_));
    }
  }

  void start(http::request<http::string_body> request) {
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    const bool binary = ws_.got_binary();
    const auto data = buffer_.cdata();
    log("[I] recv: ", std::string_view(static_cast<const char*>(data.data()), data.size()),
        binary ? ", message type 2" : ", message type 1");
    asio::const_buffer reply = asio::buffer(opts.testId);
    if (route_ == Route::echo) {
      if (!spareReplies.empty()) {
        reply_ = std::move(spareReplies.back());
        spareReplies.pop_back();
      }
      if (std::string error; !readTestData(reply_, error)) {
        log("[E] read test data error:", error);
        reply_ = kXmlError;
      }
      reply = asio::buffer(reply_);
    }
    ws_.binary(binary);
    ws_.async_write(reply, [self = shared_from_this()](beast::error_code, std::size_t) {
      if (self->route_ == Route::user_info) {
        log("[I] websocket send message finished: userId=", opts.testId);
      }
      // Ends the connection at once, without a close frame.
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  websocket::stream<tcp::socket> ws_;
  Slot slot_;
  beast::flat_buffer buffer_;
  std::string reply_;
  Route route_;
};

// ---- HTTP connections: requests one after the other until one upgrades or the client goes ----

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Slot slot) : socket_(std::move(socket)), slot_(std::move(slot)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->handle();
                     });
  }

 private:
  static constexpr std::uint32_t kHeaderLimit = 64 * 1024;

  void handle() {
    http::request<http::string_body> request = parser_->release();
    const std::string_view path = pathOf(request.target());
    if (websocket::is_upgrade(request) && path != "/GetUserInfo") {
      const Route route = path == "/WSGetUserInfo" ? Route::user_info : Route::echo;
      if (route == Route::user_info) log("[I] websocket request for user info");
      std::make_shared<WebSocketSession>(std::move(socket_), std::move(slot_), route)
          ->start(std::move(request));
      return;
    }
    const bool userInfo = path == "/GetUserInfo";
    if (userInfo) logUserInfo();
    // A plain route asked with upgrade headers still gets its reply, and then the connection
    // ends, as an upgrade request leaves nothing to follow it.
    keepAlive_ = request.keep_alive() && !websocket::is_upgrade(request);
    formatReply(userInfo, request.version(), request.method() == http::verb::head);
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->keepAlive_) {
                          beast::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  // The whole reply in the connection's own buffer, which keeps its memory from one request to
  // the next.
  void formatReply(bool userInfo, unsigned version, bool head) {
    const std::string_view body = userInfo ? std::string_view(opts.testId) : "Bad Request\n";
    reply_.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    reply_.append(userInfo ? "200 OK\r\n" : "400 Bad Request\r\n");
    reply_.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (userInfo) reply_.append("Access-Control-Allow-Origin: *\r\n");
    reply_.append("Date: ").append(httpDate()).append("\r\nContent-Length: ");
    reply_.append(std::to_string(body.size())).append("\r\n");
    if (keepAlive_ != (version != 10)) {
      reply_.append(keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    }
    reply_.append("\r\n");
    if (!head) reply_.append(body);
  }

  tcp::socket socket_;
  Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string reply_;
  bool keepAlive_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, const tcp::endpoint& endpoint, std::size_t capacity)
      : acceptor_(io), pause_(io), capacity_(capacity) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(4096);
  }

  void accept() {
    if (open_ >= capacity_) {
      full_ = true;  // new connections wait in the backlog until one ends
      return;
    }
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ++self->open_;
        std::make_shared<HttpSession>(std::move(socket), Slot(self))->read();
      } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors all the same: accepting again at once would only spin on the
        // same error.
        self->pause_.expires_after(std::chrono::milliseconds(50));
        self->pause_.async_wait([self](beast::error_code) { self->accept(); });
        return;
      }
      self->accept();
    });
  }

  void release() {
    --open_;
    if (full_) {
      full_ = false;
      accept();
    }
  }

 private:
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  std::size_t capacity_;
  std::size_t open_ = 0;
  bool full_ = false;
};

Slot::~Slot() {
  try {
    if (const auto listener = listener_.lock()) listener->release();
  } catch (const std::exception& e) {  // no memory to start the next accept
    std::fprintf(stderr, "beast_peer: accepting stopped: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  opts = parseArgs(argc, argv);
  ::mkdir("log", 0777);
  logFd = ::open("log/websocket.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (logFd < 0) {
    std::perror("beast_peer: log/websocket.log");
    return 1;
  }
  try {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t capacity =
        files.rlim_cur > kReservedDescriptors ? files.rlim_cur - kReservedDescriptors : 1;
    asio::io_context io{1};  // one thread: Asio leaves out its locks
    const auto listener =
        std::make_shared<Listener>(io, tcp::endpoint(asio::ip::make_address(opts.host), opts.port),
                                   static_cast<std::size_t>(std::min<rlim_t>(capacity, SIZE_MAX)));
    listener->accept();
    std::printf("listening on %s:%u\n", opts.host.c_str(), static_cast<unsigned>(opts.port));
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast_peer: %s\n", e.what());
    return 1;
  }
  return 1;
}
