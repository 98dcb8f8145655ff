#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wstest::testing {

// A fresh directory under the system's temporary directory, removed with its content (but
// never through a mount point: see the destructor).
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
