/*
 * Parses client frames from input cut at any point, and builds the headers of server frames.
 * feed() loops over gathering a header, unmasking payload and finishing the frame in frameDone();
 * its position is kept in members, so the next call resumes where the bytes ran out. An event
 * other than need_more returns at once and leaves the rest of the input unconsumed, so the caller
 * feeds again from `used`. A close or a violation sets terminal_, which ends the parsing for good.
 */
#include "server/soft/websocket/frame.hpp"

#include <algorithm>
#include <new>

#include "server/soft/websocket/error.hpp"

namespace wstest::server::websocket {

namespace {

bool isControl(std::uint8_t op) { return (op & 0x8) != 0; }

// Codes a client may put in a close frame: the ones RFC 6455 and its registry define for use
// on the wire, and the ranges for libraries and applications.
bool validCloseCode(std::uint16_t code) {
  // 1004 to 1006 and 1015 are refused. As a client cannot send 1005, a Close event with
  // kCloseNoStatus means that the payload was empty.
  if (code >= 3000 && code <= 4999) return true;
  if (code >= 1000 && code <= 1003) return true;
  return code >= 1007 && code <= 1014;
}

}  // namespace

bool MessageReader::fail(boost::system::error_code problem) {
  problem_ = problem;
  terminal_ = true;
  return false;
}

MessageReader::Event MessageReader::violation(boost::system::error_code problem) {
  fail(problem);
  return Event::violation;
}

// Runs once per frame, when exactly two header bytes are there, so a bad frame is refused before
// its length and mask arrive. The order of the checks decides which error is reported when several
// apply.
bool MessageReader::checkStart() {
  const std::uint8_t b0 = header_[0];
  const std::uint8_t b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  const std::uint8_t len7 = b1 & 0x7F;

  if ((b0 & 0x70) != 0) return fail(Error::reserved_bits);
  switch (opcode_) {
    case kContinuation:
      if (!inMessage_) return fail(Error::continuation_without_message);
      break;
    case kText:
    case kBinary:
      if (inMessage_) return fail(Error::data_frame_inside_message);
      break;
    case kClose:
    case kPing:
    case kPong:
      if (!fin_) return fail(Error::fragmented_control_frame);
      // Also bars 126 and 127, the markers of the longer length forms.
      if (len7 > 125) return fail(Error::control_frame_too_long);
      // frameDone() relies on this when it reads two code bytes from any payload that is not
      // empty.
      if (opcode_ == kClose && len7 == 1) return fail(Error::close_frame_one_byte);
      break;
    default: return fail(unknownOpcode(opcode_));
  }
  if ((b1 & 0x80) == 0) return fail(Error::frame_not_masked);

  // The 4 is the masking key. The header takes 6, 8 or 14 bytes in all, and 14 is the size of
  // header_.
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  headerNeed_ = 2 + extra + 4;
  return true;
}

// Returning need_more here tells feed() to go on with the next frame, not to return to its caller.
MessageReader::Event MessageReader::frameDone() {
  headerHave_ = 0;
  headerNeed_ = 2;
  if (isControl(opcode_)) {
    switch (opcode_) {
      case kPing: return Event::ping;
      case kPong: return Event::need_more;
      default: {  // kClose
        if (control_.empty()) {
          closeCode_ = kCloseNoStatus;
        } else {
          const auto hi = static_cast<unsigned char>(control_[0]);
          const auto lo = static_cast<unsigned char>(control_[1]);
          closeCode_ = static_cast<std::uint16_t>(hi << 8 | lo);
          if (!validCloseCode(closeCode_)) {
            return violation(invalidCloseCode(closeCode_));
          }
          if (!isUtf8(closeReason())) return violation(Error::invalid_utf8_close_reason);
        }
        terminal_ = true;
        return Event::close;
      }
    }
  }
  // A continuation keeps the type of the message's first frame. inMessage_ stays set after a frame
  // without fin_, so that checkStart() then accepts only continuations and control frames.
  if (opcode_ != kContinuation) {
    messageType_ = opcode_;
    inMessage_ = true;
  }
  if (!fin_) return Event::need_more;
  // Checked only at the end of the message, because a character may be split between two
  // fragments.
  if (text_ && !utf8_.complete()) return violation(Error::invalid_utf8_message);
  inMessage_ = false;
  messageDone_ = true;
  return Event::message;
}

MessageReader::Event MessageReader::feed(std::string_view in, std::size_t& used) {
  used = 0;
  if (terminal_) return Event::need_more;
  // Cleared here and not on delivery, so that message() stays readable until the next feed.
  if (messageDone_) {
    message_.clear();
    messageDone_ = false;
    messageType_ = 0;
  }
  for (;;) {
    if (headerHave_ < headerNeed_) {
      while (headerHave_ < headerNeed_) {
        if (in.empty()) return Event::need_more;
        header_[headerHave_++] = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        ++used;
        if (headerHave_ == 2 && !checkStart()) return Event::violation;
      }
      // Header complete: length, then the masking key.
      const std::uint8_t len7 = header_[1] & 0x7F;
      std::size_t pos = 2;
      if (len7 == 126) {
        payloadLen_ = std::uint64_t{header_[2]} << 8 | header_[3];
        pos = 4;
      } else if (len7 == 127) {
        payloadLen_ = 0;
        for (std::size_t i = 2; i < 10; ++i) payloadLen_ = payloadLen_ << 8 | header_[i];
        pos = 10;
        if (payloadLen_ >> 63) return violation(Error::length_top_bit);
      } else {
        payloadLen_ = len7;
      }
      // Subtracting cannot wrap, as message_ never exceeds the limit here, while adding a forged
      // length could. With a limit of 100 and 60 bytes joined, a frame of 41 is refused.
      if (!isControl(opcode_) && payloadLen_ > maxMessage_ - message_.size()) {
        return violation(Error::message_too_big);
      }
      std::copy(header_ + pos, header_ + pos + 4, mask_);
      payloadHave_ = 0;
      if (isControl(opcode_)) control_.clear();
      if (opcode_ == kText || opcode_ == kBinary) {  // a message begins
        text_ = opcode_ == kText;
        utf8_.reset();
      }
      // Without this an empty frame at the end of the input would wait for bytes that belong to
      // the next one.
      if (payloadLen_ == 0) {
        if (const Event ev = frameDone(); ev != Event::need_more) return ev;
        continue;
      }
    }
    if (in.empty()) return Event::need_more;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), payloadLen_ - payloadHave_));
    std::string& dst = isControl(opcode_) ? control_ : message_;
    const std::size_t at = dst.size();
    try {
      dst.append(in.data(), n);
    } catch (const std::bad_alloc&) {
      return violation(Error::message_too_big);  // more than this process can hold now
    }
    // The key index counts from the start of the frame's payload, not of this piece: a piece that
    // begins at payload byte 5 starts with mask_[1]. So payloadHave_ may advance only afterwards.
    for (std::size_t i = 0; i < n; ++i)
      dst[at + i] ^= static_cast<char>(mask_[(payloadHave_ + i) & 3]);
    if (text_ && !isControl(opcode_) && !utf8_.feed(std::string_view(dst).substr(at, n))) {
      return violation(Error::invalid_utf8_message);
    }
    payloadHave_ += n;
    used += n;
    in.remove_prefix(n);
    if (payloadHave_ == payloadLen_) {
      if (const Event ev = frameDone(); ev != Event::need_more) return ev;
    }
  }
}

