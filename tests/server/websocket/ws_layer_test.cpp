// In-process tests of the WebSocket layer: the frame reader driven byte by byte, the handshake
// checks, and the upgrade's effects through a scripted Exchange.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "server/soft/websocket/frame.hpp"
#include "server/soft/websocket/upgrade.hpp"
#include "server/soft/ws_handlers.hpp"
#include "tests/server/http/recorded_reply.hpp"
#include "tests/server/ws_client.hpp"
#include "tests/support/server_process.hpp"

namespace wstest::server::websocket {
namespace {

using testing::clientClose;
using testing::clientFrame;
using Event = MessageReader::Event;

// ---- frame reader --------------------------------------------------------------------------

struct Seen {
  // Kept beside the detail because equal texts can come from different events: a ping and a
  // message may both carry the same characters.
  Event event;
  std::string detail;  // message "<type>:<data>", ping payload, close "<code>:<reason>", problem
  friend bool operator==(const Seen&, const Seen&) = default;
  // googletest picks this up to print a Seen when two lists differ. The event shows as its
  // enumerator's number, so a failure reads like "1 [1:hello]", the text in brackets being the
  // detail.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << static_cast<int>(s.event) << " [" << s.detail << "]";
  }
};

// Feeds `input` in pieces of `step` bytes (0: all at once) and lists the events; stops at
// Close or Violation.
std::vector<Seen> drive(std::string_view input, std::size_t step) {
  // One reader takes the whole input, so whatever it must remember from one piece to the next
  // (half a header, half a character, an open fragmented message) is put to the test by a small
  // step.
  MessageReader r;
  std::vector<Seen> seen;
  std::string pending;
  std::size_t next = 0;
  for (;;) {
    // A new slice is cut only when the last one is used up. After a message or a ping the reader
    // may leave bytes behind, and these must be fed again before later input, or frames would be
    // taken out of order.
    if (pending.empty()) {
      // Running out of input is not an error here: a frame left incomplete adds no event, and the
      // list holds whatever came before it. The check of a header that declares exactly the size
      // limit relies on this and expects an empty list.
      if (next == input.size()) return seen;
      // The last piece may be shorter than the step: 11 bytes with a step of 7 go in as 7 and then
      // 4.
      const std::size_t n = step == 0 ? input.size() - next : std::min(step, input.size() - next);
      pending.assign(input.substr(next, n));
      next += n;
    }
    std::size_t used = 0;
    const Event ev = r.feed(pending, used);
    EXPECT_LE(used, pending.size());
    pending.erase(0, used);
    switch (ev) {
      case Event::need_more:
        EXPECT_TRUE(pending.empty()) << "NeedMore must consume everything";
        // The expectation above does not stop the test. Without this line, a reader that asked for
        // more while leaving bytes unread would be handed the same bytes again and could loop for
        // ever.
        pending.clear();
        break;
      case Event::message:
        seen.push_back({ev, std::to_string(r.messageType()) + ":" + r.message()});
        break;
      case Event::ping: seen.push_back({ev, r.controlPayload()}); break;
      case Event::close:
        seen.push_back({ev, std::to_string(r.closeCode()) + ":" + std::string(r.closeReason())});
        // Nothing may be fed after a close: the reader then answers need_more and consumes
        // nothing, which would trip the expectation in the need_more branch.
        return seen;
      case Event::violation: seen.push_back({ev, r.problem().message()}); return seen;
    }
  }
}

// Builds a final, masked frame whose declared length is independent of the bytes that follow, so a
// test can announce far more than it sends. The 64-bit length form is used whatever the value,
// even for lengths that would fit a shorter one.
std::string lengthFrame(std::uint8_t opcode, std::uint64_t declared, std::string_view tail) {
  // 0x80 in the first byte marks the frame as final; in the second it marks it as masked, and 127
  // says that eight bytes of length follow.
  std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | 127)};
  // Most significant byte first, as the protocol wants it: 1000 is 0x3E8, so six zero bytes are
  // followed by 03 and E8.
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((declared >> s) & 0xFF));
  f.append(4, '\0');  // mask of zeros: payload bytes stay as they are
  return f.append(tail);
}

// One row of the reader's table: the bytes of one or more frames, and the full list of events that
// drive must return for them. The expected list does not depend on how the input is cut.
struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<Seen> expected;
};

// Builds the text of a framing violation. Invalid UTF-8 and oversized messages are violations too,
// but their texts lack this prefix, so rows for them must not use it.
std::string protocolError(const char* what) {
  return std::string("websocket: protocol error: ") + what;
}

