// WebSocket connection load against a local server (loopback): each connection connects, does
// the opening handshake (checks the 101 and Sec-WebSocket-Accept), sends one masked message, reads
// one reply message, checks its bytes and type, and waits for the server to end the connection
// (EOF) before closing its own end. One epoll loop, non-blocking sockets; prints one JSON line of
// results.
//
// Rate mode: C connections in flight until --count connections are done or --seconds have passed;
// with --threads T, T such loops on threads of their own share the connections in flight and the
// count, and their results are added up (latencies over all connections), so that one client
// keeps up with a server on many cores.
// Hold mode (--hold K|max): opens K upgraded connections (or as many as descriptors and the server
// allow) that send nothing, prints a "held" JSON line, waits for a line on standard input, then
// sends the message on every held connection and checks every reply.
//
// Run: ws_load --port P [--path /echo] [--concurrency 64] [--count N | --seconds D] [--threads T]
//              [--message TEXT | --message-size BYTES] [--binary]
//              [--expect TEXT | --expect-file FILE]
//              [--sources S] [--timeout SECONDS] [--hold K|max] [--answer-timeout SECONDS]
// --timeout bounds each connection's progress (default 10 s); --answer-timeout the replies of
// held connections (default 60 s).
// Connections are spread over the source addresses 127.0.0.2 .. 127.0.0.(S+1) so that ephemeral
// ports and TIME_WAIT entries of one source address do not limit the run.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// ---- SHA-1 and base64, only to check Sec-WebSocket-Accept ----

std::array<std::uint8_t, 20> sha1(std::string_view input) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(input);
  // The length in bits goes into the last eight bytes of the padding, so it is taken before
  // anything is appended. For the 60 bytes hashed here (a 24-character key and 36 fixed
  // characters) it is 480; the 0x80 byte makes 61, zeros fill up to 120, and the length ends the
  // second 64-byte block at 128.
  const std::uint64_t bitLen = static_cast<std::uint64_t>(input.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bitLen >> (i * 8)) & 0xFF));
  // n is 1, 5 or 30 in the calls below. With 0 the right shift would be by 32, which is undefined
  // for a 32-bit value.
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + block + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    // The 16 words of the block are stretched to 80, each made from four earlier ones, so this
    // must run upwards from 16.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    // The block's result is added to the state instead of replacing it, and the next block starts
    // from the sum.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // The words go out with their high byte first, whatever the byte order of the machine: byte 5 is
  // h[1] shifted right by 16, the second byte of the second word.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters of six bits each. Missing bytes at the end count as zero
  // bits, and their characters become '=': the single byte 0x4D gives n = 0x4D0000, hence the
  // indexes 19 and 16 and the text "TQ==".
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) n |= data[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// ---- options ----

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/echo";
  unsigned concurrency = 64;
  unsigned long count = 0;  // 0: run for `seconds`
  double seconds = 5;
  std::string message = "hello";
  bool binary = false;
  std::string expect;
  bool expectSet = false;
  unsigned sources = 8;
  double timeout = 10;
  double answerTimeout = 60;  // the held connections' replies, which all come due at once
  long hold = -1;             // -1: rate mode; 0: as many as possible ("max")
  unsigned threads = 1;       // rate mode's loops
  unsigned firstSource = 0;   // the loop's first source address, of `sources`
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "ws_load: " << why << "\n"
            << "usage: ws_load --port P [--host 127.0.0.1] [--path /echo] [--concurrency 64]\n"
               "               [--count N | --seconds D] [--message TEXT | --message-size BYTES]\n"
               "               [--binary] [--threads T]\n"
               "               [--expect TEXT | --expect-file FILE] [--sources S]\n"
               "               [--timeout SECONDS] [--hold K|max] [--answer-timeout SECONDS]\n";
  std::exit(2);
}

