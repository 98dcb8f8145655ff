#pragma once
// The clean-up walk that removes old rotated log files, as a function of its inputs: the
// rotation starts it in the background, tests call it with a fixed `now`.

#include <cstdint>
#include <string>

#include "log/detail/clock.hpp"
#include "log/detail/fs.hpp"
#include "log/log.hpp"

namespace wstest::log::detail {

// The clean-up walk over the directory of `filename`: removes every entry that is not a
// directory, whose name begins with the last element of `filename`, and whose modification
// time in whole seconds is strictly before `now` minus `maxdays` days. Never removes `live`.
// Returns the error that ended the walk early ("Unable to delete old log ..."), if any. Every
// file-system call goes through `fs`.
Err deleteOldLog(FileSystem& fs, const std::string& filename, std::int64_t maxdays, FileId live,
                 TimePoint now);

}  // namespace wstest::log::detail