std::vector<ReaderCase> readerCases() {
  // 70000 is more than the 65535 that a 16-bit length can state, and the 300 below is more than
  // the 125 that fit in the second header byte; together they reach both extended length forms.
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // The explicit size keeps the bytes after the NUL; built from the literal alone, the string
  // would end after "a".
  const std::string nul("a\0b\xff", 4);
  const std::string notUtf8 = "websocket: invalid UTF-8 in a text message";
  // After opcode and payload, clientFrame takes the final flag, the masked flag and the reserved
  // bits, where 4 is RSV1 and 1 is RSV3. Among the UTF-8 rows, E2 82 AC is one character cut after
  // its second byte, ED A0 80 would encode the surrogate U+D800, C0 AF is a two-byte form of "/",
  // and F4 90 80 80 would be U+110000, just past the last code point.
  return {
      {"text", clientFrame(1, "hello"), {{Event::message, "1:hello"}}},
      {"binary with NUL and high bytes", clientFrame(2, nul), {{Event::message, "2:" + nul}}},
      {"empty text", clientFrame(1, ""), {{Event::message, "1:"}}},
      {"16-bit length", clientFrame(2, mid), {{Event::message, "2:" + mid}}},
      {"64-bit length", clientFrame(1, big), {{Event::message, "1:" + big}}},
      {"text that is not UTF-8", clientFrame(1, "\xc3\x28"), {{Event::violation, notUtf8}}},
      {"binary that is not UTF-8", clientFrame(2, "\xc3\x28"), {{Event::message, "2:\xc3\x28"}}},
      {"a character split between fragments",
       clientFrame(1, "\xe2\x82", false) + clientFrame(0, "\xac"),
       {{Event::message, "1:\xe2\x82\xac"}}},
      {"a ping between the halves of a character",
       clientFrame(1, "\xf0\x9f", false) + clientFrame(9, "p") + clientFrame(0, "\x98\x80"),
       {{Event::ping, "p"}, {Event::message, "1:\xf0\x9f\x98\x80"}}},
      {"a character cut off by the message's end",
       clientFrame(1, "a\xe2\x82", false) + clientFrame(0, ""),
       {{Event::violation, notUtf8}}},
      {"a surrogate in the second fragment",
       clientFrame(1, "ok", false) + clientFrame(0, "\xed\xa0\x80"),
       {{Event::violation, notUtf8}}},
      {"an overlong form", clientFrame(1, "\xc0\xaf"), {{Event::violation, notUtf8}}},
      {"beyond U+10FFFF", clientFrame(1, "\xf4\x90\x80\x80"), {{Event::violation, notUtf8}}},
      {"the next message is checked afresh",
       clientFrame(2, "\xe2") + clientFrame(1, "\x82\xac"),
       {{Event::message, "2:\xe2"}, {Event::violation, notUtf8}}},
      {"fragments joined",
       clientFrame(1, "he", false) + clientFrame(0, "l", false) + clientFrame(0, "lo"),
       {{Event::message, "1:hello"}}},
      {"empty first fragment",
       clientFrame(2, "", false) + clientFrame(0, "x"),
       {{Event::message, "2:x"}}},
      {"ping inside a fragmented message",
       clientFrame(1, "he", false) + clientFrame(9, "p1") + clientFrame(0, "llo"),
       {{Event::ping, "p1"}, {Event::message, "1:hello"}}},
      {"pong dropped", clientFrame(10, "x") + clientFrame(1, "a"), {{Event::message, "1:a"}}},
      {"two messages in a row",
       clientFrame(1, "a") + clientFrame(2, "b"),
       {{Event::message, "1:a"}, {Event::message, "2:b"}}},
      {"close with code", clientClose(1000), {{Event::close, "1000:"}}},
      {"close with code and reason", clientClose(4001, "bye"), {{Event::close, "4001:bye"}}},
      {"close with a reason in UTF-8",
       clientClose(1000, "\xc3\xa9t\xc3\xa9"),
       {{Event::close, "1000:\xc3\xa9t\xc3\xa9"}}},
      {"close with a reason that is not UTF-8",
       clientClose(1000, "bye\xff"),
       {{Event::violation, "websocket: invalid UTF-8 in a close frame's reason"}}},
      {"close without code", clientClose(std::nullopt), {{Event::close, "1005:"}}},
      {"close inside a fragmented message",
       clientFrame(1, "a", false) + clientClose(1001),
       {{Event::close, "1001:"}}},
      {"unmasked frame",
       clientFrame(1, "a", true, false),
       {{Event::violation, protocolError("frame not masked")}}},
      {"RSV1",
       clientFrame(1, "a", true, true, 4),
       {{Event::violation, protocolError("reserved bits set")}}},
      {"RSV3",
       clientFrame(1, "a", true, true, 1),
       {{Event::violation, protocolError("reserved bits set")}}},
      {"opcode 3", clientFrame(3, "a"), {{Event::violation, protocolError("unknown opcode 3")}}},
      {"opcode 11", clientFrame(11, ""), {{Event::violation, protocolError("unknown opcode 11")}}},
      {"fragmented ping",
       clientFrame(9, "a", false),
       {{Event::violation, protocolError("fragmented control frame")}}},
      {"ping over 125 bytes",
       clientFrame(9, std::string(126, 'p')),
       {{Event::violation, protocolError("control frame payload longer than 125 bytes")}}},
      {"close with a 1-byte payload",
       clientFrame(8, "x"),
       {{Event::violation, protocolError("close frame with a 1-byte payload")}}},
      {"continuation without a message",
       clientFrame(0, "a"),
       {{Event::violation, protocolError("continuation frame without a message to continue")}}},
      {"continuation after a whole message",
       clientFrame(1, "a") + clientFrame(0, "b"),
       {{Event::message, "1:a"},
        {Event::violation, protocolError("continuation frame without a message to continue")}}},
      {"new message inside a fragmented one",
       clientFrame(1, "a", false) + clientFrame(2, "b"),
       {{Event::violation, protocolError("new data frame inside a fragmented message")}}},
      {"close code 1005 on the wire",
       clientClose(1005),
       {{Event::violation, protocolError("invalid close code 1005")}}},
      {"close code 999",
       clientClose(999),
       {{Event::violation, protocolError("invalid close code 999")}}},
      {"close code 5000",
       clientClose(5000),
       {{Event::violation, protocolError("invalid close code 5000")}}},
      {"length with the top bit set",
       lengthFrame(2, std::uint64_t{1} << 63, "x"),
       {{Event::violation, protocolError("payload length with the most significant bit set")}}},
  };
}

