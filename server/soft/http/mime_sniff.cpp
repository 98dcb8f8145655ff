/*
 * Decides what a body is from its leading bytes by asking recognisers in a fixed order and
 * returning the first answer. HTML tags come first, then the tables of fixed byte signatures for
 * text, images, audio and video. MP4, WebM and MP3 need lengths read out of the data, so they have
 * functions of their own, and archives follow. A prefix that none of them claims is text unless it
 * holds a binary control byte. The functions share no mutable state: they work on one view of the
 * capped prefix and bound their own reads by its size.
 */
#include "server/soft/http/mime_sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace wstest::server::http {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The cap also bounds what the recognisers can see: an MP4 whose first box is longer than this is
// not recognised, and a binary byte further on does not count.
constexpr std::size_t kResourceHeader = 1445;

bool isWhitespace(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// The gaps are deliberate cases of text: tab, LF, FF, CR and ESC (0x1B). Bytes from 0x20 up are
// text too, so UTF-8 sequences do not make a body binary.
bool isBinaryData(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A space or '>'. A line break does not count, so "<p" at the end of a line is not taken for a
// tag.
bool isTagTerminating(std::uint8_t b) { return b == 0x20 || b == 0x3E; }

// The standard's pattern matching algorithm; an empty mask means every byte must match.
bool matches(Bytes input, std::string_view pattern, std::string_view mask, bool skipWhitespace) {
  std::size_t s = 0;
  if (skipWhitespace) {
    while (s < input.size() && isWhitespace(input[s])) ++s;
  }
  // `s` is at most input.size(), so the subtraction cannot wrap, and the loop below stays inside
  // the input.
  if (input.size() - s < pattern.size()) return false;
  for (std::size_t p = 0; p < pattern.size(); ++p, ++s) {
    const auto m = mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(mask[p]);
    // Only the input is masked, so a pattern must hold 0 wherever its mask does, or it could never
    // match.
    if ((input[s] & m) != static_cast<std::uint8_t>(pattern[p])) return false;
  }
  return true;
}

// A mask, where there is one, must be as long as its pattern, since both are read with the same
// index.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: exact
  bool skipWhitespace;
  std::string_view type;
};

using namespace std::string_view_literals;

// HTML tags: ASCII letters compared case-insensitively (mask 0xDF), then a tag-terminating
// byte, which the caller checks.
// Laid out by hand: the tags as a table.
// clang-format off
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};
// clang-format on

bool matchesHtmlTag(Bytes input, std::string_view tag) {
  std::size_t s = 0;
  while (s < input.size() && isWhitespace(input[s])) ++s;
  // The one extra byte is the terminator read at the end: "<A" needs three bytes after the
  // whitespace.
  if (input.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p, ++s) {
    const auto want = static_cast<std::uint8_t>(tag[p]);
    const bool letter = want >= 'A' && want <= 'Z';
    // 0xDF clears the bit that tells lower case from upper: 'h' (0x68) becomes 'H' (0x48). Other
    // characters need the full mask: the '1' of "<H1" (0x31) would become 0x11 and never match.
    const std::uint8_t mask = letter ? 0xDF : 0xFF;
    if ((input[s] & mask) != want) return false;
  }
  // `s` now stands just past the tag. Because of this check "<B" does not match "<BR>", so the
  // order of the tags does not affect the result.
  return isTagTerminating(input[s]);
}

// The byte order marks must be tried before the scan for binary bytes: UTF-16 text is often full
// of zero bytes, which that scan would report as binary.
constexpr std::array kScriptableAndText = {
    Signature{"<?xml"sv, {}, true, "text/xml; charset=utf-8"sv},
    Signature{"%PDF-"sv, {}, false, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, false, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, {}, false, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, {}, false, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, {}, false, "text/plain; charset=utf-8"sv},
};

// The sv suffix keeps the zero bytes inside a pattern, where a plain C string would end at the
// first.
constexpr std::array kImages = {
    Signature{"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"BM"sv, {}, false, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, false, "image/gif"sv},
    Signature{"GIF89a"sv, {}, false, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, false, "image/jpeg"sv},
};

// RIFF and FORM files carry a size in bytes 4 to 7, masked out here; the kind stands after it. The
// literals are split because a hex escape takes every hex digit that follows: "\x00AIFF" would
// swallow the 'A'.
constexpr std::array kAudioVideo = {
    Signature{".snd"sv, {}, false, "audio/basic"sv},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    Signature{"ID3"sv, {}, false, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, false, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "WAVE"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"sv},
};

constexpr std::array kArchives = {
    Signature{"\x1F\x8B\x08"sv, {}, false, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, false, "application/zip"sv},
    Signature{"Rar \x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"sv},
};

// Gives an empty view when nothing matches, so an entry's type must not be empty.
template <std::size_t N>
std::string_view firstMatch(Bytes input, const std::array<Signature, N>& table) {
  for (const Signature& sig : table) {
    // Most signatures differ from the input in their first byte: decided without a call.
    if (!sig.skipWhitespace && !input.empty()) {
      // The mask has to be applied here as in matches(). Entries that skip whitespace cannot take
      // this shortcut, as their first byte may stand further on.
      const auto m = sig.mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(sig.mask[0]);
      if ((input[0] & m) != static_cast<std::uint8_t>(sig.pattern[0])) continue;
    }
    if (matches(input, sig.pattern, sig.mask, sig.skipWhitespace)) return sig.type;
  }
  return {};
}

bool isMp4(Bytes in) {
  if (in.size() < 12) return false;
  const std::uint32_t boxSize = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
  // Keeps the brand loop in bounds: the box lies wholly in the input, and a multiple of 4 leaves
  // four bytes at each step.
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in[4] != 'f' || in[5] != 't' || in[6] != 'y' || in[7] != 'p') return false;
  auto isMp4Brand = [&](std::size_t at) {
    return in[at] == 'm' && in[at + 1] == 'p' && in[at + 2] == '4';
  };
  if (isMp4Brand(8)) return true;
  // Bytes 12 to 15 are the minor version, not a brand. A box of 24 bytes has compatible brands at
  // 16 and 20.
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (isMp4Brand(read)) return true;
  }
  return false;
}