// Reads a number that must fill the whole text and lie in [min, max]; anything else ends the
// program through usage(). Callers that need an integer cast the result, which drops a fraction:
// "64.9" becomes 64. Their range check comes before the cast, so that the value fits the narrower
// type.
double toNumber(const std::string& name, const std::string& text, double min, double max) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The range test is written as a negation so that "nan", which strtod accepts, fails it too:
  // every comparison with NaN is false.
  if (text.empty() || *end != '\0' || errno != 0 || !(v >= min && v <= max)) {
    usage("bad value for " + name + ": '" + text + "'");
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  bool portSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--binary") {
      o.binary = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + name);
    const std::string v = argv[++i];
    if (name == "--host") {
      o.host = v;
    } else if (name == "--port") {
      o.port = static_cast<unsigned short>(toNumber(name, v, 1, 65535));
      portSet = true;
    } else if (name == "--path") {
      if (v.empty() || v[0] != '/') usage("--path must start with '/'");
      o.path = v;
    } else if (name == "--concurrency") {
      o.concurrency = static_cast<unsigned>(toNumber(name, v, 1, 100000));
    } else if (name == "--count") {
      o.count = static_cast<unsigned long>(toNumber(name, v, 1, 1e12));
    } else if (name == "--seconds") {
      o.seconds = toNumber(name, v, 0.01, 1e6);
    } else if (name == "--message") {
      o.message = v;
    } else if (name == "--message-size") {
      // A message too large for the command line, of printable text so that it is valid UTF-8.
      const auto size = static_cast<std::size_t>(toNumber(name, v, 1, 64 << 20));
      o.message.resize(size);
      for (std::size_t k = 0; k < size; ++k) o.message[k] = static_cast<char>('a' + k % 26);
    } else if (name == "--expect") {
      o.expect = v, o.expectSet = true;
    } else if (name == "--expect-file") {
      std::ifstream in(v, std::ios::binary);
      if (!in) usage("cannot read " + v);
      o.expect.assign(std::istreambuf_iterator<char>(in), {});
      o.expectSet = true;
    } else if (name == "--sources") {
      o.sources = static_cast<unsigned>(toNumber(name, v, 1, 250));
    } else if (name == "--timeout") {
      o.timeout = toNumber(name, v, 0.01, 1e6);
    } else if (name == "--answer-timeout") {
      o.answerTimeout = toNumber(name, v, 0.01, 1e6);
    } else if (name == "--hold") {
      o.hold = v == "max" ? 0 : static_cast<long>(toNumber(name, v, 1, 1e9));
    } else if (name == "--threads") {
      o.threads = static_cast<unsigned>(toNumber(name, v, 1, 256));
    } else {
      usage("unknown option " + name);
    }
  }
  if (!portSet) usage("--port is required");
  if (!o.expectSet) usage("--expect or --expect-file is required: every reply is checked");
  if (o.threads > 1 && o.hold >= 0) usage("--threads is for rate mode, not --hold");
  if (o.threads > o.concurrency) usage("--threads must be at most --concurrency");
  if (o.count && o.threads > o.count) usage("--threads must be at most --count");
  return o;
}

// ---- one connection ----

enum class Stage { connecting, handshake, held, reply, await_eof };

struct Conn {
  int fd = -1;
  Stage stage = Stage::connecting;
  Clock::time_point start;
  Clock::time_point deadline;
  std::string out;  // bytes still to send
  std::size_t outPos = 0;
  std::string in;  // bytes received and not yet parsed
  std::string accept;
  std::string payload;       // reply message so far
  int opcode = -1;           // of the reply message, once its first frame arrived
  std::uint32_t events = 0;  // what epoll watches for
};

std::string errText(int err) { return std::strerror(err); }

using ErrorCounts = std::map<std::string, unsigned long>;  // per kind
using FirstErrors = std::map<std::string, std::string>;    // the first message of each kind

unsigned long total(const ErrorCounts& errors) {
  unsigned long n = 0;
  for (const auto& [kind, count] : errors) n += count;
  return n;
}