// The same rows must give the same events whole, byte by byte and in sevens. A masked "hello"
// takes 2 + 4 + 5 = 11 bytes, so with a step of 7 the first piece ends one byte into the payload,
// a cut that the other two steps do not make on their own.
TEST(MessageReader, TableFedWholeAndByteByByte) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive(c.input, 0), c.expected);
    EXPECT_EQ(drive(c.input, 1), c.expected);
    EXPECT_EQ(drive(c.input, 7), c.expected);
  }
}

TEST(MessageReader, TextThatIsNotUtf8IsRefusedAtItsFirstWrongByteWith1007) {
  // A frame that declares 1000 bytes, of which the first arrive: the wrong one ends the read
  // before the rest has come.
  MessageReader r;
  std::size_t used = 0;
  // Thirteen valid characters and then 0xFF, which can appear nowhere in UTF-8. The zero mask
  // leaves them as written. With 986 of the declared bytes outstanding, a reader that validated
  // only whole messages would answer need_more here.
  const std::string head = lengthFrame(1, 1000, "valid so far \xff");
  EXPECT_EQ(r.feed(head, used), Event::violation);
  EXPECT_EQ(r.problem(), Error::invalid_utf8_message);
  EXPECT_EQ(r.problemCloseCode(), kCloseInvalidPayload);
  // A new reader, since the first has ended with its violation. C0 80 is an overlong form of NUL;
  // the error differs from that of a text message, but the close code to answer with is the same.
  MessageReader close;
  EXPECT_EQ(close.feed(clientClose(1000, "\xc0\x80"), used), Event::violation);
  EXPECT_EQ(close.problem(), Error::invalid_utf8_close_reason);
  EXPECT_EQ(close.problemCloseCode(), kCloseInvalidPayload);
}

TEST(MessageReader, StopsAtTheMessageAndLeavesTheRest) {
  const std::string first = clientFrame(1, "first");
  const std::string input = first + clientFrame(1, "second");
  MessageReader r;
  std::size_t used = 0;
  EXPECT_EQ(r.feed(input, used), Event::message);
  // The count must end exactly at the frame boundary, 11 bytes in. The caller feeds the second
  // message from there, so one byte too many or too few would break the framing of what follows.
  EXPECT_EQ(used, first.size());
  EXPECT_EQ(r.message(), "first");
}

TEST(MessageReader, ForgedLengthAllocatesOnlyWhatArrived) {
  // A header claiming 60 MiB followed by a few: memory must follow the bytes, not the claim.
  const std::string input = lengthFrame(2, std::uint64_t{60} << 20, std::string(1000, 'z'));
  // The declared 60 MiB lie within the service's limit, so the header is accepted and the reader
  // waits for the rest. Were the claim over the limit, the result would be a violation and say
  // nothing about memory.
  MessageReader r;
  std::size_t used = 0;
  EXPECT_EQ(r.feed(input, used), Event::need_more);
  EXPECT_EQ(used, input.size());
  // The unfinished message can already be looked at through message(), which is how the test sees
  // both what arrived and how much room was set aside for it.
  EXPECT_EQ(r.message().size(), 1000u);
  EXPECT_LT(r.message().capacity(), 64u * 1024);
}

