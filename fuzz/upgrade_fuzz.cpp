// The checks of the WebSocket opening handshake: checkHandshake on a request header built from
// fuzzed lines, against a token-list lookup of the target's own (headerListHasToken), and
// acceptKey on fuzzed keys.
//
// The input is text lines ("\n", an optional "\r" before it): the first is the method, each
// other line with a ":" is a header line "name: value" (value trimmed of blanks, as the HTTP
// parser leaves it); lines without one are skipped. Names and values may hold any bytes.
//
// Checked for every input, besides the absence of crashes and sanitizer reports:
//   - a refusal has the status of its reason (405 for the method, 403 for the origin, 400
//     otherwise) and a reason of the WebSocket layer's category;
//   - the checks run in their documented order: the origin check is asked only when the
//     method, version and upgrade tokens passed, and its answer decides exactly then;
//   - a Connection or Upgrade refusal means headerListHasToken finds no such token;
//   - the oracle itself: headerListHasToken finds every comma-separated element of every line
//     of a name, in any letter case of name and token, never a token holding a comma or edge
//     blanks, and nothing that is not such an element;
//   - the same request with what a browser sends added (GET, the two upgrade tokens, a
//     version and key where missing) passes, unless its first version line or key says no;
//   - acceptKey gives 28 characters of base64 of a 20-byte digest, and the 101 reply carries it.
//
//   ninja -C build-fuzz fuzz_upgrade
//   cd build-fuzz/fuzz
//   ./fuzz_upgrade -max_total_time=60 corpus-fuzz_upgrade ../../fuzz/corpus/fuzz_upgrade

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "server/soft/websocket/error.hpp"
#include "server/soft/websocket/upgrade.hpp"

namespace {

namespace ws = wstest::server::websocket;
using wstest::server::error_code;
using RequestHeader = wstest::server::http::Request;
namespace http = boost::beast::http;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "upgrade invariant broken: %s\n", what);
  std::abort();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated value of any `name` header line equals `token`, trimmed of
