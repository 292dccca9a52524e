// The Run-key autostart against the real registry of the tests' wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/backends.h"

namespace nim {
namespace {

// The Run key under HKEY_CURRENT_USER; kValue is the value name these tests read and write beside
// the backend.
const wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kValue[] = L"Nimbrel";

// This test program's path as wine reports it: the host path on drive Z:.
std::wstring expected_program_path() {
  // Starts from drive Z: and appends the host path with each '/' turned into '\', so "/tmp/t.exe"
  // becomes "Z:\tmp\t.exe". Each char is widened on its own, so the comparison matches only for
  // ASCII paths.
  std::wstring path = L"Z:";
  for (const char c : std::string(NIMBREL_TEST_EXE_HOST_PATH)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

// Opening for read serves as the existence check; the handle is closed at once.
bool run_key_exists() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

struct RawValue {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The first query passes no buffer to learn the size, the second fills a buffer of that size, and
// the data is trimmed to the size returned. A missing key or value leaves that error in status and
// data empty.
RawValue read_run_value() {
  RawValue v;
  HKEY key;
  if ((v.status = RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key)) != ERROR_SUCCESS) return v;
  DWORD size = 0;
  v.status = RegQueryValueExW(key, kValue, nullptr, &v.type, nullptr, &size);
  if (v.status == ERROR_SUCCESS) {
    v.data.resize(size);
    v.status = RegQueryValueExW(key, kValue, nullptr, &v.type, v.data.data(), &size);
    v.data.resize(size);
  }
  RegCloseKey(key);
  return v;
}

// The value count comes from RegQueryInfoKeyW; a key that cannot be opened counts as 0 values.
DWORD run_value_count() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(key);
  return count;
}

// Creates the key when missing. A failing ASSERT here returns only from this helper, not from the
// calling test.
void put_run_value(DWORD type, const void* data, DWORD size) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, kValue, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void put_run_text(DWORD type, const std::wstring& text) {
  // The size counts the terminating NUL: a 10-character text is written as 22 bytes.
  put_run_value(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Counts the value reads on the way to the real registry.
class CountingRegistry final : public Registry {
 public:
  // The buffer size passed into each query_value, recorded before the real registry overwrites it
  // with the reported size.
  std::vector<std::uint32_t> query_sizes;

  std::uint32_t open_key(reg::Key root, const std::u16string& path, std::uint32_t access, reg::Key& key) override {
    return real_->open_key(root, path, access, key);
  }
  std::uint32_t query_value(reg::Key key, const std::u16string& name, std::uint32_t& type, std::uint8_t* data,
                            std::uint32_t& size) override {
    query_sizes.push_back(size);
    return real_->query_value(key, name, type, data, size);
  }
  std::uint32_t create_key(reg::Key root, const std::u16string& path, std::uint32_t options, std::uint32_t access,
                           reg::Key& key) override {
    return real_->create_key(root, path, options, access, key);
  }
  std::uint32_t set_value(reg::Key key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size) override {
    return real_->set_value(key, name, type, data, size);
  }
  std::uint32_t delete_value(reg::Key key, const std::u16string& name) override {
    return real_->delete_value(key, name);
  }
  std::uint32_t close_key(reg::Key key) override { return real_->close_key(key); }
  std::uint32_t module_file_name(std::u16string& path) override { return real_->module_file_name(path); }
  std::u16string system_message(std::uint32_t code) override { return real_->system_message(code); }

 private:
  // Each instance forwards every call to its own real Win32 registry.
  std::unique_ptr<Registry> real_ = win32_backend::make_win32_registry();
};

class Win32AutostartTest : public ::testing::Test {
 protected:
  // Every case starts without the Run key; the prefix belongs to these tests alone.
  void SetUp() override {
    // ERROR_FILE_NOT_FOUND is accepted because a fresh prefix may not hold the key yet.
    const LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, kRun);
    ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
    ASSERT_FALSE(run_key_exists());
  }
  void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, kRun); }

  std::unique_ptr<Autostart> autostart = win32_backend::make_run_key_autostart();
};

// get must not create the key as a side effect.
TEST_F(Win32AutostartTest, AbsentWithoutRunKeyAndCreatesNone) {
  EXPECT_FALSE(autostart->get());
  EXPECT_FALSE(run_key_exists());
}

// The expected bytes span the text and one NUL, (n + 1) × 2 bytes, compared exactly.
TEST_F(Win32AutostartTest, EnableWritesTheQuotedProgramPathWithHidden) {
  ASSERT_TRUE(autostart->set(true));
  const RawValue v = read_run_value();
  ASSERT_EQ(v.status, ERROR_SUCCESS);
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
  const std::wstring text = L"\"" + expected_program_path() + L"\" --hidden";
  std::vector<BYTE> expected(reinterpret_cast<const BYTE*>(text.c_str()),
                             reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
  EXPECT_EQ(v.data, expected) << "one terminating NUL, counted in the size";
  EXPECT_TRUE(autostart->get());
}

// A second enable overwrites the value instead of adding one, and the data stays the same.
TEST_F(Win32AutostartTest, EnableTwiceLeavesOneValue) {
  ASSERT_TRUE(autostart->set(true));
  const RawValue first = read_run_value();
  ASSERT_TRUE(autostart->set(true));
  EXPECT_EQ(run_value_count(), 1u);
  EXPECT_EQ(read_run_value().data, first.data);
}

TEST_F(Win32AutostartTest, EnableReplacesAValueOfAnotherType) {
  const DWORD one = 1;
  put_run_value(REG_DWORD, &one, sizeof one);
  ASSERT_TRUE(autostart->set(true));
  EXPECT_EQ(read_run_value().type, static_cast<DWORD>(REG_SZ));
}

TEST_F(Win32AutostartTest, DisableDeletesTheValue) {
  ASSERT_TRUE(autostart->set(true));
  ASSERT_TRUE(autostart->set(false));
  EXPECT_EQ(read_run_value().status, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(autostart->get());
  EXPECT_TRUE(run_key_exists());
}

// Disabling with no key creates the key and succeeds; a second call, with the key but no value,
// succeeds too.
TEST_F(Win32AutostartTest, DisableWithoutValueOrKeySucceedsAndLeavesTheKey) {
  ASSERT_TRUE(autostart->set(false)) << "no key";
  EXPECT_TRUE(run_key_exists());
  EXPECT_EQ(run_value_count(), 0u);
  EXPECT_FALSE(autostart->get());
  EXPECT_TRUE(autostart->set(false)) << "key, no value";
  EXPECT_TRUE(run_key_exists());
}

// get checks only that the value has a text type, not which program it names.
TEST_F(Win32AutostartTest, TextTypesCountAsPresentWhateverProgramTheyName) {
  for (const DWORD type : {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ}) {
    put_run_text(type, L"\"%ProgramFiles%\\Other\\other.exe\" --hidden");
    EXPECT_TRUE(autostart->get()) << type;
  }
}

// The binary bytes look like UTF-16 text, yet only the type decides, so both count as absent.
TEST_F(Win32AutostartTest, OtherTypesCountAsAbsent) {
  const DWORD one = 1;
  put_run_value(REG_DWORD, &one, sizeof one);
  EXPECT_FALSE(autostart->get());
  const BYTE bytes[] = {'"', 0, 'x', 0, 0, 0};
  put_run_value(REG_BINARY, bytes, sizeof bytes);
  EXPECT_FALSE(autostart->get());
}

// The text is 1526 characters, so 3054 bytes with its NUL. The first read uses a 2048-byte buffer
// and the second the exact reported size.
TEST_F(Win32AutostartTest, DataOverTheFirstBufferIsReadAtTheReportedSize) {
  const std::wstring text = L"\"C:\\" + std::wstring(1500, L'd') + L"\\nimbrel.exe\" --hidden";
  put_run_text(REG_SZ, text);
  const auto size = static_cast<std::uint32_t>((text.size() + 1) * sizeof(wchar_t));
  ASSERT_GT(size, 2048u);
  CountingRegistry registry;
  RunKeyAutostart rule{registry};
  EXPECT_TRUE(rule.get());
  EXPECT_EQ(registry.query_sizes, (std::vector<std::uint32_t>{2048, size}));
}

// module_file_name gives the running test binary's path, as wine reports it.
TEST(Win32Registry, ProgramPathIsTheModuleFile) {
  std::u16string path;
  ASSERT_EQ(win32_backend::make_win32_registry()->module_file_name(path), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(path.begin(), path.end()), expected_program_path());
}

TEST(Win32Registry, SystemErrorTextIsTheTrimmedMessageAndCode) {
  // wine's wording, and Windows' own.
  const std::string text = registry_error_text(*win32_backend::make_win32_registry(), ERROR_FILE_NOT_FOUND);
  // Either wording is accepted; the message is trimmed and followed by "(os error N)".
  EXPECT_TRUE(text == "File not found. (os error 2)" ||
              text == "The system cannot find the file specified. (os error 2)")
      << text;
}

}  // namespace
}  // namespace nim
