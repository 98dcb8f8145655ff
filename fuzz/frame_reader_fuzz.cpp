// Feeds arbitrary bytes to the frame reader twice, whole and in small pieces: both runs must see
// the same events, and the reader's own promises must hold. The first input byte picks the
// piece size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/soft/websocket/frame.hpp"

namespace {

using wstest::server::websocket::MessageReader;
using Event = MessageReader::Event;

void check(bool ok) {
  if (!ok) std::abort();
}

// Turns the input into a transcript of tagged events, so two runs compare as plain vectors. A step
// of 0 hands over everything in one piece.
std::vector<std::string> run(std::string_view input, std::size_t step) {
  MessageReader r;
  std::vector<std::string> events;
  std::string pending;
  std::size_t next = 0;
  for (;;) {
    // A feed can stop at an event with bytes left over, so the rest goes in again before the next
    // piece is cut.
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
      case Event::need_more:
        // Leftover bytes here would be fed again with nothing new added, and the loop might never
        // end.
        check(pending.empty());
        break;
      case Event::message:
        check(r.messageType() == 1 || r.messageType() == 2);
        events.push_back("M" + std::to_string(r.messageType()) + r.message());
        break;
      case Event::ping:
        check(r.controlPayload().size() <= 125);
        events.push_back("P" + r.controlPayload());
        break;
      case Event::close:
        check(r.closeCode() >= 1000 && r.closeCode() < 5000);
        events.push_back("C" + std::to_string(r.closeCode()) + std::string(r.closeReason()));
        // Close and violation end the transcript; whatever follows them is never fed, however the
        // input was cut.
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
  // Gives 1 to 16, never the 0 that means whole: a first byte of 35 gives 35 % 16 + 1 = 4.
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  check(run(input, 0) == run(input, step));
  return 0;
}