std::string latencyJson(std::vector<double>& latenciesUs) {
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto at = [&](double q) {
    if (latenciesUs.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(q * static_cast<double>(latenciesUs.size() - 1) + 0.5);
    return latenciesUs[i];
  };
  std::ostringstream s;
  // Stalls of a second and more: long enough for a lost SYN or a stuck server to show.
  const auto slow =
      latenciesUs.end() - std::lower_bound(latenciesUs.begin(), latenciesUs.end(), 1e6);
  s << ",\"p50_us\":" << at(0.5) << ",\"p99_us\":" << at(0.99) << ",\"max_us\":" << at(1.0)
    << ",\"over_1s\":" << slow;
  return s.str();
}

// Counts per kind of error, with the first message of each kind.
std::string errorsJson(const ErrorCounts& errors, const FirstErrors& firstErrors) {
  std::ostringstream s;
  s << ",\"error_kinds\":{";
  bool first = true;
  for (const auto& [kind, count] : errors) {
    s << (first ? "" : ",") << "\"" << kind << "\":" << count;
    first = false;
  }
  s << "},\"first_errors\":{";
  first = true;
  for (const auto& [kind, detail] : firstErrors) {
    std::string text;
    for (char ch : detail) {
      if (ch == '"' || ch == '\\') text.push_back('\\');
      text.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
    }
    s << (first ? "" : ",") << "\"" << kind << "\":\"" << text << "\"";
    first = false;
  }
  s << "}";
  return s.str();
}

// What one rate loop did, to be added to the others'.
struct RateResult {
  unsigned long ok = 0;
  ErrorCounts errors;
  FirstErrors firstErrors;
  std::vector<double> latenciesUs;
  Clock::time_point lastDone;

  void add(RateResult&& other) {
    ok += other.ok;
    for (const auto& [kind, count] : other.errors) errors[kind] += count;
    for (auto& [kind, detail] : other.firstErrors) firstErrors.emplace(kind, std::move(detail));
    latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
    lastDone = std::max(lastDone, other.lastDone);
  }
};

class Load {
 public:
  explicit Load(Options o)
      : o_(std::move(o)), rng_(std::random_device{}()), nextSource_(o_.firstSource) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1: " + errText(errno));
    frame_ = makeFrame();
    if (::inet_pton(AF_INET, o_.host.c_str(), &dst_.sin_addr) != 1) {
      usage("--host must be an IPv4 address: " + o_.host);
    }
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(o_.port);
  }
  ~Load() { ::close(epoll_); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Runs from `begin`, shared by every loop, to the count or the end of the time.
  RateResult runRate(Clock::time_point begin) {
    lastDone_ = begin;
    const auto stopAt = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o_.seconds));
    auto more = [&] { return o_.count ? started_ < o_.count : Clock::now() < stopAt; };
    while (true) {
      while (conns_.size() < o_.concurrency && more()) {
        if (!open(false)) break;
      }
      if (conns_.empty() && !more()) break;
      poll();
    }
    return {ok_, std::move(errors_), std::move(firstErrors_), std::move(latenciesUs_), lastDone_};
  }

  int runHold() {
    // Open until the target is reached, or (max) until descriptors run out or the server stops
    // answering: a run of consecutive failed handshakes means it holds no more.
    const unsigned long target = o_.hold > 0 ? static_cast<unsigned long>(o_.hold) : ~0UL;
    unsigned long failuresInRow = 0;
    bool outOfFds = false;
    while (true) {
      while (!outOfFds && held_ + inFlight() < target && inFlight() < o_.concurrency &&
             !(o_.hold == 0 && failuresInRow >= kMaxFailuresInRow)) {
        if (!open(true)) outOfFds = true;
      }
      if (inFlight() == 0) break;
      const unsigned long before = errorCount();
      const unsigned long heldBefore = held_;
      poll();
      if (held_ > heldBefore) failuresInRow = 0;
      failuresInRow += errorCount() - before;
    }
    {
      std::ostringstream s;
      s << "{\"mode\":\"held\",\"held\":" << held_ << ",\"errors\":" << errorCount()
        << ",\"out_of_descriptors\":" << (outOfFds ? "true" : "false")
        << errorsJson(errors_, firstErrors_) << "}";
      std::cout << s.str() << std::endl;
    }
    std::string line;
    std::getline(std::cin, line);  // the caller has read what it needs from the server

    // The reply phase reports its own errors only.
    errors_.clear();
    firstErrors_.clear();
    const auto begin = Clock::now();
    std::vector<int> fds;
    for (const auto& [fd, c] : conns_) fds.push_back(fd);
    for (int fd : fds) {
      Conn& c = *conns_.at(fd);
      c.stage = Stage::reply;
      c.start = Clock::now();
      c.deadline = c.start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o_.answerTimeout));
      c.out = frame_;
      c.outPos = 0;
      if (flush(c)) watch(c);
    }
    while (!conns_.empty()) poll();
    const double elapsed = std::chrono::duration<double>(lastDone_ - begin).count();
    std::ostringstream s;
    s << "{\"mode\":\"answered\",\"held\":" << held_ << ",\"answered\":" << ok_
      << ",\"errors\":" << errorCount() << ",\"seconds\":" << elapsed << latencyJson(latenciesUs_)
      << errorsJson(errors_, firstErrors_) << "}";
    std::cout << s.str() << std::endl;
    return 0;
  }

 private:
  static constexpr unsigned long kMaxFailuresInRow = 64;

  std::chrono::steady_clock::duration timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout));
  }

  // Connections still connecting or in their handshake, as long as held_ counts exactly the
  // entries of conns_ in the stage Held.
  unsigned long inFlight() const { return conns_.size() - held_; }

  unsigned long errorCount() const { return total(errors_); }

  std::string makeFrame() const {
    std::string f;
    const std::size_t n = o_.message.size();
    f.push_back(static_cast<char>(0x80 | (o_.binary ? 2 : 1)));
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xFF));
    }
    // One fixed mask for every connection: the server must unmask whatever it is.
    const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    for (unsigned char m : mask) f.push_back(static_cast<char>(m));
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(o_.message[i] ^ mask[i % 4]));
    return f;
  }

  // Counts the error, keeps the detail if it is the first of its kind, and destroys the
  // connection. `c` dangles afterwards, so callers return at once and report false up to
  // onEvent().
  void fail(Conn& c, const std::string& kind, const std::string& detail) {
    if (errors_[kind]++ == 0) firstErrors_[kind] = detail;
    drop(c);
  }

  void drop(Conn& c) {
    const int fd = c.fd;
    ::close(fd);
    if (c.stage == Stage::held) --held_;
    conns_.erase(fd);
  }

  // Returns false only when this process has no descriptor left.
  bool open(bool holding) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // The process or the system is out of descriptors: the caller decides what to do then. Any
      // other failure of socket() ends the run.
      if (errno == EMFILE || errno == ENFILE) return false;
      throw std::runtime_error("socket: " + errText(errno));
    }
    ++started_;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->start = Clock::now();
    c->deadline = c->start + timeout();
    Conn& ref = *c;
    // Entered before bind and connect, so that a failure of either can go through fail() like any
    // later one. `ref` stays valid after the move, since only the owning pointer moves.
    conns_.emplace(fd, std::move(c));
    // One flag for the whole object: parse() reads it when a handshake completes, so one run must
    // not mix held and unheld connections.
    holding_ = holding;

    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is chosen at connect time, per destination, not reserved at bind.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // Takes the source addresses in turn: with 8 sources the last octet runs from 2 to 9 and then
    // starts again at 2.
    src.sin_addr.s_addr = htonl((127U << 24) | (2U + nextSource_++ % o_.sources));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      fail(ref, "connect", "bind: " + errText(errno));
      return true;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. If it succeeds at once the stage
    // is still Connecting, and the first event from epoll moves it on in both cases.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst_), sizeof dst_) != 0 &&
        errno != EINPROGRESS) {
      fail(ref, "connect", errText(errno));
      return true;
    }
    epoll_event ev{};
    // EPOLLOUT is how epoll tells that the connect has ended, well or badly.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ref.events = ev.events;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      throw std::runtime_error("epoll_ctl: " + errText(errno));
    }
    return true;
  }

  void startHandshake(Conn& c) {
    std::uint8_t raw[16];
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng_());
    const std::string key = base64(raw, sizeof raw);
    const auto digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    c.accept = base64(digest.data(), digest.size());
    c.out = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    c.outPos = 0;
    c.stage = Stage::handshake;
  }

  // Sends what is pending; false when the connection failed (and is gone).
  bool flush(Conn& c) {
    while (c.outPos < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      // MSG_NOSIGNAL in the call above makes a connection closed by the peer an EPIPE error here,
      // not a SIGPIPE that would end the process.
      if (n > 0) {
        c.outPos += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EINTR) {
        return true;
      } else {
        fail(c, "send", errText(errno));
        return false;
      }
    }
    return true;
  }

  // Looks at the first header of that name only. The name is matched without regard to case, the
  // value exactly, since case matters in base64; blanks around the value are ignored.
  static bool headerHas(std::string_view head, std::string_view name, std::string_view value) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // The line break in front keeps the name from matching inside a longer header name or a value.
    // The status line comes first, so every header has such a break before it.
    std::string needle = "\r\n" + std::string(name) + ":";
    std::transform(needle.begin(), needle.end(), needle.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const std::size_t at = lower.find(needle);
    if (at == std::string::npos) return false;
    std::size_t from = at + needle.size();
    const std::size_t end = head.find("\r\n", from);
    // Cut from `head`, not from `lower`, to keep the case of the value; both have the same length,
    // so the positions agree.
    std::string_view v = head.substr(from, end - from);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v == value;
  }

  // Parses what has arrived; false when the connection is gone.
  bool parse(Conn& c) {
    if (c.stage == Stage::handshake) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::string head = c.in.substr(0, end + 2);
      if (head.rfind("HTTP/1.1 101", 0) != 0) {
        fail(c, "handshake", head.substr(0, head.find("\r\n")));
        return false;
      }
      if (!headerHas(head, "Sec-WebSocket-Accept", c.accept)) {
        fail(c, "handshake", "wrong or missing Sec-WebSocket-Accept");
        return false;
      }
      c.in.erase(0, end + 4);
      if (holding_) {
        c.stage = Stage::held;
        ++held_;
        if (!c.in.empty()) {
          fail(c, "reply", "data from the server before any message");
          return false;
        }
        return true;
      }
      c.stage = Stage::reply;
      c.out = frame_;
      c.outPos = 0;
      if (!flush(c)) return false;
    }
    if (c.stage == Stage::held && !c.in.empty()) {
      fail(c, "reply", "data from the server before any message");
      return false;
    }
    while (c.stage == Stage::reply) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
      if (c.in.size() < 2) return true;
      std::size_t header = 2;
      std::uint64_t len = p[1] & 0x7F;
      if (p[1] & 0x80) {
        fail(c, "reply", "masked frame from the server");
        return false;
      }
      if (len == 126) {
        if (c.in.size() < 4) return true;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (len == 127) {
        if (c.in.size() < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        header = 10;
      }
      if (c.in.size() < header + len) return true;
      const int opcode = p[0] & 0x0F;
      const bool fin = (p[0] & 0x80) != 0;
      const int wanted = o_.binary ? 2 : 1;
      if ((c.opcode < 0 && opcode != wanted) || (c.opcode >= 0 && opcode != 0)) {
        fail(c, "reply", "unexpected frame opcode " + std::to_string(opcode));
        return false;
      }
      c.opcode = wanted;
      c.payload.append(c.in, header, len);
      c.in.erase(0, header + len);
      if (fin) {
        if (c.payload != o_.expect) {
          fail(c, "reply",
               "reply of " + std::to_string(c.payload.size()) +
                   " bytes differs from the expected " + std::to_string(o_.expect.size()) + ": " +
                   c.payload.substr(0, 120));
          return false;
        }
        c.stage = Stage::await_eof;
      }
    }
    if (c.stage == Stage::await_eof && !c.in.empty()) {
      fail(c, "reply", "more data after the reply (a close frame?)");
      return false;
    }
    return true;
  }

  // Called when the server ends the connection after a correct reply, so the latency includes the
  // time the server takes to close. Destroys `c`.
  void finish(Conn& c) {
    const auto now = Clock::now();
    latenciesUs_.push_back(std::chrono::duration<double, std::micro>(now - c.start).count());
    lastDone_ = now;
    ++ok_;
    drop(c);
  }

  void onEvent(int fd, std::uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (c.stage == Stage::connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(c, "connect", errText(err));
      if (!(events & (EPOLLOUT | EPOLLIN | EPOLLHUP))) return;
      startHandshake(c);
    }
    if ((events & EPOLLOUT) && !flush(c)) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      if (!receive(c)) return;
    }
    // Also after a writable event alone: a connection whose request has gone must stop asking
    // for writability, or every wait reports it again until the reply comes.
    watch(c);
  }

  // Reads what is there; false when the connection ended (and is gone).
  bool receive(Conn& c) {
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (!parse(c)) return false;
        continue;
      }
      if (n == 0) {
        if (c.stage == Stage::await_eof) {
          finish(c);
          return false;
        }
        fail(c, "early-eof",
             c.stage == Stage::handshake ? "during the handshake"
             : c.stage == Stage::held    ? "while held"
                                         : "before the whole reply");
        return false;
      }
      if (errno == EAGAIN || errno == EINTR) return true;
      fail(c, errno == ECONNRESET ? "reset" : "recv", errText(errno));
      return false;
    }
  }

  // Asks for writability only while bytes wait to be sent, or epoll reports it without end.
  void watch(Conn& c) {
    const std::uint32_t want =
        EPOLLIN | EPOLLRDHUP | (c.outPos < c.out.size() ? std::uint32_t{EPOLLOUT} : 0U);
    // Saves a system call when nothing changes, which relies on c.events matching what epoll was
    // last told.
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  void poll() {
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, 100);
    if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait: " + errText(errno));
    for (int i = 0; i < n; ++i) onEvent(events[i].data.fd, events[i].events);
    const auto now = Clock::now();
    if (now < nextTimeoutScan_) return;
    nextTimeoutScan_ = now + std::chrono::milliseconds(100);
    std::vector<Conn*> late;
    for (auto& [fd, c] : conns_) {
      if (c->stage != Stage::held && now > c->deadline) late.push_back(c.get());
    }
    for (Conn* c : late) fail(*c, "timeout", "no progress within --timeout");
  }

  Options o_;
  std::mt19937 rng_;
  int epoll_ = -1;
  sockaddr_in dst_{};
  std::string frame_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  unsigned long started_ = 0;
  unsigned long ok_ = 0;
  unsigned long held_ = 0;
  unsigned nextSource_;
  bool holding_ = false;
  ErrorCounts errors_;
  FirstErrors firstErrors_;
  std::vector<double> latenciesUs_;
  Clock::time_point lastDone_ = Clock::now();  // of the last connection done
  Clock::time_point nextTimeoutScan_ = Clock::now();
};

