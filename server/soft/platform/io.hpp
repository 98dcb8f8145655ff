#pragma once
// The I/O vocabulary of every layer of the service: the Asio names and the two result types.
//
// Errors are values here, never exceptions, in one of two forms:
//   - an error_code (or result<T>, a value or an error_code) where a caller tells outcomes
//     apart: the end of a stream, a refused handshake, a connection already taken;
//   - TextResult<T>, a value or a Failure, whose text is as the log shows it, where the caller only
//     reports it: a listen address that cannot be used, a test-data file that cannot be read.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace wstest::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Sockets bound to an io_context's own executor rather than a type-erased one: every operation
// then carries a pointer where it would carry a polymorphic executor, which a connection
// waiting for its client pays for as long as it waits.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

template <typename T>
using result = boost::system::result<T>;

// The failure of a TextResult: `return failure("listen tcp: ...");`. Made by failure() alone, so
// that a TextResult<std::string> can never take its value for its failure or the other way
// round.
class Failure {
 public:
  Failure() = default;  // no failure; what error() gives for a value
  const std::string& text() const noexcept { return text_; }

 private:
  friend Failure failure(std::string text);
  explicit Failure(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline Failure failure(std::string text) { return Failure(std::move(text)); }

template <typename T>
using TextResult = boost::system::result<T, Failure>;

}  // namespace wstest::server