bool isWebm(Bytes in) {
  const std::size_t length = in.size();
  if (length < 4 || in[0] != 0x1A || in[1] != 0x45 || in[2] != 0xDF || in[3] != 0xA3) return false;
  std::size_t iter = 4;
  while (iter < length && iter < 38) {
    // 0x42 0x82 is the ID of the DocType element. It is searched for byte by byte, without parsing
    // the elements before it.
    if (iter + 1 < length && in[iter] == 0x42 && in[iter + 1] == 0x82) {
      iter += 2;
      if (iter >= length) break;
      // Length of the element size, an EBML variable-size integer.
      std::size_t numberSize = 1;
      std::uint8_t mask = 0x80;
      // The leading zero bits of the first byte give the length: 0x84 means one byte, 0x40 two. It
      // stops at eight.
      while (numberSize < 8 && (in[iter] & mask) == 0) {
        mask = static_cast<std::uint8_t>(mask >> 1);
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 >= length) break;
      // "webm", possibly after zero padding.
      std::size_t s = iter;
      while (s < length && in[s] == 0x00) ++s;
      // The length is checked again because skipping zeros may have moved `s` close to the end.
      // The first DocType found decides.
      return length - s >= 4 && in[s] == 'w' && in[s + 1] == 'e' && in[s + 2] == 'b' &&
             in[s + 3] == 'm';
    }
    ++iter;
  }
  return false;
}

// MPEG-1/2 Layer III frame header at `s`.
bool isMp3Header(Bytes in, std::size_t s) {
  if (in.size() < s + 4) return false;
  if (in[s] != 0xFF || (in[s + 1] & 0xE0) != 0xE0) return false;
  const int layer = (in[s + 1] & 0x06) >> 1;
  if (layer != 1) return false;
  const int bitRate = (in[s + 2] & 0xF0) >> 4;
  // Refusing 15 here and 3 below also keeps mp3FrameSize's table lookups in range.
  if (bitRate == 15) return false;
  const int sampleRate = (in[s + 2] & 0x0C) >> 2;
  return sampleRate != 3;
}

// Call only where isMp3Header(in, s) holds.
std::size_t mp3FrameSize(Bytes in, std::size_t s) {
  static constexpr std::array<std::uint32_t, 15> kMp3Rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> kMp25Rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const int version = (in[s + 1] & 0x18) >> 3;
  const std::size_t rateIndex = (in[s + 2] & 0xF0) >> 4;
  const std::uint32_t bitRate =
      (version & 0x01) != 0 ? kMp25Rates[rateIndex] : kMp3Rates[rateIndex];
  const std::uint32_t freq = kSampleRates[(in[s + 2] & 0x0C) >> 2];
  const bool pad = (in[s + 2] & 0x02) != 0;
  const std::uint32_t scale = version == 1 ? 72 : 144;
  // The product stays below 2^32 (at most 320000 * 144), and the division drops the fraction. Rate
  // index 0 gives 0 or 1, which the caller refuses.
  return bitRate * scale / freq + (pad ? 1 : 0);
}

bool isMp3WithoutId3(Bytes in) {
  if (!isMp3Header(in, 0)) return false;
  const std::size_t skipped = mp3FrameSize(in, 0);
  if (skipped < 4 || skipped > in.size()) return false;
  // A second header must stand exactly where the first frame ends, since a few matching bits alone
  // prove little. A single frame filling the input is therefore not recognised.
  return isMp3Header(in, skipped);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const Bytes in(reinterpret_cast<const std::uint8_t*>(body.data()),
                 std::min(body.size(), kResourceHeader));
  // Every HTML tag begins with '<' after the leading whitespace.
  std::size_t start = 0;
  while (start < in.size() && isWhitespace(in[start])) ++start;
  if (start < in.size() && in[start] == '<') {
    for (const std::string_view tag : kHtmlTags) {
      if (matchesHtmlTag(in, tag)) return "text/html; charset=utf-8";
    }
  }
  if (auto t = firstMatch(in, kScriptableAndText); !t.empty()) return t;
  if (auto t = firstMatch(in, kImages); !t.empty()) return t;
  if (auto t = firstMatch(in, kAudioVideo); !t.empty()) return t;
  if (isMp4(in)) return "video/mp4";
  if (isWebm(in)) return "video/webm";
  if (isMp3WithoutId3(in)) return "audio/mpeg";
  if (auto t = firstMatch(in, kArchives); !t.empty()) return t;
  // An empty body reaches this point, has nothing to scan and is plain text.
  for (const std::uint8_t b : in) {
    if (isBinaryData(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace wstest::server::http
