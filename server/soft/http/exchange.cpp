#include "server/soft/http/exchange.hpp"

#include <boost/assert.hpp>
#include <boost/beast/core/string.hpp>

namespace wstest::server::http {
namespace {

// A line with an empty value still counts as found, unlike a missing name.
std::optional<std::string_view> firstOf(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (boost::beast::iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace

// An unrecognised method becomes verb::unknown; methodString_ still holds its text.
Request::Request(std::string_view method, std::string_view target, unsigned version,
                 std::vector<Field> fields)
    : method_(boost::beast::http::string_to_verb(method)),
      methodString_(method),
      target_(target),
      version_(version),
      fields_(std::move(fields)) {}

std::optional<std::string_view> Request::find(std::string_view name) const {
  return firstOf(fields_, name);
}

Reply& Reply::set(std::string_view name, std::string_view value) {
  BOOST_ASSERT_MSG(count_ < kMaxFields, "a reply holds at most Reply::kMaxFields header lines");
  // Without assertions a ninth line is dropped, not written past the array. A repeated name takes
  // another slot, and find gives the earlier.
  if (count_ < kMaxFields) fields_[count_++] = {name, value};
  return *this;
}

Reply& Reply::set(field name, std::string_view value) {
  // Beast's field names are static text, so the stored view stays valid.
  const auto text = boost::beast::http::to_string(name);
  return set(std::string_view(text.data(), text.size()), value);
}

Reply Reply::plainText(status s, std::string_view body) {
  Reply r(s, body);
  r.set(field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

std::optional<std::string_view> Reply::find(std::string_view name) const {
  return firstOf(fields(), name);
}

}  // namespace wstest::server::http
