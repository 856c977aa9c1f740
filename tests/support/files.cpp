/*
 * Reads and writes whole files in binary mode, so bytes pass through unchanged, and turns a thrown
 * Error into its text.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

#include "common/error.h"

namespace kelm::test {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace kelm::test
