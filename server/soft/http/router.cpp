#include "server/soft/http/router.hpp"

#include <algorithm>
#include <vector>

namespace wstest::server::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// The Location header carries the path percent-encoded again, so a decoded "?" or blank
// cannot turn into a query or break the header.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view in) {
  std::string out;
  for (const char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The path and query of a request target: origin form as it is, absolute form reduced to
// its path. Empty for "*" and authority form, which name no resource here.
std::string_view originForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const std::string_view rest = target.substr(scheme + 3);
  const std::size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return {};  // "http://host?q": no path to route
  return rest.substr(path);
}

// Whether cleanPath leaves `path` (absolute) as it is: no empty, "." or ".." segment, but for
// the empty one after a trailing slash.
bool alreadyClean(std::string_view path) {
  for (std::size_t pos = 1; pos <= path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() ? end != path.size() : segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

// GET and HEAD get a small page with the link; a HEAD reply carries the GET's length, and the
// connection leaves the body out.
void movedPermanently(Exchange& ex, const std::string& location) {
  Reply res(status::moved_permanently);
  res.set(field::location, location);
  std::string page;
  const verb method = ex.request().method();
  if (method == verb::get || method == verb::head) {
    res.set(field::content_type, "text/html; charset=utf-8");
    page = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    res.body(page);
  }
  ex.reply(res);
}

void notFound(Exchange& ex) {
  ex.reply(Reply::plainText(status::not_found, "404 page not found\n"));
}

// A target that names no path: the connection is not kept, as its framing is in doubt.
void badTarget(Exchange& ex) {
  Reply res = Reply::plainText(status::bad_request, "400 Bad Request");
  res.set(field::connection, "close");
  ex.reply(res);
}

using Route = Router::Route;

Route handledBy(const std::pair<std::string, Handler>& route) {
  Route r;
  r.kind = Route::Kind::handle;
  r.pattern = &route.first;
  r.handler = &route.second;
  return r;
}

Route redirectTo(std::string location) {
  Route r;
  r.kind = Route::Kind::redirect;
  r.location = std::move(location);
  return r;
}

Route unrouted(Route::Kind kind) {
  Route r;
  r.kind = kind;
  return r;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  // Segments between slashes; "." dropped, ".." removes its predecessor (never above root).
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

void Router::handleFunc(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

Router::Route Router::route(std::string_view requestTarget) const {
  using Kind = Route::Kind;
  const std::string_view target = originForm(requestTarget);
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (rawPath.empty() || rawPath[0] != '/') return unrouted(Kind::bad_target);
  // Most paths hold no escape and are clean already: they are routed as they stand.
  std::string decoded;
  std::string_view path = rawPath;
  if (rawPath.find('%') != std::string_view::npos) {
    if (!percentDecode(rawPath, decoded)) return unrouted(Kind::bad_target);
    path = decoded;
  }
  if (std::string clean; !alreadyClean(path) && (clean = cleanPath(path)) != path) {
    std::string location = escapePath(clean);
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    return redirectTo(std::move(location));
  }
  const std::pair<std::string, Handler>* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& pattern = route.first;
    if (pattern == path) return handledBy(route);
    const bool subtree = !pattern.empty() && pattern.back() == '/' && path.starts_with(pattern);
    if (subtree && (best == nullptr || pattern.size() > best->first.size())) best = &route;
  }
  if (best != nullptr) return handledBy(*best);
  return unrouted(Kind::not_found);
}

void Router::operator()(Exchange& ex) const {
  const Route r = route(ex.request().target());
  switch (r.kind) {
    case Route::Kind::handle: (*r.handler)(ex); return;
    case Route::Kind::redirect: movedPermanently(ex, r.location); return;
    case Route::Kind::not_found: notFound(ex); return;
    case Route::Kind::bad_target: badTarget(ex); return;
  }
}

}  // namespace wstest::server::http
