// The line logger's header and line, and the whole-write helpers.

#include "log/detail/line_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace wstest::log::detail {

namespace {
void digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}
}  // namespace

void formatHeader(TimePoint t, char* out) {
  const std::tm tm = localTime(t);
  // Years outside 0..9999 would not fit the fixed width; they are clamped rather than let
  // the header grow.
  int year = tm.tm_year + 1900;
  year = year < 0 ? 0 : (year > 9999 ? 9999 : year);
  digits(out, year, 4);
  out[4] = '/';
  digits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '/';
  digits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  digits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  digits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  digits(out + 17, tm.tm_sec, 2);
  out[19] = ' ';
}

void LineWriter::append(std::string& out, std::string_view msg, TimePoint at) {
  if (wholeSeconds(at) != headerSecond_) {
    formatHeader(at, header_);
    headerSecond_ = wholeSeconds(at);
  }
  out.append(header_, kHeaderSize);
  out.append(msg);
  out += '\n';
}

LinePrinter::LinePrinter(Output output, Clock clock)
    : output_(std::move(output)), clock_(std::move(clock)) {}

void LinePrinter::println(std::string_view msg) {
  std::lock_guard lk(lock_);
  line_.clear();
  lines_.append(line_, msg, clock_());
  output_(line_);
  // A rare huge message should not pin its memory for the rest of the process.
  if (line_.capacity() > 64 * 1024) std::string().swap(line_);
}

void writeLine(Stream to, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  writeStream(to, line);
}

}  // namespace wstest::log::detail
