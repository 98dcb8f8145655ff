#pragma once
// The router's clean-path redirects, one table for the router's in-process tests and the
// black-box tests through the executable: a target that is not in clean form, and the location
// it is redirected to (the path cleaned, the query as it was, escaped where a decoded byte must
// not be taken for syntax).

#include <string_view>

namespace wstest::testing {

struct RedirectCase {
  std::string_view target;
  std::string_view location;
};

inline constexpr RedirectCase kRedirectCases[] = {
    {"//GetUserInfo", "/GetUserInfo"},
    {"/a/../GetUserInfo", "/GetUserInfo"},
    {"/./echo", "/echo"},
    {"/%2e%2e/GetUserInfo", "/GetUserInfo"},
    {"/%2E/echo?q=1", "/echo?q=1"},
    {"/x/%2E/../GetUserInfo/", "/GetUserInfo/"},
    {"/..", "/"},
    {"/../../..", "/"},
    {"/a/./b/../c//", "/a/c/"},
    {"/a/.", "/a"},
    {"/a%2f..%2fGetUserInfo", "/GetUserInfo"},
    {"//GetUserInfo?a=1&b=%2F", "/GetUserInfo?a=1&b=%2F"},
    {"//a%20b", "/a%20b"},
    {"//a%3fb?c", "/a%3Fb?c"},  // a decoded "?" must not become a query
    {"//x&y'\"<", "/x&y%27%22%3C"},
};

}  // namespace wstest::testing