TEST(MessageReader, MessagesOverTheLimitAreRefusedAtTheHeader) {
  const std::string tooBig = "websocket: message too big";
  // The service's limit: a frame declaring one byte more is refused before its payload.
  MessageReader r;
  std::size_t used = 0;
  EXPECT_EQ(r.feed(lengthFrame(2, kMaxMessageSize + 1, "z"), used), Event::violation);
  EXPECT_EQ(r.problem(), Error::message_too_big);
  EXPECT_EQ(r.problemCloseCode(), kCloseMessageTooBig);
  // The capacity equals that of a fresh empty string, which shows that nothing was reserved for
  // the refused payload.
  EXPECT_EQ(r.message().capacity(), std::string().capacity());
  // The limit itself is allowed: the header alone passes without a violation, and with no payload
  // to follow there is no event either.
  EXPECT_EQ(drive(lengthFrame(1, kMaxMessageSize, ""), 0), std::vector<Seen>{});

  // Fragments count together; control frames do not count.
  struct Case {
    const char* name;
    std::string input;
    std::vector<Seen> expected;
  };
  const Case cases[] = {
      {"exactly the limit in fragments",
       clientFrame(1, "12345", false) + clientFrame(9, "ping") + clientFrame(0, "67890"),
       {{Event::ping, "ping"}, {Event::message, "1:1234567890"}}},
      {"one byte over in the last fragment",
       clientFrame(1, "12345", false) + clientFrame(0, "678901"),
       {{Event::violation, tooBig}}},
      {"the limit again after a whole message",
       clientFrame(2, "1234567890") + clientFrame(2, "abcdefghij"),
       {{Event::message, "2:1234567890"}, {Event::message, "2:abcdefghij"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      // A limit of 10 bytes makes the edges cheap to reach: 5 + 5 is accepted and 5 + 6 refused.
      // The four bytes of the ping between two fragments would make 14 if they counted, and a
      // second message of 10 passes only if the count starts again at zero.
      MessageReader small(10);
      std::vector<Seen> seen;
      std::string pending = c.input;
      while (!pending.empty()) {
        const std::size_t n = step == 0 ? pending.size() : 1;
        std::string piece = pending.substr(0, n);
        pending.erase(0, n);
        // With step 0 the piece holds several frames, and feed returns at the first event; what it
        // left is fed again until the piece is used up.
        while (!piece.empty()) {
          std::size_t took = 0;
          const Event ev = small.feed(piece, took);
          piece.erase(0, took);
          if (ev == Event::message)
            seen.push_back({ev, std::to_string(small.messageType()) + ":" + small.message()});
          if (ev == Event::ping) seen.push_back({ev, small.controlPayload()});
          if (ev == Event::violation) {
            seen.push_back({ev, small.problem().message()});
            // Emptying both strings ends both loops, so the reader is not fed again once it has
            // reported a violation.
            pending.clear();
            piece.clear();
          }
          if (ev == Event::need_more) break;
        }
      }
      EXPECT_EQ(seen, c.expected) << "step " << step;
    }
  }
}

TEST(MessageReader, NothingConsumedAfterTheEnd) {
  const std::string input = clientClose(1000) + clientFrame(1, "late");
  MessageReader r;
  std::size_t used = 0;
  // Has to be a fatal check: the next call starts at the count this one leaves in used.
  ASSERT_EQ(r.feed(input, used), Event::close);
  // substr is evaluated before feed runs, so the old value of used picks the start and feed then
  // overwrites it. After a close, need_more comes with a count of 0, unlike in the middle of a
  // stream, where it means that the whole piece was taken.
  EXPECT_EQ(r.feed(std::string_view(input).substr(used), used), Event::need_more);
  EXPECT_EQ(used, 0u);
}

// ---- server frames -------------------------------------------------------------------------

TEST(ServerFrames, HeadersUseTheShortestLengthForm) {
  struct Case {
    bool fin;
    std::uint8_t op;
    std::uint64_t len;
    std::string bytes;
  };
  // The lengths sit on both sides of the two switches: 125 still fits in the second byte, 126 and
  // 65535 use the marker 7E with two bytes, 65536 the marker 7F with eight. Literals that contain
  // a NUL need their size spelled out; the others do not.
  const Case cases[] = {
      {true, kText, 0, std::string("\x81\x00", 2)},
      {true, kBinary, 125, "\x82\x7d"},
      {true, kText, 126, std::string("\x81\x7e\x00\x7e", 4)},
      {false, kBinary, 65535, "\x02\x7e\xff\xff"},
      {true, kContinuation, 65536, std::string("\x80\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(frameHeader(c.fin, c.op, c.len), c.bytes);
  }
  // The payload is the code in two bytes, high byte first: 1000 is 0x03E8 and 1002 is 0x03EA.
  EXPECT_EQ(closeFrame(1000), "\x88\x02\x03\xe8");
  EXPECT_EQ(closeFrame(kCloseProtocolError), "\x88\x02\x03\xea");
  // 1005 only stands for "no code was given" and may not be sent, so it becomes a close frame with
  // an empty payload.
  EXPECT_EQ(closeFrame(kCloseNoStatus), std::string("\x88\x00", 2));
}

TEST(Endings, CodesCarryTheirNumberAndReadAsTheLogShowsThem) {
  EXPECT_EQ(closedWith(1000).message(), "websocket: close 1000 (normal)");
  EXPECT_EQ(closedWith(kCloseNoStatus).message(), "websocket: close 1005 (no status)");
  EXPECT_EQ(closedWith(4000).message(), "websocket: close 4000");
  EXPECT_TRUE(closedByPeer(closedWith(4999)));
  EXPECT_EQ(closeCode(closedWith(4999)), 4999);
  EXPECT_FALSE(closedByPeer(make_error_code(Error::end_of_stream)));
  // The number 1000 alone does not make a peer's close: here it is the rejected code inside a
  // protocol error, and in the next check it sits in the low bits of an error of the system
  // category.
  EXPECT_FALSE(closedByPeer(invalidCloseCode(1000)));
  EXPECT_FALSE(
      closedByPeer(boost::system::error_code(0x30000 | 1000, boost::system::system_category())));
  EXPECT_EQ(invalidCloseCode(999).message(), "websocket: protocol error: invalid close code 999");
  EXPECT_EQ(unknownOpcode(11).message(), "websocket: protocol error: unknown opcode 11");
  EXPECT_EQ(make_error_code(Error::end_of_stream).message(), "EOF");
  EXPECT_EQ(make_error_code(Error::message_too_big).message(), "websocket: message too big");
  EXPECT_NE(closedWith(1000), closedWith(1001));
}

// ---- handshake checks ----------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request's head that holds the texts its http::Request views.
class OwnedRequest {
 public:
  // The strings are moved into the members first and viewed only afterwards. Views taken from the
  // parameters could be left pointing at texts that no longer exist.
  OwnedRequest(std::string method, Fields fields, unsigned version = 11)
      : method_(std::move(method)), fields_(std::move(fields)), version_(version) {
    view();
  }
  // The request is rebuilt over this object's own strings; a memberwise copy would go on viewing
  // those of the other object. As this constructor is declared, there is no implicit move
  // constructor, so a std::move of an OwnedRequest also ends up here and stays correct.
  OwnedRequest(const OwnedRequest& other)
      : method_(other.method_), fields_(other.fields_), version_(other.version_) {
    view();
  }
  OwnedRequest& operator=(const OwnedRequest&) = delete;
  // The reference and the texts behind it last only as long as this object. A temporary may be
  // passed straight to a check, which is done by the end of the full expression, but the reference
  // must not be kept from one.
  operator const http::Request&() const { return request_; }  // NOLINT: made to be passed on

 private:
  void view() {
    std::vector<http::Field> lines;
    // The bindings refer to the elements of fields_, not to copies, so the field lines view
    // strings that this object owns. fields_ must not change after view() has run.
    for (const auto& [name, value] : fields_) lines.push_back({name, value});
    request_ = http::Request(method_, "/WSGetUserInfo", version_, std::move(lines));
  }
  std::string method_;
  Fields fields_;
  // Major and minor digit as one number: 11 is HTTP/1.1, 10 is HTTP/1.0 and 20 a later version.
  unsigned version_;
  http::Request request_;
};

OwnedRequest request(std::string method, Fields fields, unsigned version = 11) {
  return OwnedRequest(std::move(method), std::move(fields), version);
}

// The smallest set of headers that passes the checks. Tests take one away or swap it, so that a
// refusal can be put down to that single change.
Fields validFields() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", std::string(testing::kSampleKey)}};
}

// Removes all lines of that name, but compares the case exactly: "connection" would leave
// "Connection" in place.
Fields without(Fields f, std::string_view name) {
  std::erase_if(f, [&](const auto& p) { return p.first == name; });
  return f;
}

// Appends and does not replace. To change a value, remove the old line first with without();
// calling this twice with one name gives two lines in that order, which the rows about the first
// line counting depend on.
Fields with(Fields f, std::string name, std::string value) {
  f.emplace_back(std::move(name), std::move(value));
  return f;
}

bool denyAll(const http::Request&) { return false; }

// Rows with several faults fix the order: a POST over HTTP/1.0 is refused for its method, a bare
// HTTP/1.0 request for its HTTP version, and a bare GET for its WebSocket version although it
// lacks the other headers too.
TEST(Handshake, ChecksInOrder) {
  const std::string version = "websocket: version != 13";
  const std::string http10 = "websocket: request is not HTTP/1.1 or later";
  const std::string connection = "websocket: could not find connection header with token 'upgrade'";
  const std::string upgradeTok = "websocket: could not find upgrade header with token 'websocket'";
  const std::string key = "websocket: key missing or blank";
  struct Case {
    const char* name;
    OwnedRequest req;
    // No value means that the handshake must be accepted; otherwise the HTTP status and the exact
    // error text.
    std::optional<std::pair<unsigned, std::string>> refusal;
  };
  // Some rows aim at loose matching. "13, 8" is refused because the version is not read as a list,
  // "upgrades" because a token must match whole, and "Kez" and "websocker" because equal length is
  // not enough.
  const Case cases[] = {
      {"valid", request("GET", validFields()), std::nullopt},
      {"POST before everything", request("POST", {}), std::pair{405u, "websocket: method not GET"}},
      {"lower-case get", request("get", validFields()),
       std::pair{405u, "websocket: method not GET"}},
      {"HTTP/1.0", request("GET", validFields(), 10), std::pair{400u, http10}},
      {"HTTP/1.0 before the WebSocket version", request("GET", {}, 10), std::pair{400u, http10}},
      {"POST over HTTP/1.0: the method first", request("POST", validFields(), 10),
       std::pair{405u, "websocket: method not GET"}},
      {"a later HTTP version", request("GET", validFields(), 20), std::nullopt},
      {"plain GET", request("GET", {}), std::pair{400u, version}},
      {"version 8",
       request("GET",
               with(without(validFields(), "Sec-WebSocket-Version"), "Sec-WebSocket-Version", "8")),
       std::pair{400u, version}},
      {"version list",
       request("GET", with(without(validFields(), "Sec-WebSocket-Version"), "Sec-WebSocket-Version",
                           "13, 8")),
       std::pair{400u, version}},
      {"first version line counts",
       request("GET", with(with(without(validFields(), "Sec-WebSocket-Version"),
                                "Sec-WebSocket-Version", "8"),
                           "Sec-WebSocket-Version", "13")),
       std::pair{400u, version}},
      {"no Connection", request("GET", without(validFields(), "Connection")),
       std::pair{400u, connection}},
      {"Connection without the token",
       request("GET",
               with(without(validFields(), "Connection"), "Connection", "keep-alive, upgrades")),
       std::pair{400u, connection}},
      {"Connection token on a second line, any case, blanks",
       request("GET", with(with(without(validFields(), "Connection"), "Connection", "keep-alive"),
                           "connection", "foo ,  UPGRADE\t")),
       std::nullopt},
      {"no Upgrade", request("GET", without(validFields(), "Upgrade")),
       std::pair{400u, upgradeTok}},
      {"Upgrade list in other case",
       request("GET", with(without(validFields(), "Upgrade"), "upgrade", "h2c, WebSocket")),
       std::nullopt},
      {"no key", request("GET", without(validFields(), "Sec-WebSocket-Key")), std::pair{400u, key}},
      {"blank key",
       request("GET", with(without(validFields(), "Sec-WebSocket-Key"), "Sec-WebSocket-Key", "")),
       std::pair{400u, key}},
      {"short key is accepted",
       request("GET",
               with(without(validFields(), "Sec-WebSocket-Key"), "Sec-WebSocket-Key", "abc")),
       std::nullopt},
      {"first key line counts",
       request("GET",
               with(with(without(validFields(), "Sec-WebSocket-Key"), "Sec-WebSocket-Key", ""),
                    "Sec-WebSocket-Key", "abc")),
       std::pair{400u, key}},
      {"every name in any case",
       request("GET", {{"UPGRADE", "websocket"},
                       {"connection", "Upgrade"},
                       {"SEC-websocket-VERSION", "13"},
                       {"sec-WEBSOCKET-key", "abc"}}),
       std::nullopt},
      {"a name of a checked one's length is another name",
       request("GET",
               with(without(validFields(), "Sec-WebSocket-Key"), "Sec-WebSocket-Kez", "abc")),
       std::pair{400u, key}},
      {"a token of the same length is another token",
       request("GET", with(without(validFields(), "Upgrade"), "Upgrade", "websocker, wabsocket")),
       std::pair{400u, upgradeTok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const error_code got = checkHandshake(c.req, myCheckOrigin);
    // Fatal so that the lines below never read an empty refusal: a request refused against
    // expectation would otherwise dereference an optional without a value.
    ASSERT_EQ(static_cast<bool>(got), c.refusal.has_value()) << got.message();
    if (got) {
      EXPECT_EQ(static_cast<unsigned>(refusalStatus(got)), c.refusal->first);
      EXPECT_EQ(got.message(), c.refusal->second);
      EXPECT_EQ(&got.category(), &category());
    }
  }
  // The origin test comes after the tokens and before the key.
  const error_code origin =
      checkHandshake(request("GET", without(validFields(), "Sec-WebSocket-Key")), denyAll);
  EXPECT_EQ(refusalStatus(origin), http::status::forbidden);
  EXPECT_EQ(origin, Error::origin_not_allowed);
  EXPECT_EQ(origin.message(), "websocket: origin not allowed");
  EXPECT_EQ(checkHandshake(request("GET", without(validFields(), "Upgrade")), denyAll),
            Error::no_upgrade_websocket);
}

// The second key has 40 + 1 + 59 + 2 = 102 characters, more than one 64-byte block of SHA-1, so
// its value comes out right only if the hash runs over several blocks.
TEST(Handshake, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(acceptKey(testing::kSampleKey), testing::kSampleAccept);
  // A key far longer than any client sends is hashed whole all the same.
  EXPECT_EQ(acceptKey(std::string(40, 'k') + "/" + std::string(59, 'Q') + "=="),
            "bdfiiz3lOewkvzGiL0C47vRmWVs=");
  EXPECT_EQ(switchingProtocolsReply(testing::kSampleKey),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// ---- the upgrade through an Exchange ---------------------------------------------------------

using Recorded = http::testing::RecordedReply;

// An Exchange whose connection is the server end of a real loopback connection.
class ScriptedExchange : public http::Exchange {
 public:
  ScriptedExchange(OwnedRequest req, std::optional<http::TakenConnection> conn,
                   error_code refusal = {})
      : req_(std::move(req)), conn_(std::move(conn)), refusal_(refusal) {}

  const http::Request& request() const override { return req_; }
  error_code reply(const http::Reply& res) override {
    replies.emplace_back(res);
    return {};
  }
  result<http::TakenConnection> takeOver() override {
    // Counted before the outcome is known, so a refused attempt counts as well and 0 proves that
    // the upgrade never got this far.
    ++takeOvers;
    if (!conn_) return refusal_;
    // std::exchange empties conn_ while the connection is handed out, so a second call gets the
    // refusal and the socket has a single owner.
    return std::move(*std::exchange(conn_, std::nullopt));
  }

  std::vector<Recorded> replies;
  int takeOvers = 0;

 private:
  OwnedRequest req_;
  std::optional<http::TakenConnection> conn_;
  error_code refusal_;
};

// A loopback connection: the server end as the service's socket, the client end as a
// blocking descriptor.
struct Pair {
  // Declared before the socket that is built on it; members are destroyed in reverse order, so the
  // context also outlives the socket.
  IoContext io;
  Socket server{io};
  int client = -1;
  Pair() {
    // Port 0 lets the system choose a free port, which is then read back for the client. One
    // thread is enough: the acceptor is already listening, so the connect completes in its queue
    // before accept is called.
    Acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    client = testing::connectTcp("127.0.0.1", acc.local_endpoint().port());
    acc.accept(server);
  }
  ~Pair() { closeClient(); }
  net::ReceiveBudget budget;
  const Upgrader upgrader{.budget = budget, .checkOrigin = myCheckOrigin};
  result<ConnPtr> upgrade(ScriptedExchange& ex) { return upgrader.upgrade(ex); }
  void clientWrite(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE
    // that would end the whole test program. A failure here leaves only this helper, and the test
    // goes on.
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string clientReadAll() const {  // until the server closes
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    // Blocks until the other side closes, so the server must have closed already or be running on
    // another thread. A reset gives -1 instead of 0 and fails the check below the loop.
    while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << "not the end of the stream: " << std::strerror(errno);
    return all;
  }
  void closeClient() {
    if (client >= 0) ::close(client);
    // Makes a second call harmless: tests close the client early and the destructor calls this
    // again, when the descriptor's number may already belong to something else.
    client = -1;
  }
};

TEST(Upgrade, RefusalIsAPlainTextReply) {
  Pair p;
  ScriptedExchange ex(request("POST", validFields()), std::nullopt);
  const result<ConnPtr> conn = p.upgrade(ex);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), Error::method_not_get);
  EXPECT_EQ(ex.takeOvers, 0);
  ASSERT_EQ(ex.replies.size(), 1u);
  const Recorded& res = ex.replies[0];
  EXPECT_EQ(res.result, http::status::method_not_allowed);
  EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  // Exactly the two fields checked above; a further header in the refusal would fail here.
  EXPECT_EQ(res.fields.size(), 2u);
  EXPECT_EQ(res.body, "Method Not Allowed\n");
}

TEST(Upgrade, TakeOverRefusedGivesTheExchangesReason) {
  Pair p;
  ScriptedExchange ex(request("GET", validFields()), std::nullopt, http::Error::already_replied);
  // The handshake itself is valid, so takeOver is reached; its error must come back unchanged and
  // not as one of the WebSocket layer's own.
  const result<ConnPtr> conn = p.upgrade(ex);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), http::Error::already_replied);
  EXPECT_EQ(conn.error().message(), "http: reply already sent");
  EXPECT_TRUE(ex.replies.empty());  // the exchange has been answered already
}

TEST(Upgrade, PendingBytesCloseWithoutReply) {
  Pair p;
  ScriptedExchange ex(request("GET", validFields()),
                      http::TakenConnection{std::move(p.server), clientFrame(1, "early")});
  const result<ConnPtr> conn = p.upgrade(ex);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), Error::data_before_handshake);
  EXPECT_EQ(conn.error().message(), "websocket: client sent data before handshake is complete");
  EXPECT_TRUE(ex.replies.empty());
  // The io context is never run in this test, so the socket must already be closed when upgrade
  // returns; otherwise this read would block. The empty result also shows that no 101 went out.
  EXPECT_EQ(p.clientReadAll(), "");
}

TEST(Upgrade, SuccessSends101AndTheConnectionReadsAndWrites) {
  Pair p;
  ScriptedExchange ex(request("GET", validFields()),
                      http::TakenConnection{std::move(p.server), ""});
  result<ConnPtr> upgraded = p.upgrade(ex);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_TRUE(ex.replies.empty());
  // Sent before the io context runs; the bytes wait in the socket until the read below is served.
  p.clientWrite(clientFrame(2, "question"));

  // A reply longer than one frame: fragments of one message, server frames unmasked.
  const std::string answer(kMaxFramePayload * 2 + 10, 'a');
  // Optional, so that a callback that never ran can be told from one that reported success.
  std::optional<error_code> written;
  Conn::readMessage(std::move(*upgraded), [&](ConnPtr conn, result<Message> m) {
    EXPECT_TRUE(m) << m.error().message();
    // Returning drops the connection, which closes it, so the client's read still ends after a
    // failed read.
    if (!m) return;
    EXPECT_EQ(m->type, kBinaryMessage);
    EXPECT_EQ(m->data, "question");
    // Closes once the message has gone.
    Conn::writeMessage(std::move(conn), m->type, answer,
                       [&](const error_code& ec) { written = ec; });
  });
  // The closed connection lingers until the client closes too, so the client reads meanwhile.
  std::thread server([&] { p.io.run(); });
  const std::string wire = p.clientReadAll();
  // Must come before the join: the lingering server end waits for the client to close, and run()
  // returns only when that work is done. The callback's results are read after the join, when the
  // other thread can no longer write them.
  p.closeClient();
  server.join();
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written) << written->message();

  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  ASSERT_EQ(wire.substr(0, head.size()), head);
  // Unmasked frames of 64 KiB with the 64-bit length form, the first binary, then
  // continuations, the last one final.
  static_assert(kMaxFramePayload == 64 * 1024, "the frames below are written for 64 KiB");
  // 02 is a binary frame that is not final, 7F announces the eight length bytes, and 01 00 00 at
  // their end is 65536. The mask bit in the second byte is clear.
  const std::string first("\x02\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10);
  const std::string middle("\x00\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10);
  const std::string last("\x80\x0a", 2);
  const std::string expected = first + std::string(65536, 'a') + middle + std::string(65536, 'a') +
                               last + std::string(10, 'a');
  // Compared inside EXPECT_TRUE, so a failure prints one line and not two strings of 128 KiB.
  EXPECT_TRUE(wire.substr(head.size()) == expected) << "frames of the reply differ";
}

TEST(Conn, SharedBudgetRefusesTheConnectionWhoseGrowthWouldPassIt) {
  Pair p;
  net::ReceiveBudget budget(100);
  ASSERT_TRUE(budget.take(60));  // held by other connections
  auto conn = std::make_unique<Conn>(std::move(p.server), budget);
  // 30 bytes of a first fragment, then 15 of the second: 105 of 100 while the message is open.
  const std::string second = clientFrame(0, std::string(30, 'b'));
  // The first fragment still fits, 60 + 30 = 90. The second frame lacks its last 15 bytes, so the
  // refusal has to come while the message is incomplete.
  p.clientWrite(clientFrame(2, std::string(30, 'a'), false) + second.substr(0, second.size() - 15));
  error_code readError;
  Conn::readMessage(std::move(conn), [&](ConnPtr, result<Message> m) {
    readError = m ? error_code{} : m.error();
  });  // the Conn closes when its last owner lets it go, and gives back its share of the budget
  std::thread server([&] { p.io.run(); });
  const std::string wire = p.clientReadAll();
  p.closeClient();
  server.join();
  EXPECT_EQ(readError, Error::message_too_big);
  EXPECT_EQ(wire, std::string("\x88\x02\x03\xf1", 4));  // close frame, code 1009
  // Exactly the 40 bytes left beside the 60 held at the start are free again. The failing take of
  // one more byte shows that the connection gave back no more than it had taken.
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
}

}  // namespace
}  // namespace wstest::server::websocket
