// Content types sniffed for reply bodies that carry none.

#include "server/soft/http/mime_sniff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wstest::server::http {
namespace {

using namespace std::string_literals;

// Bodies are std::string because many of them hold NUL bytes. A literal with the s suffix keeps
// its NULs, while a plain one is taken as a C string and ends at the first, so a new row with a
// NUL inside needs the suffix.
TEST(MimeSniff, UnknownTypeRules) {
  struct Case {
    std::string body;
    // Compared whole, so the charset parameter and its spacing count too.
    std::string type;
  };
  // Frame length as the standard computes it for this header: 80000 * 144 / 44100 = 261.
  const std::string mp3Frame = "\xFF\xFB\x90\x00"s + std::string(257, '\0');
  // Some literals are split because a hex escape takes in the hex digits that follow it: the A of
  // AIFF would join the \x10 before it. In the first mp4 row the leading 0x18 is the true length,
  // 24: 4 size bytes, 8 for ftypisom, 4 zeros, 8 for mp41isom. An mp3Frame is 4 header bytes and
  // 257 zeros, 261 in all, so the doubled row has its second header just where the first one's
  // length ends. The last row's NUL sits at offset 1445.
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"testUserId", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9\n\t\r\x1B", "text/plain; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {" \t\n<HtMl>x", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x10"s + "AIFF", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"s + "AVI ", "video/avi"},
      {"RIFF\x00\x00\x00\x00"s + "WAVE", "audio/wave"},
      {"\x00\x00\x00\x18"s + "ftypisom\x00\x00\x00\x00"s + "mp41isom", "video/mp4"},
      {"\x00\x00\x00\x14"s + "ftypmp42" + std::string(8, '\0'), "video/mp4"},
      {"\x00\x00\x00\x14"s + "ftypisom" + std::string(8, '\0'), "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm"s + std::string(8, '\0'), "video/webm"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84matroska"s, "application/octet-stream"},
      {mp3Frame + mp3Frame, "audio/mpeg"},
      {mp3Frame, "application/octet-stream"},  // one frame is not enough
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar \x1A\x07\x00"s, "application/x-rar-compressed"},
      {"text then \x00 binary"s, "application/octet-stream"},
      {std::string(1445, 'a') + '\x00', "text/plain; charset=utf-8"},  // beyond the header
  };
  for (const Case& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so the failing row can be told apart, and
    // EXPECT lets the rows after it run.
    EXPECT_EQ(sniffContentType(c.body), c.type) << ::testing::PrintToString(c.body);
  }
}

}  // namespace
}  // namespace wstest::server::http
