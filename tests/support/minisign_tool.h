#pragma once
// Test key pairs and signatures made by the `minisign` program in a temporary folder.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Standard Base64 with padding, as minisign writes it.
inline std::string to_base64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // terminating NUL
  return out;
}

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
