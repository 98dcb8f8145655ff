#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/platform.hpp"

namespace wstest::testing {

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  // Making the directory is what claims the name: a name another process took is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "wstest-" << std::hex << random() << random();
    const std::filesystem::path p = base / name.str();
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    // An existing directory makes create_directory return false with ec clear, so the loop draws
    // another name; a real error, such as a missing base, throws at once.
    if (ec) throw std::system_error(ec, "create_directory " + p.string());
  }
  throw std::runtime_error("no free temporary directory name under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have made parts unwritable; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  removeTree(path_);
}

namespace {

namespace fs = std::filesystem;

bool vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Removes what is below `dir`, on `device` only, then `dir` itself; whether it is gone.
bool removeDirectory(const fs::path& dir, std::uint64_t device) {
  // A name whose removal is still pending (Windows keeps it listed while a handle is open) stays
  // in the listing and keeps its directory: list again a few times, then leave it.
  constexpr int kListings = 5;
  for (int listing = 0; listing < kListings; ++listing) {
    if (listing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (vanished(ec)) return true;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      std::error_code entryEc;
      const fs::file_status st = fs::symlink_status(entry, entryEc);
      if (entryEc) continue;  // vanished, or not to be examined: nothing to do for it
      if (fs::is_directory(st)) {
        const std::uint64_t its = fileSystemOf(entry, entryEc);
        if (!entryEc && its == device) removeDirectory(entry, device);
      } else {
        fs::remove(entry, entryEc);
      }
    }
    ec.clear();
    if (fs::remove(dir, ec) || vanished(ec)) return true;
  }
  return false;
}

}  // namespace

bool removeTree(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (vanished(ec) || (!ec && !fs::exists(st))) return true;
  if (ec) return false;
  if (!fs::is_directory(st)) return fs::remove(p, ec) || vanished(ec);
  const std::uint64_t device = fileSystemOf(p, ec);
  if (vanished(ec)) return true;
  return !ec && removeDirectory(p, device);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields no characters, so it reads as an empty string, just like
  // an empty file.
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream failed too, so a missing parent directory throws here.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace wstest::testing
