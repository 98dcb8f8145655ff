#pragma once
// Content type of a reply body that came without one: the WHATWG MIME Sniffing Standard's
// rules for identifying an unknown MIME type, with the sniff-scriptable flag set.

#include <string_view>

namespace wstest::server::http {

// Looks at the first 1445 bytes of `body` at most. Text types carry their charset
// ("text/plain; charset=utf-8"). The text is a constant of the program's.
std::string_view sniffContentType(std::string_view body);

}  // namespace wstest::server::http
