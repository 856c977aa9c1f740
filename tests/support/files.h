// Small helpers the storage tests share: whole-file reads and writes, and the
// message of the error a call throws.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kelm::test {

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// Replaces the file with `text`, creating missing parent folders.
void write_text(const std::filesystem::path& p, const std::string& text);
// What the kelm::Error thrown by f says; empty when f returns. Other
// exceptions pass through.
std::string message_of(const std::function<void()>& f);

}  // namespace kelm::test
