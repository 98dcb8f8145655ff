// The router's reading of request targets: Router::route on a router with the service's four
// routes, and the two helpers it rests on, percentDecode and cleanPath. The input is one
// request target, as the HTTP parser would hand it over (any bytes).
//
// Checked for every input, besides the absence of crashes and sanitizer reports:
//   - cleanPath gives an absolute path in clean form (no empty, "." or ".." segment) and is
//     idempotent;
//   - percentDecode succeeds exactly when every "%" starts a two-digit hex escape, and undoes
//     a full re-encoding of its result;
//   - a redirect's location is itself clean: routing it reaches a handler directly, with the
//     query kept as it was; a handled path was clean already and reaches the handler of its
//     exact pattern, "/" otherwise;
//   - an absolute-form target "http://host<path>" routes as its origin-form path.
//
//   ninja -C build-fuzz fuzz_router
//   cd build-fuzz/fuzz
//   ./fuzz_router -max_total_time=60 corpus-fuzz_router ../../fuzz/corpus/fuzz_router

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/soft/http/router.hpp"

namespace {

namespace http = wstest::server::http;
using http::Router;
using Kind = Router::Route::Kind;
namespace asio = wstest::server::asio;

void stub(http::Exchange&) {}

// The service's routes.
const Router& serviceRoutes() {
  static const Router kRoutes = [] {
    Router router;
    router.handleFunc("/echo", stub);
    router.handleFunc("/", stub);
    router.handleFunc("/GetUserInfo", stub);
    router.handleFunc("/WSGetUserInfo", stub);
    return router;
  }();
  return kRoutes;
}

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "router invariant broken: %s\ninput: \"%.*s\"\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool wellEscaped(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string encodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  // Segments between the slashes; the one after a trailing slash is the only empty one allowed.
  std::string_view rest = p.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() && slash != std::string_view::npos) return false;  // "//"
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return true;  // trailing slash
  }
}

// The pattern a clean path must be routed by.
std::string_view patternOf(std::string_view path) {
  if (path == "/echo" || path == "/GetUserInfo" || path == "/WSGetUserInfo") return path;
  return "/";
}

bool routedBy(const Router::Route& r, std::string_view pattern) {
  return r.pattern != nullptr && *r.pattern == pattern;
}

void checkCleanPath(std::string_view input) {
  const std::string clean = http::cleanPath(input);
  check(isClean(clean), "cleanPath gives a clean absolute path", input);
  check(http::cleanPath(clean) == clean, "cleanPath is idempotent", input);
  // A path that was clean already stays as it is.
  if (isClean(input)) check(clean == input, "cleanPath keeps a clean path", input);
}

void checkPercentDecode(std::string_view input) {
  std::string decoded;
  const bool ok = http::percentDecode(input, decoded);
  check(ok == wellEscaped(input), "percentDecode fails exactly on a malformed escape", input);
  if (!ok) return;
  std::string again;
  check(http::percentDecode(encodeAll(decoded), again) && again == decoded,
        "percentDecode undoes a full re-encoding", input);
}

void checkRoute(std::string_view target) {
  const Router& router = serviceRoutes();
  const Router::Route r = router.route(target);
  // What the path of an origin-form target decodes to, when it does.
  std::string path;
  const bool originForm = !target.empty() && target.front() == '/';
  const std::string_view rawPath = target.substr(0, target.find('?'));
  const bool decodes = originForm && http::percentDecode(rawPath, path);

  switch (r.kind) {
    case Kind::handle:
      check(r.handler != nullptr && r.pattern != nullptr && r.location.empty(),
            "a handled route has a handler only", target);
      if (decodes) {
        check(isClean(path), "only clean paths are handled", target);
        check(routedBy(r, patternOf(path)), "exact patterns win, \"/\" takes the rest", target);
      }
      break;
    case Kind::redirect: {
      check(r.handler == nullptr, "a redirect has no handler", target);
      check(!r.location.empty() && r.location.front() == '/', "a location is a path", target);
      const std::size_t q = r.location.find('?');
      std::string locationPath;
      check(http::percentDecode(r.location.substr(0, q), locationPath), "a location's path decodes",
            target);
      check(isClean(locationPath), "a location's path is clean", target);
      if (decodes) {
        check(!isClean(path), "only unclean paths are redirected", target);
        check(locationPath == http::cleanPath(path), "a location names the cleaned path", target);
        const std::size_t tq = target.find('?');
        const std::string_view query =
            tq == std::string_view::npos ? std::string_view{} : target.substr(tq + 1);
        const std::string_view kept = q == std::string::npos
                                          ? std::string_view{}
                                          : std::string_view(r.location).substr(q + 1);
        check(kept == query, "a location keeps the query", target);
      }
      const Router::Route again = router.route(r.location);
      check(again.kind == Kind::handle, "a location routes without another redirect", target);
      check(routedBy(again, patternOf(locationPath)), "a location reaches its path's handler",
            target);
      break;
    }
    case Kind::not_found: check(false, "with a \"/\" pattern every path is found", target); break;
    case Kind::bad_target:
      check(r.handler == nullptr && r.location.empty(), "a bad target has nothing", target);
      check(!decodes, "a decodable origin-form path is no bad target", target);
      break;
  }

  if (originForm) {
    const Router::Route absolute = router.route("http://example.com" + std::string(target));
    check(
        absolute.kind == r.kind && absolute.handler == r.handler && absolute.location == r.location,
        "absolute form routes as the origin form", target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCleanPath(input);
  checkPercentDecode(input);
  checkRoute(input);
  return 0;
}
