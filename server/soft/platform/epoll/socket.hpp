#pragma once
// The sockets of the own loop (loop.hpp): a connection's and a listening one. Each is a
// descriptor and the loop's record of it; moving one moves a pointer. Their waits are the
// readiness functions' (readiness.hpp); what they do at once is a plain system call.

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "server/soft/platform/epoll/loop.hpp"

namespace wstest::server::platform {

class Descriptor : public boost::asio::socket_base {
 public:
  using native_handle_type = int;
  using executor_type = LoopExecutor;
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  explicit Descriptor(EventLoop& loop) noexcept : loop_(&loop) {}
  explicit Descriptor(const LoopExecutor& ex) noexcept : loop_(&ex.context()) {}
  Descriptor(Descriptor&& other) noexcept
      : loop_(other.loop_), reg_(std::exchange(other.reg_, nullptr)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor();

  executor_type get_executor() const noexcept { return executor_type(*loop_); }
  bool is_open() const noexcept { return reg_ != nullptr; }
  native_handle_type native_handle() const noexcept;

  // Takes `fd` over; already_open when the object holds one.
  void assign(const tcp& protocol, native_handle_type fd, error_code& ec);
  void assign(const tcp& protocol, native_handle_type fd);
  // Ends the waits on it (with operation_aborted) and closes the descriptor.
  void close(error_code& ec);
  void close();

 protected:
  // A listening socket's: each io thread waits on a descriptor of its own of the one socket.
  void markListening() noexcept;

 private:
  friend class EventLoop;
  EventLoop* loop_;
  Registration* reg_ = nullptr;  // null while closed
};

class StreamSocket : public Descriptor {
 public:
  using Descriptor::Descriptor;
  StreamSocket(StreamSocket&&) noexcept = default;
  StreamSocket& operator=(StreamSocket&&) noexcept = default;

  void shutdown(shutdown_type what, error_code& ec);
};

class ListeningSocket : public Descriptor {
 public:
  using Descriptor::Descriptor;
  // Opened, the address reusable, bound to `at` and listening, as a test's listener.
  ListeningSocket(EventLoop& loop, const tcp::endpoint& at);
  ListeningSocket(ListeningSocket&&) noexcept = default;
  ListeningSocket& operator=(ListeningSocket&&) noexcept = default;

  // Non-blocking from the start: the loop accepts on it without waiting (readiness.hpp).
  void open(const tcp& protocol, error_code& ec);
  void assign(const tcp& protocol, native_handle_type fd, error_code& ec);
  void assign(const tcp& protocol, native_handle_type fd);
  void open(const tcp& protocol);
  void bind(const tcp::endpoint& at, error_code& ec);
  void bind(const tcp::endpoint& at);
  void listen(int backlog, error_code& ec);
  void listen(int backlog = max_listen_connections);
  tcp::endpoint local_endpoint(error_code& ec) const;
  tcp::endpoint local_endpoint() const;

  // An option by the level, name and value that `option` gives for the socket's protocol.
  template <typename Option>
  void set_option(const Option& option, error_code& ec) {
    setOption(option.level(protocol_), option.name(protocol_), option.data(protocol_),
              option.size(protocol_), ec);
  }
  template <typename Option>
  void set_option(const Option& option) {
    error_code ec;
    set_option(option, ec);
    throwIf(ec, "setsockopt");
  }

  // Waits for the next connection and gives it to `peer`: for tests, never on a loop's
  // thread.
  void accept(StreamSocket& peer);

 private:
  void setOption(int level, int name, const void* data, std::size_t size, error_code& ec);
  static void throwIf(const error_code& ec, const char* what);

  tcp protocol_ = tcp::v4();
};

}  // namespace wstest::server::platform
