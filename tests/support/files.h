#pragma once
// Whole-file reads (through the core's read_file) and plain writes for tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/files.h"

namespace nim::test {

// The whole file; none when it cannot be read.
inline std::optional<std::string> file_text(const std::filesystem::path& p) {
  Result<std::string> text = read_file(p.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) { return file_text(p).value_or(""); }

// Writes the whole file in place (a new one with the default mode), and its folder first
// when there is none.
inline void spit(const std::filesystem::path& p, const std::string& data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return std::filesystem::path(path_) / name; }

 private:
  std::string path_;
};

}  // namespace nim::test