std::uint16_t MessageReader::problemCloseCode() const {
  if (problem_ == Error::message_too_big) return kCloseMessageTooBig;
  if (problem_ == Error::invalid_utf8_message || problem_ == Error::invalid_utf8_close_reason) {
    return kCloseInvalidPayload;
  }
  return kCloseProtocolError;
}

// A view into control_, past the two code bytes; closeCode_ must be set before the call.
std::string_view MessageReader::closeReason() const {
  if (closeCode_ == kCloseNoStatus || control_.size() < 2) return {};
  return std::string_view(control_).substr(2);
}

// The length takes the shortest form: 125 fits the second byte, 300 becomes 126, 0x01, 0x2C, and
// 65536 needs 127 and eight bytes, high byte first.
std::string frameHeader(bool fin, std::uint8_t opcode, std::uint64_t payloadLen) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payloadLen < 126) {
    h.push_back(static_cast<char>(payloadLen));
  } else if (payloadLen <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<char>(payloadLen >> 8));
    h.push_back(static_cast<char>(payloadLen & 0xFF));
  } else {
    h.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      h.push_back(static_cast<char>(payloadLen >> shift));
  }
  return h;
}

// For 1002 the frame is 0x88, 0x02, 0x03, 0xEA.
std::string closeFrame(std::uint16_t code) {
  if (code == kCloseNoStatus) return frameHeader(true, kClose, 0);
  std::string f = frameHeader(true, kClose, 2);
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xFF));
  return f;
}

}  // namespace wstest::server::websocket