// The rate loops, each with its share of the connections in flight, of the count and of the
// source addresses; one JSON line of their results together.
int runRate(const Options& o) {
  std::vector<std::unique_ptr<Load>> loads;
  for (unsigned i = 0; i < o.threads; ++i) {
    Options share = o;
    share.concurrency = o.concurrency / o.threads + (i < o.concurrency % o.threads ? 1 : 0);
    if (o.count) share.count = o.count / o.threads + (i < o.count % o.threads ? 1 : 0);
    share.firstSource = i;
    loads.push_back(std::make_unique<Load>(std::move(share)));
  }
  const auto begin = Clock::now();
  std::vector<RateResult> results(loads.size());
  std::vector<std::exception_ptr> failures(loads.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loads.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = loads[i]->runRate(begin);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  try {
    results[0] = loads[0]->runRate(begin);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  RateResult all = std::move(results[0]);
  for (std::size_t i = 1; i < results.size(); ++i) all.add(std::move(results[i]));
  const double elapsed = std::chrono::duration<double>(all.lastDone - begin).count();
  std::ostringstream s;
  s << "{\"mode\":\"rate\",\"connections\":" << all.ok << ",\"errors\":" << total(all.errors)
    << ",\"seconds\":" << elapsed
    << ",\"conn_per_s\":" << (elapsed > 0 ? static_cast<double>(all.ok) / elapsed : 0.0)
    << latencyJson(all.latenciesUs) << errorsJson(all.errors, all.firstErrors) << "}";
  std::cout << s.str() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  try {
    if (o.hold >= 0) return Load(o).runHold();
    return runRate(o);
  } catch (const std::exception& e) {
    std::cerr << "ws_load: " << e.what() << "\n";
    return 1;
  }
}
