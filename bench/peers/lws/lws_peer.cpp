// libwebsockets peer of ws_server for the comparison bench: the same routes, replies and log lines
// as the service, served by one libwebsockets context on one thread, so that the bench sets a
// C server from Debian's packages beside the service. Started by bench/bench.py; by hand:
//
//   lws_peer -addr 127.0.0.1:PORT -testId ID
//
// In its working directory it appends to log/websocket.log (each line one write()) and reads
// ./websocket-test.xml anew for each echo request.

#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 30318;
  std::string testId = "testUserId";
  std::uint64_t loop = 0;  // libwebsockets' own poll() loop, or the option of an event library
};

[[noreturn]] void usage(const std::string& complaint) {
  std::fprintf(stderr, "%s\nusage: lws_peer -addr HOST:PORT -testId ID [-loop poll|libev|libuv]\n", complaint.c_str());
  std::exit(2);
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
    } else if (name == "loop") {
      if (value == "poll") {
        o.loop = 0;
      } else if (value == "libev") {
        o.loop = LWS_SERVER_OPTION_LIBEV;
      } else if (value == "libuv") {
        o.loop = LWS_SERVER_OPTION_LIBUV;
      } else {
        usage("-loop is poll, libev or libuv");
      }
    } else {
      usage("unknown flag -" + std::string(name));
    }
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) usage("-addr needs HOST:PORT");
  o.host = addr.substr(0, colon);
  if (o.host.empty()) o.host = "0.0.0.0";
  char* end = nullptr;
  const long port = std::strtol(addr.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) usage("bad port in -addr " + addr);
  o.port = colon + 1 == addr.size() ? 80 : static_cast<int>(port);
  return o;
}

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
  if (::write(logFd, logLine.data(), logLine.size()) < 0) std::perror("lws_peer: log");
}

// ---- what the routes answer ----

Options opts;
std::vector<unsigned char> reply;  // LWS_PRE bytes of room for the frame header, then the reply

constexpr std::string_view kXmlError =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<getsignandtokenresp version=\"1\"> \n"
    "<result>1</result> \n"
    "<errorinfo>read test data file websocket-test.xml error</errorinfo> \n"
    "<tokeninfo></tokeninfo> \n"
    "</getsignandtokenresp>";

void setReply(std::string_view bytes) {
  reply.resize(LWS_PRE + bytes.size());
  std::memcpy(reply.data() + LWS_PRE, bytes.data(), bytes.size());
}

