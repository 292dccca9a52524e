/*
 * Stands in for the registry calls of the Run-key autostart code, keeping an in-memory
 * HKEY_CURRENT_USER as a map from key path to named values. open_key and create_key hand out
 * numbered handles that later calls turn back into a path. Each handle stays in open_handles until
 * close_key, and a call on a handle that is not open throws std::logic_error. Every call except
 * system_message adds a line to calls before any scripted failure is answered, so refused calls
 * are still recorded.
 */
#pragma once
// A recording registry: an in-memory HKEY_CURRENT_USER that answers like the Win32 calls
// (ERROR_MORE_DATA with the needed size, ERROR_FILE_NOT_FOUND for missing keys and values),
// records every call, counts open handles and can be told to fail a call.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_key_autostart.h"

namespace nim::testing {

// ASCII as is, anything else as \uXXXX: enough to read recorded calls.
inline std::string narrow(const std::u16string& s) {
  std::string out;
  for (const char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

class FakeRegistry final : public Registry {
 public:
  struct Value {
    std::uint32_t type = reg::kTypeSz;
    std::vector<std::uint8_t> data;
    bool operator==(const Value&) const = default;
  };
  using Values = std::map<std::u16string, Value>;

  // Keys under HKEY_CURRENT_USER by path, each with its values.
  std::map<std::u16string, Values> keys;
  // One line per call, in order. A query line shows the caller's buffer size on entry, so a size
  // query shows 0.
  std::vector<std::string> calls;
  std::set<reg::Key> open_handles;

  // A code set here is answered by every call of that kind until it is reset.
  std::optional<std::uint32_t> fail_open, fail_query, fail_create, fail_set, fail_delete, fail_module;

  std::u16string program_path = u"C:\\Program Files\\Nimbrel\\nimbrel.exe";
  std::map<std::uint32_t, std::u16string> messages{{reg::kAccessDenied, u"Access is denied.\r\n"}};

  std::uint32_t open_key(reg::Key root, const std::u16string& path, std::uint32_t access,
                         reg::Key& key) override {
    calls.push_back("open " + root_name(root) + "\\" + narrow(path) + " " + hex(access));
    if (fail_open) return *fail_open;
    // Any root other than the current user, and any path not yet in keys, reports kFileNotFound
    // without a handle.
    if (root != reg::kCurrentUser || !keys.count(path)) return reg::kFileNotFound;
    key = new_handle(path);
    return reg::kSuccess;
  }

  std::uint32_t query_value(reg::Key key, const std::u16string& name, std::uint32_t& type,
                            std::uint8_t* data, std::uint32_t& size) override {
    calls.push_back("query " + narrow(name) + " " + std::to_string(size));
    if (fail_query) return *fail_query;
    Values& values = keys.at(handle_path(key));
    const auto it = values.find(name);
    if (it == values.end()) return reg::kFileNotFound;
    type = it->second.type;
    const auto needed = static_cast<std::uint32_t>(it->second.data.size());
    // A null buffer is a size query: it succeeds and reports the needed byte count, as the
    // two-call read pattern expects.
    if (data == nullptr) {
      size = needed;
      return reg::kSuccess;
    }
    // A buffer that is too small fails with kMoreData and the needed size: a 10-byte value asked
    // with size 4 returns kMoreData, sets size to 10 and leaves data untouched.
    if (size < needed) {
      size = needed;
      return reg::kMoreData;
    }
    if (needed) std::memcpy(data, it->second.data.data(), needed);
    size = needed;
    return reg::kSuccess;
  }

  std::uint32_t create_key(reg::Key root, const std::u16string& path, std::uint32_t options,
                           std::uint32_t access, reg::Key& key) override {
    calls.push_back("create " + root_name(root) + "\\" + narrow(path) + " " + hex(options) + " " +
                    hex(access));
    if (fail_create) return *fail_create;
    // Creating an existing key keeps its values; the root is only recorded, and the key always
    // lands in keys by path.
    keys[path];
    key = new_handle(path);
    return reg::kSuccess;
  }

  std::uint32_t set_value(reg::Key key, const std::u16string& name, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) override {
    calls.push_back("set " + narrow(name) + " " + std::to_string(type) + " " + std::to_string(size));
    if (fail_set) return *fail_set;
    // Setting replaces any earlier value of that name, copying exactly size bytes with the given
    // type.
    keys.at(handle_path(key))[name] = Value{type, std::vector<std::uint8_t>(data, data + size)};
    return reg::kSuccess;
  }

  std::uint32_t delete_value(reg::Key key, const std::u16string& name) override {
    calls.push_back("delete " + narrow(name));
    if (fail_delete) return *fail_delete;
    return keys.at(handle_path(key)).erase(name) ? reg::kSuccess : reg::kFileNotFound;
  }

  std::uint32_t close_key(reg::Key key) override {
    calls.push_back("close");
    // Closing twice, or closing a handle never issued, throws, so tests catch double closes; close
    // has no scripted failure.
    if (!open_handles.erase(key)) throw std::logic_error("closing a key that is not open");
    return reg::kSuccess;
  }

  std::uint32_t module_file_name(std::u16string& path) override {
    calls.push_back("module");
    if (fail_module) return *fail_module;
    path = program_path;
    return reg::kSuccess;
  }

  std::u16string system_message(std::uint32_t code) override {
    const auto it = messages.find(code);
    return it == messages.end() ? std::u16string() : it->second;
  }

  // The Run value as stored, if any.
  std::optional<Value> run_value() const {
    const auto key = keys.find(kRunKeyPath);
    if (key == keys.end()) return std::nullopt;
    const auto value = key->second.find(kRunValueName);
    if (value == key->second.end()) return std::nullopt;
    return value->second;
  }

 private:
  std::map<reg::Key, std::u16string> handle_paths_;
  // Handles count up from 0x100 and are never reused, so a stale handle keeps its entry in
  // handle_paths_ but fails the open_handles check.
  reg::Key next_handle_ = 0x100;

  reg::Key new_handle(const std::u16string& path) {
    const reg::Key key = next_handle_++;
    handle_paths_[key] = path;
    open_handles.insert(key);
    return key;
  }
  const std::u16string& handle_path(reg::Key key) {
    if (!open_handles.count(key)) throw std::logic_error("call on a key that is not open");
    return handle_paths_.at(key);
  }
  static std::string root_name(reg::Key root) { return root == reg::kCurrentUser ? "HKCU" : hex(root); }
  static std::string hex(std::uintptr_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
  }
};

}  // namespace nim::testing
