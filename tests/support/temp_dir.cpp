/*
 * Gives each test a directory of its own, claimed at construction and removed at destruction, plus
 * whole-file helpers that keep bytes unchanged through binary mode.
 */
#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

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
  // The error_code overload keeps a failed permission change from throwing out of the destructor.
  std::error_code ignored;
  // A test may have made parts unwritable; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  removeTreeOnItsFileSystem(path_);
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
