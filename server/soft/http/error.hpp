#pragma once
// How the HTTP layer refuses what a handler asks of an exchange, as error codes of the layer's
// own category; compare them with ==.

#include <type_traits>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

namespace wstest::server::http {

enum class Error {
  already_replied = 1,  // "http: reply already sent": a reply, or a take-over, after the reply
  connection_taken,     // "http: connection already taken over": anything after a take-over
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), category()};
}

}  // namespace wstest::server::http

template <>
struct boost::system::is_error_code_enum<wstest::server::http::Error> : std::true_type {};
