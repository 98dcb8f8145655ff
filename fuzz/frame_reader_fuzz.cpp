// Feeds arbitrary bytes to the frame reader twice, whole and in small pieces: both runs must see
// the same events, and the reader's own promises must hold (a text message and a close reason
// it gives are UTF-8). The first input byte picks the piece size. The same bytes, in the same
// pieces, go through the UTF-8 check alone too, which must agree with a decoder written here
// the plain way: by code point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/soft/websocket/frame.hpp"
#include "server/soft/websocket/utf8.hpp"

namespace {

using wstest::server::websocket::MessageReader;
using Event = MessageReader::Event;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether `s` is UTF-8, by decoding each character to its code point and checking that.
bool decodesAsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The character's length: the leading one bits of its first byte (none for ASCII).
    std::size_t ones = 0;
    while (ones < 8 && (b & (0x80u >> ones)) != 0) ++ones;
    const std::size_t len = ones == 0 ? 1 : ones;
    if (ones == 1 || len > 4 || i + len > s.size()) return false;
    std::uint32_t cp = b & (0x7Fu >> ones);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void checkUtf8(std::string_view input, std::size_t step) {
  wstest::server::websocket::Utf8Validator v;
  bool ok = true;
  for (std::size_t at = 0; at < input.size(); at += step) ok = v.feed(input.substr(at, step)) && ok;
  check((ok && v.complete()) == decodesAsUtf8(input));
  check(wstest::server::websocket::isUtf8(input) == decodesAsUtf8(input));
}

std::vector<std::string> run(std::string_view input, std::size_t step) {
  MessageReader r;
  std::vector<std::string> events;
  std::string pending;
  std::size_t next = 0;
  for (;;) {
    if (pending.empty()) {
      if (next == input.size()) return events;
      const std::size_t n = step == 0 ? input.size() - next : std::min(step, input.size() - next);
      pending.assign(input.substr(next, n));
      next += n;
    }
    std::size_t used = 0;
    const Event ev = r.feed(pending, used);
    check(used <= pending.size());
    pending.erase(0, used);
    switch (ev) {
      case Event::need_more: check(pending.empty()); break;
      case Event::message:
        check(r.messageType() == 1 || r.messageType() == 2);
        check(r.messageType() == 2 || decodesAsUtf8(r.message()));
        events.push_back("M" + std::to_string(r.messageType()) + r.message());
        break;
      case Event::ping:
        check(r.controlPayload().size() <= 125);
        events.push_back("P" + r.controlPayload());
        break;
      case Event::close:
        check(r.closeCode() >= 1000 && r.closeCode() < 5000);
        check(decodesAsUtf8(r.closeReason()));
        events.push_back("C" + std::to_string(r.closeCode()) + std::string(r.closeReason()));
        return events;
      case Event::violation:
        check(r.problem().failed());
        events.push_back("V" + r.problem().message());
        return events;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  check(run(input, 0) == run(input, step));
  checkUtf8(input, step);
  return 0;
}