// The test data, read whole and anew for every request, into `reply`.
bool readTestData(std::string& error) {
  const int fd = ::open("./websocket-test.xml", O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // One byte more than the size said, so that the read that finds the end needs no growth; a
  // file that grows meanwhile is still read to its end.
  std::size_t size = 0;
  reply.resize(LWS_PRE + static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (reply.size() == LWS_PRE + size) reply.resize(LWS_PRE + 2 * size);
    const ssize_t n = ::read(fd, reply.data() + LWS_PRE + size, reply.size() - LWS_PRE - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  reply.resize(LWS_PRE + size);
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

// One whole HTTP reply in one write; keeps the connection for the next request when it may.
int answerHttp(lws* wsi, unsigned status, std::string_view body, bool cors) {
  unsigned char buf[LWS_PRE + 1024];
  unsigned char* const start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* const end = buf + sizeof buf;
  const auto header = [&](lws_token_indexes token, std::string_view value) {
    return lws_add_http_header_by_token(wsi, token,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), &p, end) == 0;
  };
  if (body.size() > static_cast<std::size_t>(end - start) / 2 ||
      lws_add_http_header_status(wsi, status | LWSAHH_FLAG_NO_SERVER_NAME, &p, end) != 0 ||
      !header(WSI_TOKEN_HTTP_CONTENT_TYPE, "text/plain; charset=utf-8") ||
      (cors && !header(WSI_TOKEN_HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "*")) ||
      !header(WSI_TOKEN_HTTP_DATE, httpDate()) ||
      lws_add_http_header_content_length(wsi, body.size(), &p, end) != 0 ||
      lws_finalize_http_header(wsi, &p, end) != 0 ||
      static_cast<std::size_t>(end - p) < body.size()) {
    return -1;
  }
  std::memcpy(p, body.data(), body.size());
  p += body.size();
  const auto size = static_cast<std::size_t>(p - start);
  if (lws_write(wsi, start, size, LWS_WRITE_HTTP_HEADERS) != static_cast<int>(size)) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

void logUserInfo() {
  log("[I] ajax request for user info");
  log("[I] ajax test send user id=", opts.testId);
}

// The path of the request bound to `wsi`, without its query; empty when it is too long for any
// route, which then leads to the echo route like every other path.
std::string_view requestPath(lws* wsi, char (&buf)[64]) {
  const int n = lws_hdr_copy(wsi, buf, sizeof buf, WSI_TOKEN_GET_URI);
  return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
}

// ---- WebSocket connections: one message in, one reply of its type out, then closed ----

enum class Route : unsigned char { echo, userInfo };

// Per connection, zeroed by libwebsockets; released in LWS_CALLBACK_CLOSED.
struct Session {
  Route route;
  bool answered;
  char* message;  // a message that arrived in more than one piece, so far
  std::size_t size;
  std::size_t capacity;
};

constexpr std::size_t kSendLimit = std::size_t{1} << 20;

// Bytes held in messages still arriving, over all connections; past it a connection is closed.
constexpr std::size_t kMessageBudget = std::size_t{1} << 30;
std::size_t messageBytes = 0;

void releaseMessage(Session& s) {
  messageBytes -= s.capacity;
  std::free(s.message);
  s.message = nullptr;
  s.size = s.capacity = 0;
}

bool appendMessage(Session& s, const char* data, std::size_t n) {
  if (s.size + n > s.capacity) {
    std::size_t capacity = s.capacity ? s.capacity : 1024;
    while (capacity < s.size + n) capacity *= 2;
    if (capacity - s.capacity > kMessageBudget - messageBytes) return false;
    char* grown = static_cast<char*>(std::realloc(s.message, capacity));
    if (grown == nullptr) return false;
    messageBytes += capacity - s.capacity;
    s.message = grown;
    s.capacity = capacity;
  }
  std::memcpy(s.message + s.size, data, n);
  s.size += n;
  return true;
}

// Answers a whole message; the return value closes the connection at once (no close frame),
// after libwebsockets has sent whatever of the reply the socket did not take yet.
int answerMessage(lws* wsi, Session& s, std::string_view message) {
  const bool binary = lws_frame_is_binary(wsi) != 0;
  log("[I] recv: ", message, binary ? ", message type 2" : ", message type 1");
  s.answered = true;
  if (s.route == Route::userInfo) {
    setReply(opts.testId);
  } else if (std::string error; !readTestData(error)) {
    log("[E] read test data error:", error);
    setReply(kXmlError);
  }
  const std::size_t size = reply.size() - LWS_PRE;
  lws_write(wsi, reply.data() + LWS_PRE, size, binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
  if (s.route == Route::userInfo) log("[I] websocket send message finished: userId=", opts.testId);
  return -1;
}

int receive(lws* wsi, Session& s, const char* data, std::size_t n) {
  if (s.answered) return -1;  // what follows the first message is never read
  const bool last = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
  if (last && s.size == 0) return answerMessage(wsi, s, {data, n});  // arrived in one piece
  if (!appendMessage(s, data, n)) return -1;
  if (!last) return 0;
  const int result = answerMessage(wsi, s, {s.message, s.size});
  releaseMessage(s);
  return result;
}

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  auto* session = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP: {
      const std::string_view path(static_cast<const char*>(in), std::strlen(static_cast<const char*>(in)));
      if (path == "/GetUserInfo") {
        logUserInfo();
        return answerHttp(wsi, HTTP_STATUS_OK, opts.testId, true);
      }
      return answerHttp(wsi, HTTP_STATUS_BAD_REQUEST, "Bad Request\n", false);
    }
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: {
      char buf[64];
      if (requestPath(wsi, buf) != "/GetUserInfo") return 0;
      // A plain route, whatever headers come with it.
      logUserInfo();
      return answerHttp(wsi, HTTP_STATUS_OK, opts.testId, true) == 0 ? 1 : -1;
    }
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      char buf[64];
      session->route = requestPath(wsi, buf) == "/WSGetUserInfo" ? Route::userInfo : Route::echo;
      if (session->route == Route::userInfo) log("[I] websocket request for user info");
      return 0;  // any origin
    }
    case LWS_CALLBACK_RECEIVE:
      return receive(wsi, *session, static_cast<const char*>(in), len);
    case LWS_CALLBACK_CLOSED:
      releaseMessage(*session);
      return 0;
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  opts = parseArgs(argc, argv);
  ::mkdir("log", 0777);
  logFd = ::open("log/websocket.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (logFd < 0) {
    std::perror("lws_peer: log/websocket.log");
    return 1;
  }
  lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

  // The only protocol, and so the one of every handshake that names none. A reply goes to the
  // socket in one send() as far as the socket takes it; with the default limit (the receive
  // buffer's 4 KiB) a 64 KiB reply took sixteen sends with a wait for the socket between each.
  const lws_protocols protocols[] = {
      {"", callback, sizeof(Session), 0, 0, nullptr, kSendLimit},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  lws_context_creation_info info{};
  info.iface = opts.host.c_str();
  info.port = opts.port;
  info.protocols = protocols;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6 | opts.loop;
  lws_context* context = lws_create_context(&info);
  if (context == nullptr) {
    std::fprintf(stderr, "lws_peer: cannot listen on %s:%d\n", opts.host.c_str(), opts.port);
    return 1;
  }
  std::printf("listening on %s:%d\n", opts.host.c_str(), opts.port);
  std::fflush(stdout);
  while (lws_service(context, 0) >= 0) {
  }
  lws_context_destroy(context);
  return 1;
}
