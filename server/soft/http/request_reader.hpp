#pragma once
// Reads the requests a client sends, one after the other: a request's head, then its body,
// which it discards as it streams past. Beast's parser reads the syntax and enforces the limits,
// and the reader refuses heads whose framing HTTP/1.1 does not allow (on_header_impl). The
// head's text stays in the caller's bytes, and the reader keeps only where each part of it
// stands, so a request costs no copy and no allocation of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "server/soft/http/exchange.hpp"

namespace wstest::server::http {

class RequestReader {
 public:
  enum class Outcome {
    more,       // every byte given was taken: feed the ones that follow
    done,       // a whole request: its head is in request(), its body was discarded
    malformed,  // refused: 400, and the connection closes
    too_large,  // the head passes the limit: 431, and the connection closes
  };

  explicit RequestReader(std::uint32_t headerLimit);

  // Reads on in `bytes`. Before the head is complete, `bytes` must begin with the request's
  // first byte and hold every byte of it received so far: the head is read once all of it is
  // there, and its texts are kept as places in those bytes. Afterwards `bytes` are the ones that
  // follow those taken before. `used` counts the bytes taken, the head among them.
  Outcome feed(std::string_view bytes, std::size_t& used);

  bool headDone() const { return parser_.has_value(); }
  // The head's size in bytes, from the request's first byte; known once headDone().
  std::size_t headSize() const { return headSize_; }
  // Known once headDone(); `head` as for request().
  bool keepAlive() const { return parser_->keep_alive(); }
  // Whether the client waits for "100 Continue" before it sends the body that is still to come.
  bool expectsContinue(const char* head) const;

  // The request whose head is the first headSize() bytes at `head`.
  void request(const char* head, Request& out) const;

  // Where the head's lines stand is kept in one store per thread, which serves the requests
  // read whole at once. A request whose body is still to come when the reader must wait for more
  // bytes moves them into a store of its own.
  void keepFields();

  // Ready for the next request.
  void reset();

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct FieldSpans {
    Span name;
    Span value;
  };

  class Parser final : public boost::beast::http::basic_parser<true> {
   public:
    explicit Parser(RequestReader& r) : r_(r) {}

   private:
    using ErrorCode = boost::beast::error_code;
    using StringView = boost::beast::string_view;
    void on_request_impl(verb method, StringView methodText, StringView target, int version,
                         ErrorCode&) override;
    void on_response_impl(int, StringView, int, ErrorCode&) override {}
    void on_field_impl(field, StringView name, StringView value, ErrorCode&) override;
    void on_header_impl(ErrorCode& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
    std::size_t on_body_impl(StringView body, ErrorCode&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) override {
      return body.size();
    }
    void on_finish_impl(ErrorCode&) override {}

    RequestReader& r_;
  };

  Span spanOf(std::string_view part) const;
  static std::vector<FieldSpans>& threadFields();
  void listCodings(std::string_view list);  // one Transfer-Encoding line's

  std::uint32_t headerLimit_;
  std::optional<Parser> parser_;
  const char* base_ = nullptr;  // the request's first byte, while its head is read
  std::size_t headSize_ = 0;
  std::size_t scanned_ = 0;  // bytes of the head so far in which its end is not
  verb method_ = verb::unknown;
  Span methodText_;
  Span target_;
  unsigned version_ = 11;
  std::vector<FieldSpans>* fields_;  // the thread's store, or owned_
  std::unique_ptr<std::vector<FieldSpans>> owned_;
  std::optional<std::size_t> expect_;  // the first Expect line, by index

  // What the head's framing checks need (see on_header_impl).
  enum class Coding : std::uint8_t { none, chunked_last, other_last };
  unsigned hosts_ = 0;                // Host lines
  bool codings_ = false;              // a Transfer-Encoding line
  Coding lastCoding_ = Coding::none;  // how the codings listed so far end
  bool codingAfterChunked_ = false;   // a coding listed after chunked
};

}  // namespace wstest::server::http
