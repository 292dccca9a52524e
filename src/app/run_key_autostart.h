#pragma once
// Autostart through the Run value of the current user's registry, kept portable: the
// registry is reached through `Registry`, which the Win32 backend forwards one to one to
// the Reg* calls, and which tests replace with a recording fake.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/autostart.h"

namespace nim {

// The winreg.h / winerror.h values the autostart rule speaks in. The Win32 backend checks
// that they match the system headers.
namespace reg {
using Key = std::uintptr_t;  // an open key handle (HKEY)
inline constexpr Key kCurrentUser = 0x80000001;  // HKEY_CURRENT_USER

inline constexpr std::uint32_t kKeyRead = 0x20019;       // KEY_READ
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;  // KEY_ALL_ACCESS
inline constexpr std::uint32_t kOptionNonVolatile = 0;   // REG_OPTION_NON_VOLATILE

inline constexpr std::uint32_t kTypeNone = 0;      // REG_NONE
inline constexpr std::uint32_t kTypeSz = 1;        // REG_SZ
inline constexpr std::uint32_t kTypeExpandSz = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t kTypeBinary = 3;    // REG_BINARY
inline constexpr std::uint32_t kTypeDword = 4;     // REG_DWORD
inline constexpr std::uint32_t kTypeMultiSz = 7;   // REG_MULTI_SZ

inline constexpr std::uint32_t kSuccess = 0;       // ERROR_SUCCESS
inline constexpr std::uint32_t kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kAccessDenied = 5;  // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kMoreData = 234;    // ERROR_MORE_DATA
}  // namespace reg

// The registry and process calls, each a thin wrapper of its Win32 namesake. Calls give
// the system's error code (reg::kSuccess on success).
class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW(root, path, 0, access, &key)
  virtual std::uint32_t open_key(reg::Key root, const std::u16string& path, std::uint32_t access,
                                 reg::Key& key) = 0;
  // RegQueryValueExW(key, name, nullptr, &type, data, &size): `size` is the buffer's size on
  // entry and the data's size on return, also when the answer is reg::kMoreData.
  virtual std::uint32_t query_value(reg::Key key, const std::u16string& name, std::uint32_t& type,
                                    std::uint8_t* data, std::uint32_t& size) = 0;
  // RegCreateKeyExW(root, path, 0, no class, options, access, no security attributes, &key, nullptr)
  virtual std::uint32_t create_key(reg::Key root, const std::u16string& path, std::uint32_t options,
                                   std::uint32_t access, reg::Key& key) = 0;
  // RegSetValueExW(key, name, 0, type, data, size)
  virtual std::uint32_t set_value(reg::Key key, const std::u16string& name, std::uint32_t type,
                                  const std::uint8_t* data, std::uint32_t size) = 0;
  // RegDeleteValueW(key, name)
  virtual std::uint32_t delete_value(reg::Key key, const std::u16string& name) = 0;
  // RegCloseKey(key)
  virtual std::uint32_t close_key(reg::Key key) = 0;
  // GetModuleFileNameW(nullptr, ...): the full path of the running program file.
  virtual std::uint32_t module_file_name(std::u16string& path) = 0;
  // FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, ...) as is;
  // empty when the system has no message for the code.
  virtual std::u16string system_message(std::uint32_t code) = 0;
};

inline constexpr char16_t kRunKeyPath[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char16_t kRunValueName[] = u"Nimbrel";
inline constexpr std::uint32_t kRunValueFirstRead = 2048;  // bytes of the first query

// The Windows system error text: the system's message, trailing white space removed,
// then " (os error N)".
std::string registry_error_text(Registry& registry, std::uint32_t code);

// The Run value's data for a program path: "\"<path>\" --hidden" as UTF-16LE with one
// terminating NUL; unpaired surrogates of the path become U+FFFD.
std::vector<std::uint8_t> run_value_data(const std::u16string& program_path);

class RunKeyAutostart final : public Autostart {
 public:
  explicit RunKeyAutostart(Registry& registry) : registry_(registry) {}

  // True when the value is there and holds text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
  bool get() override;
  // True writes the value with the running program's path; false deletes it. The Run key
  // is created in both cases.
  Status set(bool enabled) override;

 private:
  Registry& registry_;
};

}  // namespace nim
