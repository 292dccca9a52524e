// The Registry interface on the Win32 registry. Each method is one system call; what to
// call, in which order and what the answers mean is decided by the caller.
#include <windows.h>

#include <string>

#include "platform/win32/backends.h"

namespace nim::win32_backend {

// wide() copies char16_t units one to one into a wstring, which keeps UTF-16 intact only because
// wchar_t is 16 bits here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
// The portable reg constants are handed straight to the Win32 calls, so each must equal its Win32
// value; a mismatch stops the build.
static_assert(reg::kKeyRead == KEY_READ);
static_assert(reg::kKeyAllAccess == KEY_ALL_ACCESS);
static_assert(reg::kOptionNonVolatile == REG_OPTION_NON_VOLATILE);
static_assert(reg::kTypeNone == REG_NONE && reg::kTypeSz == REG_SZ && reg::kTypeExpandSz == REG_EXPAND_SZ &&
              reg::kTypeBinary == REG_BINARY && reg::kTypeDword == REG_DWORD &&
              reg::kTypeMultiSz == REG_MULTI_SZ);
static_assert(reg::kSuccess == ERROR_SUCCESS && reg::kFileNotFound == ERROR_FILE_NOT_FOUND &&
              reg::kAccessDenied == ERROR_ACCESS_DENIED && reg::kMoreData == ERROR_MORE_DATA);

namespace {

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// The predefined root keys are sign-extended handle values, so they are mapped, not cast.
HKEY root_key(reg::Key root) {
  return root == reg::kCurrentUser ? HKEY_CURRENT_USER : reinterpret_cast<HKEY>(root);
}

// Keys other than the current-user root are handles that open_key or create_key returned, cast
// back unchanged.
HKEY handle(reg::Key key) { return reinterpret_cast<HKEY>(key); }

class Win32Registry final : public Registry {
 public:
  std::uint32_t open_key(reg::Key root, const std::u16string& path, std::uint32_t access,
                         reg::Key& key) override {
    HKEY opened = nullptr;
    const LSTATUS rc = RegOpenKeyExW(root_key(root), wide(path).c_str(), 0, access, &opened);
    // key is written only on success, so after a failure the caller's key keeps its previous
    // value.
    if (rc == ERROR_SUCCESS) key = reinterpret_cast<reg::Key>(opened);
    return static_cast<std::uint32_t>(rc);
  }

  std::uint32_t query_value(reg::Key key, const std::u16string& name, std::uint32_t& type,
                            std::uint8_t* data, std::uint32_t& size) override {
    // type and size are in-out. On entry size is the capacity of data, and on return it is the
    // value's length; with ERROR_MORE_DATA, size holds the length needed.
    DWORD t = type;
    DWORD s = size;
    const LSTATUS rc = RegQueryValueExW(handle(key), wide(name).c_str(), nullptr, &t, data, &s);
    type = t;
    size = s;
    return static_cast<std::uint32_t>(rc);
  }

  std::uint32_t create_key(reg::Key root, const std::u16string& path, std::uint32_t options,
                           std::uint32_t access, reg::Key& key) override {
    HKEY created = nullptr;
    // No class, security attributes or disposition are asked for: the key is opened if it exists
    // and created otherwise.
    const LSTATUS rc = RegCreateKeyExW(root_key(root), wide(path).c_str(), 0, nullptr, options, access,
                                       nullptr, &created, nullptr);
    if (rc == ERROR_SUCCESS) key = reinterpret_cast<reg::Key>(created);
    return static_cast<std::uint32_t>(rc);
  }

  std::uint32_t set_value(reg::Key key, const std::u16string& name, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) override {
    return static_cast<std::uint32_t>(RegSetValueExW(handle(key), wide(name).c_str(), 0, type, data, size));
  }

  std::uint32_t delete_value(reg::Key key, const std::u16string& name) override {
    return static_cast<std::uint32_t>(RegDeleteValueW(handle(key), wide(name).c_str()));
  }

  std::uint32_t close_key(reg::Key key) override {
    return static_cast<std::uint32_t>(RegCloseKey(handle(key)));
  }

  std::uint32_t module_file_name(std::u16string& path) override {
    // The call truncates silently to the buffer; a full buffer means the path may be longer.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return static_cast<std::uint32_t>(GetLastError());
      if (n < buffer.size()) {
        path.assign(buffer.begin(), buffer.begin() + n);
        return ERROR_SUCCESS;
      }
      // Doubles the buffer and calls again, for example 260, then 520, then 1040 characters, until
      // the count is below the buffer size.
      buffer.resize(buffer.size() * 2);
    }
  }

  std::u16string system_message(std::uint32_t code) override {
    wchar_t buffer[2048];
    // Language 0 lets the system choose. On failure n is 0, so the answer is an empty string.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    return std::u16string(buffer, buffer + n);
  }
};

// registry_ is declared before rule_, so it is built before rule_ is constructed from it and
// destroyed after rule_.
class Win32RunKeyAutostart final : public Autostart {
 public:
  bool get() override { return rule_.get(); }
  Status set(bool enabled) override { return rule_.set(enabled); }

 private:
  Win32Registry registry_;
  RunKeyAutostart rule_{registry_};
};

}  // namespace

std::unique_ptr<Registry> make_win32_registry() { return std::make_unique<Win32Registry>(); }

std::unique_ptr<Autostart> make_run_key_autostart() { return std::make_unique<Win32RunKeyAutostart>(); }

}  // namespace nim::win32_backend
