#include "server/soft/http/request_reader.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace wstest::server::http {

namespace bhttp = boost::beast::http;

void RequestReader::Parser::on_request_impl(verb method, StringView methodText, StringView target,
                                            int version, ErrorCode&) {
  r_.method_ = method;
  r_.methodText_ = r_.spanOf({methodText.data(), methodText.size()});
  r_.target_ = r_.spanOf({target.data(), target.size()});
  r_.version_ = static_cast<unsigned>(version);
  r_.fields_->clear();
  r_.expect_.reset();
  r_.hosts_ = 0;
  r_.codings_ = false;
  r_.lastCoding_ = Coding::none;
  r_.codingAfterChunked_ = false;
}

void RequestReader::Parser::on_field_impl(field name, StringView nameText, StringView value,
                                          ErrorCode&) {
  if (name == field::expect && !r_.expect_) r_.expect_ = r_.fields_->size();
  if (name == field::host) ++r_.hosts_;
  if (name == field::transfer_encoding) r_.listCodings({value.data(), value.size()});
  r_.fields_->push_back(
      {r_.spanOf({nameText.data(), nameText.size()}), r_.spanOf({value.data(), value.size()})});
}

// Refused as malformed, so that the connection answers 400 and closes:
//   - a Transfer-Encoding whose codings, over all its lines, do not end in "chunked", or list
//     anything after it (chunked twice among them): the body's end cannot be told, and whoever
//     reads the stream otherwise (a proxy in front) would see another request where this
//     connection sees a body, or the other way round;
//   - HTTP/1.1 and later without a Host line or with more than one.
void RequestReader::Parser::on_header_impl(ErrorCode& ec) {
  if (r_.codings_ && (r_.lastCoding_ != Coding::chunked_last || r_.codingAfterChunked_)) {
    ec = bhttp::error::bad_transfer_encoding;
  } else if (r_.version_ >= 11 && r_.hosts_ != 1) {
    ec = bhttp::error::bad_field;
  }
}

// One Transfer-Encoding line: its comma-separated codings, trimmed of blanks, empty ones
// skipped. A coding is compared as a whole, parameters with it ("chunked;x=1" is not chunked).
void RequestReader::listCodings(std::string_view list) {
  codings_ = true;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view coding = list.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (!coding.empty()) {
      if (lastCoding_ == Coding::chunked_last) codingAfterChunked_ = true;
      lastCoding_ =
          boost::beast::iequals(coding, "chunked") ? Coding::chunked_last : Coding::other_last;
    }
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

std::vector<RequestReader::FieldSpans>& RequestReader::threadFields() {
  thread_local std::vector<FieldSpans> fields;
  return fields;
}

// Binds to the store of the constructing thread, as reset() does to that of its caller.
RequestReader::RequestReader(std::uint32_t headerLimit)
    : headerLimit_(headerLimit), fields_(&threadFields()) {}

void RequestReader::keepFields() {
  if (owned_) return;
  // Copied rather than moved, so the thread's store keeps its capacity.
  owned_ = std::make_unique<std::vector<FieldSpans>>(*fields_);
  fields_ = owned_.get();
}

void RequestReader::reset() {
  parser_.reset();
  scanned_ = 0;
  owned_.reset();
  fields_ = &threadFields();
}

RequestReader::Span RequestReader::spanOf(std::string_view part) const {
  return {static_cast<std::uint32_t>(part.data() - base_), static_cast<std::uint32_t>(part.size())};
}

RequestReader::Outcome RequestReader::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (!headDone()) {
    // The head is parsed in one piece once it is all there: until then only its end is looked
    // for, from where the last look stopped, so a head arriving in many pieces costs no more
    // than one arriving whole.
    const std::size_t limit = std::min<std::size_t>(bytes.size(), headerLimit_);
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const std::size_t end =
        from < limit ? bytes.substr(0, limit).find("\r\n\r\n", from) : std::string_view::npos;
    if (end == std::string_view::npos) {
      scanned_ = limit;
      return bytes.size() >= headerLimit_ ? Outcome::too_large : Outcome::more;
    }
    parser_.emplace(*this);
    parser_->header_limit(headerLimit_);
    parser_->body_limit(boost::none);
    base_ = bytes.data();
    error_code ec;
    const std::size_t n = parser_->put(asio::buffer(bytes.data(), end + 4), ec);
    if (ec == bhttp::error::header_limit) return Outcome::too_large;
    if (ec || !parser_->is_header_done()) return Outcome::malformed;
    headSize_ = n;
    used = n;
    bytes.remove_prefix(n);
    parser_->eager(true);  // the body in as few calls as the bytes allow
  }
  while (!parser_->is_done() && !bytes.empty()) {
    error_code ec;
    const std::size_t n = parser_->put(asio::buffer(bytes.data(), bytes.size()), ec);
    used += n;
    bytes.remove_prefix(n);
    if (ec == bhttp::error::need_more) break;
    if (ec) return Outcome::malformed;
    if (n == 0) break;
  }
  return parser_->is_done() ? Outcome::done : Outcome::more;
}

bool RequestReader::expectsContinue(const char* head) const {
  // Nothing is awaited once the request is complete, and HTTP/1.0 has no "100 Continue".
  if (!expect_ || parser_->is_done() || version_ < 11) return false;
  const Span value = (*fields_)[*expect_].value;
  return boost::beast::iequals(std::string_view(head + value.at, value.size), "100-continue");
}

// The views in `out` last only as long as the bytes at `head`.
void RequestReader::request(const char* head, Request& out) const {
  const auto text = [head](Span s) { return std::string_view(head + s.at, s.size); };
  out.method_ = method_;
  out.methodString_ = text(methodText_);
  out.target_ = text(target_);
  out.version_ = version_;
  out.fields_.clear();
  for (const FieldSpans& f : *fields_) out.fields_.push_back({text(f.name), text(f.value)});
}

}  // namespace wstest::server::http
