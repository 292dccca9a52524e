/*
 * Drives RunKeyAutostart against FakeRegistry, which keeps keys and values in maps, logs each
 * registry call as a line of text in calls, tracks open handles and can fail a single step with a
 * chosen error code. Reading opens the Run key and queries the value with a 2048-byte buffer. When
 * the data is longer it queries again at the reported size, then closes; a value of a string type
 * counts as present. Writing creates the key, asks for the program path, writes the quoted path
 * with --hidden or deletes the value, and closes. Tests compare the exact call log, and TearDown
 * checks that no handle stays open.
 */
#include "app/run_key_autostart.h"

#include <gtest/gtest.h>

#include "support/fake_registry.h"

namespace nim {
namespace {

using testing::FakeRegistry;
using Calls = std::vector<std::string>;

// Expected log lines for opening the Run key to read and for creating it to write, in the form the
// fake records them.
const std::string kOpenRead = "open HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run 0x20019";
const std::string kCreate = "create HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run 0x0 0xF003F";

// Writes each UTF-16 unit low byte first and adds a two-byte terminator, so u"x" gives the four
// bytes 0x78, 0, 0, 0.
std::vector<std::uint8_t> utf16le_z(const std::u16string& s) {
  std::vector<std::uint8_t> out;
  for (const char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

class RunKeyAutostartTest : public ::testing::Test {
 protected:
  // Every path, the failing ones included, must leave no key open.
  void TearDown() override { EXPECT_TRUE(fake.open_handles.empty()) << "a key was left open"; }

  // The map's operator[] inserts an empty Run key with no values.
  void with_run_key() { fake.keys[kRunKeyPath]; }
  // Replaces the Nimbrel value, inserting the key first when it is missing.
  void put_value(std::uint32_t type, std::vector<std::uint8_t> data) {
    fake.keys[kRunKeyPath][kRunValueName] = {type, std::move(data)};
  }

  FakeRegistry fake;
  // Declared after fake, so the registry it is bound to is built first and outlives it.
  RunKeyAutostart autostart{fake};
};

TEST_F(RunKeyAutostartTest, NoRunKeyIsAbsentAndCreatesNothing) {
  EXPECT_FALSE(autostart.get());
  // The open fails on a missing key, so no query or close follows and reading creates nothing.
  EXPECT_EQ(fake.calls, Calls{kOpenRead});
  EXPECT_TRUE(fake.keys.empty());
}

TEST_F(RunKeyAutostartTest, NoValueIsAbsent) {
  with_run_key();
  EXPECT_FALSE(autostart.get());
  // The first query always uses a 2048-byte buffer.
  EXPECT_EQ(fake.calls, (Calls{kOpenRead, "query Nimbrel 2048", "close"}));
}

TEST_F(RunKeyAutostartTest, TextTypesArePresentWhateverTheData) {
  struct Case {
    std::uint32_t type;
    bool present;
  };
  const Case cases[] = {
      {reg::kTypeSz, true},     {reg::kTypeExpandSz, true}, {reg::kTypeMultiSz, true},
      {reg::kTypeDword, false}, {reg::kTypeBinary, false},   {reg::kTypeNone, false},
  };
  // Each case overwrites the same value; its data names another program's path, so presence does
  // not depend on where the value points.
  for (const Case& c : cases) {
    put_value(c.type, utf16le_z(u"\"D:\\other\\copy.exe\""));
    EXPECT_EQ(autostart.get(), c.present) << "type " << c.type;
  }
}

TEST_F(RunKeyAutostartTest, LongDataIsReadInFullAtTheReportedSize) {
  put_value(reg::kTypeSz, utf16le_z(std::u16string(1500, u'x')));  // 3002 bytes
  EXPECT_TRUE(autostart.get());
  // 1500 units give 3000 bytes plus a 2-byte terminator, 3002; the 2048-byte query is too small
  // and reports that size, so the second query reads at 3002.
  EXPECT_EQ(fake.calls, (Calls{kOpenRead, "query Nimbrel 2048", "query Nimbrel 3002", "close"}));
}

TEST_F(RunKeyAutostartTest, DataOfExactlyTheFirstBufferNeedsOneRead) {
  // 2048 bytes fit the first buffer exactly, so no second query is made.
  put_value(reg::kTypeSz, std::vector<std::uint8_t>(2048, 'a'));
  EXPECT_TRUE(autostart.get());
  EXPECT_EQ(fake.calls, (Calls{kOpenRead, "query Nimbrel 2048", "close"}));
}

TEST_F(RunKeyAutostartTest, FailedReadIsAbsentAndClosesTheKey) {
  put_value(reg::kTypeSz, utf16le_z(u"x"));
  fake.fail_query = reg::kAccessDenied;
  EXPECT_FALSE(autostart.get());
  // A failed query still closes the key it opened.
  EXPECT_EQ(fake.calls, (Calls{kOpenRead, "query Nimbrel 2048", "close"}));
}

TEST_F(RunKeyAutostartTest, FailedOpenIsAbsent) {
  with_run_key();
  fake.fail_open = reg::kAccessDenied;
  EXPECT_FALSE(autostart.get());
  // A failed open leaves nothing to close, so the log ends with the open.
  EXPECT_EQ(fake.calls, Calls{kOpenRead});
}

TEST_F(RunKeyAutostartTest, EnableWritesTheQuotedPathWithHidden) {
  ASSERT_TRUE(autostart.set(true));
  // The fake's default program path; the text is 47 UTF-16 units, so (47 + 1) * 2 gives the 96
  // bytes named in the write line.
  const std::u16string text = u"\"C:\\Program Files\\Nimbrel\\nimbrel.exe\" --hidden";
  const auto expected = utf16le_z(text);
  EXPECT_EQ(fake.calls, (Calls{kCreate, "module", "set Nimbrel 1 " + std::to_string(expected.size()), "close"}));
  ASSERT_TRUE(fake.run_value());
  EXPECT_EQ(fake.run_value()->type, reg::kTypeSz);
  EXPECT_EQ(fake.run_value()->data, expected);
  EXPECT_EQ(expected.size(), (text.size() + 1) * 2);
  EXPECT_TRUE(autostart.get());
}

TEST_F(RunKeyAutostartTest, EnableTwiceLeavesOneValueWithTheSameData) {
  ASSERT_TRUE(autostart.set(true));
  const auto first = fake.run_value();
  ASSERT_TRUE(autostart.set(true));
  EXPECT_EQ(fake.keys.at(kRunKeyPath).size(), 1u);
  // A second enable overwrites with identical type and data instead of adding a value.
  EXPECT_EQ(fake.run_value(), first);
}

TEST_F(RunKeyAutostartTest, EnableReplacesAValueOfAnotherType) {
  // A DWORD value reads as absent, and enabling replaces it with a string value.
  put_value(reg::kTypeDword, {1, 0, 0, 0});
  ASSERT_FALSE(autostart.get());
  ASSERT_TRUE(autostart.set(true));
  EXPECT_EQ(fake.run_value()->type, reg::kTypeSz);
  EXPECT_TRUE(autostart.get());
}

TEST_F(RunKeyAutostartTest, UnpairedSurrogatesOfThePathBecomeReplacementCharacters) {
  struct Case {
    std::u16string path;
    std::u16string written;
  };
  // Each lone or reversed surrogate half becomes U+FFFD, while a high half followed by a low half
  // stays as a pair.
  const Case cases[] = {
      {u"C:\\a\xD800" u"b.exe", u"C:\\a\xFFFD" u"b.exe"},  // lone high
      {u"C:\\a\xDC00" u"b.exe", u"C:\\a\xFFFD" u"b.exe"},  // lone low
      {u"C:\\a\xD800", u"C:\\a\xFFFD"},                    // high at the end
      {u"C:\\\xDC00\xD800", u"C:\\\xFFFD\xFFFD"},          // reversed pair
      {u"C:\\\xD83D\xDE00.exe", u"C:\\\xD83D\xDE00.exe"},  // a real pair stays
      {u"C:\\Jos\u00E9\\n.exe", u"C:\\Jos\u00E9\\n.exe"},
  };
  for (const Case& c : cases) {
    fake.program_path = c.path;
    ASSERT_TRUE(autostart.set(true));
    EXPECT_EQ(fake.run_value()->data, utf16le_z(u"\"" + c.written + u"\" --hidden"))
        << testing::narrow(c.path);
  }
}

TEST_F(RunKeyAutostartTest, DisableDeletesTheValue) {
  put_value(reg::kTypeSz, utf16le_z(u"x"));
  ASSERT_TRUE(autostart.set(false));
  // Disabling also creates the key instead of opening it, then deletes the value.
  EXPECT_EQ(fake.calls, (Calls{kCreate, "delete Nimbrel", "close"}));
  EXPECT_FALSE(fake.run_value());
  EXPECT_FALSE(autostart.get());
}

TEST_F(RunKeyAutostartTest, DisableWithoutValueSucceeds) {
  with_run_key();
  EXPECT_TRUE(autostart.set(false));
  // Deleting a value that is not there counts as success.
  EXPECT_EQ(fake.calls, (Calls{kCreate, "delete Nimbrel", "close"}));
}

TEST_F(RunKeyAutostartTest, DisableWithoutRunKeyCreatesTheEmptyKey) {
  EXPECT_TRUE(autostart.set(false));
  ASSERT_TRUE(fake.keys.count(kRunKeyPath));
  EXPECT_TRUE(fake.keys.at(kRunKeyPath).empty());
  EXPECT_FALSE(autostart.get());
}

// Each failing step: its system error text, the key closed once it was opened, and for
// the steps before the write, nothing changed.
TEST_F(RunKeyAutostartTest, FailuresReportTheSystemErrorText) {
  struct Case {
    const char* name;
    bool enable;
    // A pointer to the fake's failure field for this case, set through registry.*c.fail.
    std::optional<std::uint32_t> FakeRegistry::*fail;
    Calls calls;
  };
  const Case cases[] = {
      {"create", true, &FakeRegistry::fail_create, {kCreate}},
      {"create on disable", false, &FakeRegistry::fail_create, {kCreate}},
      {"program path", true, &FakeRegistry::fail_module, {kCreate, "module", "close"}},
      {"write", true, &FakeRegistry::fail_set, {kCreate, "module", "set Nimbrel 1 96", "close"}},
      // A deletion that fails for a reason other than "not there" is reported.
      {"delete", false, &FakeRegistry::fail_delete, {kCreate, "delete Nimbrel", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry, so one case's failure switch does not carry into the next.
    FakeRegistry registry;
    RunKeyAutostart a{registry};
    const std::vector<std::uint8_t> old = utf16le_z(u"\"C:\\old.exe\" --hidden");
    registry.keys[kRunKeyPath][kRunValueName] = {reg::kTypeSz, old};
    registry.*c.fail = reg::kAccessDenied;
    const Status s = a.set(c.enable);
    ASSERT_FALSE(s);
    // The fake's message for the code followed by the code, as registry_error_text formats it.
    EXPECT_EQ(s.error(), "Access is denied. (os error 5)");
    EXPECT_EQ(registry.calls, c.calls);
    EXPECT_TRUE(registry.open_handles.empty());
    // The earlier value survives every failure, the failed write included.
    EXPECT_EQ(registry.run_value()->data, old);
  }
}

TEST(RegistryErrorText, MessageTrimmedThenCode) {
  struct Case {
    std::u16string message;
    std::uint32_t code;
    std::string text;
  };
  // Trailing blanks, tabs, CR, LF and the ideographic space U+3000 are trimmed, leading blanks
  // kept, the text converted to UTF-8 and the code appended; a message empty after trimming
  // becomes "Unknown error" with the code.
  const Case cases[] = {
      {u"The system cannot find the file specified.\r\n", 2,
       "The system cannot find the file specified. (os error 2)"},
      {u"Access is denied. \t\r\n\u3000", 5, "Access is denied. (os error 5)"},
      {u"  leading kept", 7, "  leading kept (os error 7)"},
      {u"Acc\u00E8s refus\u00E9.\r\n", 5, "Acc\xC3\xA8s refus\xC3\xA9. (os error 5)"},
      {u"", 1234, "Unknown error 1234 (os error 1234)"},
      {u"\r\n", 87, "Unknown error 87 (os error 87)"},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    registry.messages = {{c.code, c.message}};
    EXPECT_EQ(registry_error_text(registry, c.code), c.text);
  }
}

}  // namespace
}  // namespace nim