// blanks and compared without regard to case: the handshake's token test, written out plainly.
bool headerListHasToken(const RequestHeader& r, std::string_view name, std::string_view token) {
  for (const wstest::server::http::Field& f : r.fields()) {
    if (!boost::beast::iequals(f.name, name)) continue;
    std::string_view list = f.value;
    for (;;) {
      const auto comma = list.find(',');
      if (boost::beast::iequals(trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string flipCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Line {
  std::string name;
  std::string value;
};

struct Parsed {
  std::string method;
  std::vector<Line> lines;
};

Parsed parse(std::string_view input) {
  Parsed p;
  bool first = true;
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      p.method = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    p.lines.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return p;
}

// The request's texts are views of `p`, which must outlive it.
RequestHeader build(const Parsed& p) {
  std::vector<wstest::server::http::Field> fields;
  for (const Line& l : p.lines) fields.push_back({l.name, l.value});
  return RequestHeader(p.method, "/echo", 11, std::move(fields));
}

// The elements of every `name` line, split at commas and trimmed.
std::vector<std::string> elements(const Parsed& p, std::string_view name) {
  std::vector<std::string> out;
  for (const Line& l : p.lines) {
    if (!boost::beast::iequals(l.name, name)) continue;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = l.value.find(',', start);
      const std::size_t end = comma == std::string::npos ? l.value.size() : comma;
      out.emplace_back(trim(std::string_view(l.value).substr(start, end - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::optional<std::string> firstLine(const Parsed& p, std::string_view name) {
  for (const Line& l : p.lines) {
    if (boost::beast::iequals(l.name, name)) return l.value;
  }
  return std::nullopt;
}

int originCalls = 0;
bool rejectOrigin(const RequestHeader&) {
  ++originCalls;
  return false;
}
bool acceptOrigin(const RequestHeader&) {
  ++originCalls;
  return true;
}

void checkRefusal(const error_code& r) {
  if (!r) return;
  check(r.category() == ws::category(), "a refusal's reason is of the layer's category");
  const auto e = static_cast<ws::Error>(r.value());
  const http::status want = e == ws::Error::method_not_get       ? http::status::method_not_allowed
                            : e == ws::Error::origin_not_allowed ? http::status::forbidden
                                                                 : http::status::bad_request;
  check(ws::refusalStatus(r) == want, "a refusal's status belongs to its reason");
}

void checkTokens(const Parsed& p, const RequestHeader& r, std::string_view name) {
  const std::vector<std::string> elems = elements(p, name);
  for (const std::string& e : elems) {
    check(headerListHasToken(r, name, e), "every element is found");
    check(headerListHasToken(r, flipCase(name, true), flipCase(e, true)),
          "names and tokens are found in upper case");
    check(headerListHasToken(r, flipCase(name, false), flipCase(e, false)),
          "names and tokens are found in lower case");
    if (!e.empty()) {
      check(!headerListHasToken(r, name, " " + e), "a token with a leading blank is no element");
      check(!headerListHasToken(r, name, e + "\t"), "a token with a trailing blank is no element");
      check(!headerListHasToken(r, name, e + ","), "a token with a comma is no element");
    }
  }
  // Tokens taken from elsewhere in the input: found exactly when one element equals them.
  for (const Line& l : p.lines) {
    for (const std::string_view token : {std::string_view(l.name), std::string_view(l.value)}) {
      bool expected = false;
      for (const std::string& e : elems) expected = expected || boost::beast::iequals(e, token);
      check(headerListHasToken(r, name, token) == expected,
            "a token is found exactly when an element equals it");
    }
  }
}

void checkHandshakeOrder(const Parsed& p, const RequestHeader& r) {
  const auto plain = ws::checkHandshake(r, nullptr);
  checkRefusal(plain);
  originCalls = 0;
  const auto accepted = ws::checkHandshake(r, acceptOrigin);
  const int acceptCalls = originCalls;
  originCalls = 0;
  const auto rejected = ws::checkHandshake(r, rejectOrigin);
  const int rejectCalls = originCalls;
  checkRefusal(accepted);
  checkRefusal(rejected);
  check(plain == accepted, "an origin check that accepts changes nothing");

  const bool beforeOrigin =
      plain && plain != ws::Error::key_missing;  // refused by an earlier check
  if (beforeOrigin) {
    check(plain == rejected && rejectCalls == 0 && acceptCalls == 0,
          "the origin is not asked once an earlier check refused");
  } else {
    check(rejectCalls == 1 && acceptCalls == 1, "the origin is asked once");
    check(rejected && rejected == ws::Error::origin_not_allowed, "a refused origin decides");
  }

  const bool isGet = p.method == "GET";
  check(isGet == !(plain && plain == ws::Error::method_not_get),
        "only a method other than GET is refused as such");
  const bool conn = headerListHasToken(r, "Connection", "upgrade");
  const bool upg = headerListHasToken(r, "Upgrade", "websocket");
  if (plain && plain == ws::Error::no_connection_upgrade) {
    check(!conn, "a Connection refusal means no upgrade token");
  }
  if (plain && plain == ws::Error::no_upgrade_websocket) {
    check(conn && !upg, "an Upgrade refusal comes after the Connection check");
  }
  if (!plain || plain == ws::Error::key_missing) {
    check(isGet && conn && upg && firstLine(p, "Sec-WebSocket-Version") == "13",
          "a request past the token checks has them all");
  }
  if (plain && plain == ws::Error::key_missing) {
    check(firstLine(p, "Sec-WebSocket-Key").value_or("").empty(), "a key refusal means no key");
  }
}

// The request with what a browser sends added where missing.
void checkCompleted(Parsed p) {
  p.method = "GET";
  const auto version = firstLine(p, "Sec-WebSocket-Version");
  const auto key = firstLine(p, "Sec-WebSocket-Key");
  p.lines.push_back({"Connection", "keep-alive, Upgrade"});
  p.lines.push_back({"upgrade", "WebSocket"});
  p.lines.push_back({"Sec-WebSocket-Version", "13"});
  p.lines.push_back({"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="});
  const RequestHeader r = build(p);
  const auto refusal = ws::checkHandshake(r, nullptr);
  if (version && *version != "13") {
    check(refusal && refusal == ws::Error::bad_version, "the first version line decides");
  } else if (key && key->empty()) {
    check(refusal && refusal == ws::Error::key_missing, "the first key line decides");
  } else {
    check(!refusal, "a browser's handshake passes");
  }
}

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

void checkAcceptKey(std::string_view key) {
  const std::string accept = ws::acceptKey(key);
  check(accept.size() == 28 && accept[27] == '=', "an accept key encodes 20 bytes");
  for (std::size_t i = 0; i < 27; ++i) check(isBase64(accept[i]), "an accept key is base64");
  check(ws::switchingProtocolsReply(key) ==
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n",
        "the 101 reply carries the accept key");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The example of the WebSocket protocol's description of the handshake.
  check(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
        "the accept key of the known example");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Parsed p = parse(input);
  const RequestHeader r = build(p);
  for (const std::string_view name : {"Connection", "Upgrade", "Sec-WebSocket-Protocol"}) {
    checkTokens(p, r, name);
  }
  checkHandshakeOrder(p, r);
  checkCompleted(p);
  checkAcceptKey(input);
  if (const auto key = firstLine(p, "Sec-WebSocket-Key")) checkAcceptKey(*key);
  return 0;
}
