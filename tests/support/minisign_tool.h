#pragma once
// Test key pairs and signatures made by the `minisign` program in a temporary folder.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

namespace nim::test {

// Runs a program with arguments (no shell); stdin from /dev/null, output discarded.
inline int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary folder removed with everything in it.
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
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A minisign key pair without a password.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    if (run_program({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}) != 0)
      throw std::runtime_error("minisign -G failed (is minisign installed?)");
  }
  // The public key file's text.
  std::string public_key_file() const { return slurp(pub_); }

  // The signature file's text for `data`: prehashed ("ED", minisign's default) or the
  // plain legacy form ("Ed", -l).
  std::string sign(const std::string& data, bool prehashed, const std::string& trusted_comment = "nimbrel test") const {
    const auto file = pub_.parent_path() / ("data-" + std::to_string(counter_++));
    spit(file, data);
    std::vector<std::string> argv{"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-t", trusted_comment};
    if (!prehashed) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return slurp(file.string() + ".minisig");
  }

 private:
  std::filesystem::path pub_, sec_;
  mutable int counter_ = 0;
};

}  // namespace nim::test
