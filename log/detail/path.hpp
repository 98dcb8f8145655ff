#pragma once
// The clean-up's path operations on the log file's name: its directory, its last element,
// joining and cleaning. Lexical only: the file system is never asked. The separators are the
// platform's (isPathSeparator, fs.hpp); what these make is joined with '/', which every
// platform reads.

#include <string>
#include <string_view>

namespace wstest::log::detail {

// Lexical cleaning of a file path: repeated separators merged, "." dropped, ".." resolved
// against the element before it (dropped at the root; kept at the start of a relative path,
// which may lead anywhere); "." for an empty result. No trailing separator is kept.
std::string cleanFilePath(std::string_view p);

// The directory of `filename`, cleaned; "." when it names none.
std::string dirOf(std::string_view filename);

// The last element of `path`, trailing separators ignored; the path itself when it has no
// separator or is a lone one.
std::string baseOf(std::string_view path);

// `name` in the directory `dir`, as dirOf gives it.
std::string join(const std::string& dir, const std::string& name);

}  // namespace wstest::log::detail
