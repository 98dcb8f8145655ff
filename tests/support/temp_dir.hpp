#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wstest::testing {

// Removes `p` and everything below it, entry by entry, and never crosses into another file
// system: what a test mounted there and could not unmount stays, with the directories above
// it, rather than be emptied. It always ends, whatever else changes the tree meanwhile: an
// entry that has vanished counts as removed, and a directory that will not go after a few
// listings is left. Returns whether `p` is gone.
bool removeTree(const std::filesystem::path& p);

// A fresh directory under the system's temporary directory, removed with its content by
// removeTree().
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content);

}  // namespace wstest::testing
