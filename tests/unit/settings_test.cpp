/*
 * Covers the settings record: its defaults, reading it from JSON text or from an already parsed
 * Json value, the compact and pretty writers, and loading and storing settings.json in the
 * configuration folder a FakeApp supplies. Reading fills fields from an object by name or from an
 * array by position. It leaves missing fields at their defaults and refuses wrong types, a
 * repeated known field and trailing bytes. The file tests work in a temporary directory and check
 * folder and file modes, links and size bounds. Loads that might block, and stores where file
 * rights must count, run in a forked child through in_child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>

#include "settings/settings.h"
#include "shell/app.h"
#include "support/fake_app.h"

namespace nim {
namespace {

namespace fs = std::filesystem;

// The settings need nothing of the application but its configuration folder.
struct FolderApp : testing::FakeApp {
  // Gives either a folder path or, when there is none, an error that the fake reports for the
  // configuration folder.
  explicit FolderApp(std::optional<std::string> dir) {
    if (dir) config_folder = *dir;
    else config_dir_error = "no roaming folder";
  }
};

class SettingsFile : public ::testing::Test {
 protected:
  // Only names the folder; tests that need it on disk create it, so loading into a missing folder
  // is also covered.
  void SetUp() override {
    root_ = temp_.path();
    dir_ = root_ + "/config/app.nimbrel";
  }

  // Binary mode keeps the bytes exactly as given, so CR, a BOM or invalid UTF-8 reach the reader
  // unchanged.
  void write_file(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/settings.json", std::ios::binary) << text;
  }
  std::string file_text() {
    std::ifstream in(dir_ + "/settings.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir temp_;
  std::string root_, dir_;
};

// Defaults with one field changed, the form most expected values in this file take.
AppSettings with_tone(std::string tone) {
  AppSettings s = default_settings();
  s.tone = std::move(tone);
  return s;
}

// The exact stored form: two-space indent, fields in declaration order, and no trailing newline.
const char* const kDefaultPretty =
    "{\n"
    "  \"api_key\": \"\",\n"
    "  \"target_lang\": \"Ingl\xC3\xA9s\",\n"
    "  \"tone\": \"casual\",\n"
    "  \"read_lang\": \"Espa\xC3\xB1ol\",\n"
    "  \"hotkey_write\": \"ctrl+alt+t\",\n"
    "  \"hotkey_read\": \"ctrl+alt+s\",\n"
    "  \"enabled\": true\n"
    "}";

TEST(SettingsDefaults, AreTheFreshInstallationRecord) {
  const AppSettings d = default_settings();
  EXPECT_EQ(d.api_key, "");
  EXPECT_EQ(d.target_lang, "Ingl\xC3\xA9s");
  // Sizes count bytes: four ASCII letters, a two-byte sequence and one more letter make 7; in
  // read_lang four letters, two bytes and two letters make 8.
  EXPECT_EQ(d.target_lang.size(), 7u);
  EXPECT_EQ(d.tone, "casual");
  EXPECT_EQ(d.read_lang, "Espa\xC3\xB1ol");
  EXPECT_EQ(d.read_lang.size(), 8u);
  EXPECT_EQ(d.hotkey_write, "ctrl+alt+t");
  EXPECT_EQ(d.hotkey_read, "ctrl+alt+s");
  EXPECT_TRUE(d.enabled);
}

// A row of the reading table; an empty expected value means the text must be refused.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<AppSettings> expected;  // none: rejected
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsFromJson : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsFromJson, FollowsTheReadingRules) {
  const ReadCase& c = GetParam();
  Result<AppSettings> r = settings_from_json(c.text);
  if (c.expected) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.expected);
  } else {
    EXPECT_FALSE(r.ok());
  }
}

AppSettings with_key(std::string key) {
  AppSettings s = default_settings();
  s.api_key = std::move(key);
  return s;
}

// Rules this table fixes: one object or array at the top with only blanks around it, and no BOM.
// Unknown members are skipped at any depth, even 100000 levels, and may repeat, while a known
// field given twice, null or of the wrong type is refused. Array elements fill fields in order, at
// most seven. Keys match after unescaping and with case. A raw NUL byte anywhere is refused but an
// escaped one is kept, and a number out of range refuses the whole text even under an unknown
// member.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFromJson,
    ::testing::Values(
        ReadCase{"empty_object", "{}", default_settings()},
        ReadCase{"blanks_around", " \t\r\n{ }\n\n ", default_settings()},
        ReadCase{"empty_text", "", std::nullopt},
        ReadCase{"only_blanks", "  \n", std::nullopt},
        ReadCase{"one_member", R"({"tone":"formal"})", with_tone("formal")},
        ReadCase{"unknown_nested_member_skipped",
                 R"({"x":[1,{"y":[[],{"z":null}]},"s"],"tone":"formal","x":{"tone":5}})", with_tone("formal")},
        ReadCase{"duplicate_field", R"({"tone":"formal","tone":"casual"})", std::nullopt},
        ReadCase{"null_text_field", R"({"api_key":null})", std::nullopt},
        ReadCase{"enabled_as_string", R"({"enabled":"true"})", std::nullopt},
        ReadCase{"enabled_as_number", R"({"enabled":1})", std::nullopt},
        ReadCase{"field_holding_object", R"({"tone":{}})", std::nullopt},
        ReadCase{"second_object_after", R"({}{})", std::nullopt},
        ReadCase{"garbage_after", R"({} x)", std::nullopt},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
        ReadCase{"array_one_text", R"(["k"])", with_key("k")},
        ReadCase{"empty_array", "[]", default_settings()},
        ReadCase{"array_eight", R"(["","","","","","",true,1])", std::nullopt},
        ReadCase{"array_wrong_type", R"([1])", std::nullopt},
        ReadCase{"array_nested", R"([[]])", std::nullopt},
        ReadCase{"scalar", R"("text")", std::nullopt},
        ReadCase{"number", "5", std::nullopt},
        ReadCase{"null", "null", std::nullopt},
        ReadCase{"escaped_key", R"({"to\u006ee":"formal"})", with_tone("formal")},
        ReadCase{"key_case_matters", R"({"Tone":"formal"})", default_settings()},
        ReadCase{"deep_unknown_nesting", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                 default_settings()},
        ReadCase{"deep_unclosed", std::string(200000, '['), std::nullopt},
        // The JSON reader would take a NUL byte for the end of the text.
        ReadCase{"nul_after_value", std::string("{\"tone\":\"formal\"}\0junk", 22), std::nullopt},
        ReadCase{"nul_at_end", std::string("{}\0", 3), std::nullopt},
        ReadCase{"nul_inside_value", std::string("{\"tone\":\"for\0mal\"}", 18), std::nullopt},
        ReadCase{"escaped_nul_is_text", R"({"tone":"a\u0000b"})", with_tone(std::string("a\0b", 3))},
        ReadCase{"number_out_of_range_skipped", R"({"x":1e400})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A Json value and the exact error text reading it must give.
struct ValueCase {
  const char* name;
  Json value;
  std::string message;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class SettingsFromValueErrors : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingsFromValueErrors, GiveTheReaderMessage) {
  Result<AppSettings> r = settings_from_value(GetParam().value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

// Each message names the kind and value found, then what was expected: the record for a non-object
// top, a string or a boolean for a field.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFromValueErrors,
    ::testing::Values(
        ValueCase{"null", Json(nullptr), "invalid type: null, expected struct AppSettings"},
        ValueCase{"string", Json("x"), "invalid type: string \"x\", expected struct AppSettings"},
        ValueCase{"integer", Json(5), "invalid type: integer `5`, expected struct AppSettings"},
        ValueCase{"negative", Json(-3), "invalid type: integer `-3`, expected struct AppSettings"},
        ValueCase{"float", Json(1.5), "invalid type: floating point `1.5`, expected struct AppSettings"},
        ValueCase{"bool", Json(true), "invalid type: boolean `true`, expected struct AppSettings"},
        ValueCase{"text_field_string_x", Json{{"tone", 1}}, "invalid type: integer `1`, expected a string"},
        ValueCase{"text_field_array", Json{{"api_key", Json::array()}}, "invalid type: sequence, expected a string"},
        ValueCase{"text_field_map", Json{{"api_key", Json::object()}}, "invalid type: map, expected a string"},
        ValueCase{"enabled_string", Json{{"enabled", "x"}}, "invalid type: string \"x\", expected a boolean"},
        ValueCase{"enabled_null", Json{{"enabled", nullptr}}, "invalid type: null, expected a boolean"},
        ValueCase{"array_too_long", Json::array({"", "", "", "", "", "", true, 1}),
                  "invalid length 8, expected fewer elements in array"},
        ValueCase{"array_bad_element", Json::array({"", 2}), "invalid type: integer `2`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFromValue, MissingFieldsTakeDefaultsAndUnknownKeysAreDropped) {
  // The missing fields take their defaults and the unknown "other" member is dropped.
  Result<AppSettings> r = settings_from_value(Json{{"api_key", "k"}, {"other", Json::array({1})}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, with_key("k"));
  // The second array element fills target_lang, the second field; the later fields keep their
  // defaults.
  Result<AppSettings> arr = settings_from_value(Json::array({"k", "Ruso"}));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->target_lang, "Ruso");
  EXPECT_EQ(arr->tone, "casual");
}

TEST(SettingsForms, WriteTheDefaultsByteForByte) {
  EXPECT_EQ(settings_to_pretty_json(default_settings()), kDefaultPretty);
  EXPECT_EQ(settings_to_json(default_settings()),
            "{\"api_key\":\"\",\"target_lang\":\"Ingl\xC3\xA9s\",\"tone\":\"casual\",\"read_lang\":\"Espa\xC3\xB1ol\","
            "\"hotkey_write\":\"ctrl+alt+t\",\"hotkey_read\":\"ctrl+alt+s\",\"enabled\":true}");
}

TEST(SettingsForms, EscapeOnlyWhatJsonRequires) {
  AppSettings s = default_settings();
  // 17 bytes: a quote, a backslash, the letters t and n, a real tab and newline, a 0x01 byte, a
  // blank, DEL 0x7f, a slash, and backspace, form feed and CR.
  s.api_key = std::string("q\"b\\t\tn\nc\x01 d\x7f/\b\f\r", 17);
  s.enabled = false;
  const std::string compact = settings_to_json(s);
  EXPECT_NE(compact.find(R"("api_key":"q\"b\\t\tn\nc\u0001 d)" "\x7f" R"(/\b\f\r")"), std::string::npos) << compact;
  EXPECT_NE(compact.find("\"enabled\":false}"), std::string::npos);
  // Reading the pretty form back gives the same record.
  Result<AppSettings> back = settings_from_json(settings_to_pretty_json(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsFile, LoadWithoutFileGivesDefaultsAndCreatesOnlyTheFolder) {
  FolderApp app(dir_);
  EXPECT_EQ(load_settings(app), default_settings());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_FALSE(fs::exists(dir_ + "/settings.json"));
  // Loading creates the folder with mode 0700 but writes no file.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SettingsFile, LoadRejectsBadFilesWithDefaults) {
  FolderApp app(dir_);
  // An empty file, a null field, a byte that is not UTF-8 and a leading BOM each load as the whole
  // default record, not a partial one.
  for (const std::string& text : {std::string(""), std::string("{\"tone\":\"formal\",\"api_key\":null}"),
                                 std::string("{\"tone\":\"\xff\"}"), std::string("\xEF\xBB\xBF{\"tone\":\"formal\"}")}) {
    write_file(text);
    EXPECT_EQ(load_settings(app), default_settings()) << text;
    EXPECT_EQ(file_text(), text) << "a load never rewrites the file";
  }
  // A trailing newline after the object is accepted as a blank.
  write_file("{\"tone\":\"formal\"}\n");
  EXPECT_EQ(load_settings(app), with_tone("formal"));
}

TEST_F(SettingsFile, StoreWritesThePrettyFormAndLoadsItBack) {
  FolderApp app(dir_);
  ASSERT_TRUE(store_settings(app, default_settings()).ok());
  EXPECT_EQ(file_text(), kDefaultPretty);
  EXPECT_EQ(load_settings(app), default_settings());
  // The stored file is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(dir_ + "/settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  AppSettings s = with_key("a\"b\\c\td\x01");
  ASSERT_TRUE(store_settings(app, s).ok());
  EXPECT_EQ(load_settings(app), s);
  // Afterwards the folder holds only settings.json.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "settings.json") << "no temporary file is left behind";
}

TEST_F(SettingsFile, NoConfigFolder) {
  FolderApp app(std::nullopt);
  EXPECT_EQ(load_settings(app), default_settings());
  Status st = store_settings(app, default_settings());
  ASSERT_FALSE(st.ok());
  // Store reports its own fixed text, not the fake's folder error.
  EXPECT_EQ(st.error(), "no config dir");
}

TEST_F(SettingsFile, FolderBlockedByAFile) {
  fs::create_directories(root_ + "/config");
  // A regular file sits where the folder should be, so the folder cannot be created.
  std::ofstream(dir_) << "x";
  FolderApp app(dir_);
  EXPECT_EQ(load_settings(app), default_settings());
  Status st = store_settings(app, default_settings());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

// Runs `body` in a child process and gives what it wrote, or none when it did not end
// within the bound (it is killed then) or died. As root the child can drop to "nobody",
// for whom file rights count.
std::optional<std::string> in_child(const std::function<std::string()>& body, bool as_nobody = false,
                                    std::chrono::seconds bound = std::chrono::seconds(10)) {
  int pipefd[2];
  // The child's output travels through this pipe; the parent reads it only after the child has
  // ended.
  if (::pipe(pipefd) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // As root, a failed drop to uid and gid 65534 exits with code 2, which makes the parent return
    // none; the group goes first because after setuid the process could no longer change it.
    if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string msg = body();
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 10 ms without blocking, so a child that hangs can be noticed.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    // Past the bound the child is killed and reaped, leaving no zombie, and the result is none.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ::close(pipefd[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out;
  char buf[256];
  // Reads to end of file; every write end is closed by now, as the child has ended and the parent
  // closed its copy.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // A child killed by a signal, aborting or exiting non-zero gives none, even if it wrote output.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return std::nullopt;
  return out;
}

// Hands the whole tree to uid so the dropped child owns folder and file; lchown changes links
// themselves, not what they point to.
void chown_tree(const std::string& root, uid_t uid) {
  ::chown(root.c_str(), uid, uid);
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, uid);
}

TEST_F(SettingsFile, StoreIntoReadOnlyFileFailsAndKeepsIt) {
  write_file("{\"tone\":\"formal\"}");
  ::chmod((dir_ + "/settings.json").c_str(), 0400);
  // Root ignores file modes, so as root the tree goes to uid 65534 and the child drops to it,
  // making mode 0400 binding.
  if (::geteuid() == 0) chown_tree(root_, 65534);
  const auto stored = in_child([&] {
    FolderApp app(dir_);
    Status st = store_settings(app, default_settings());
    return st.ok() ? std::string("stored") : st.error();
  }, true);
  // The optional result compares to the error text; a child that died or hung gives none and fails
  // this check.
  EXPECT_EQ(stored, "Permission denied (os error 13)");
  EXPECT_EQ(file_text(), "{\"tone\":\"formal\"}");
}

// Links planted where the save writes: at the name the temporary file once had, and as
// settings.json itself. Neither is written through; settings.json ends a plain file of ours.
TEST_F(SettingsFile, StoreNeverWritesThroughALink) {
  fs::create_directories(dir_);
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "victim";
  // Links named like this process's temporary file and like settings.json itself, both pointing at
  // victim.
  for (const std::string& planted : {dir_ + "/settings.json.tmp-" + std::to_string(::getpid()), dir_ + "/settings.json"})
    fs::create_symlink(victim, planted);
  const std::string absent = root_ + "/absent";
  // A dangling link at the next process id's temporary name must not be followed into creating
  // absent.
  fs::create_symlink(absent, dir_ + "/settings.json.tmp-" + std::to_string(::getpid() + 1));

  FolderApp app(dir_);
  AppSettings s = with_key("secret");
  ASSERT_TRUE(store_settings(app, s).ok());
  EXPECT_EQ(load_settings(app), s);
  const std::string path = dir_ + "/settings.json";
  // symlink_status looks at the path itself, so this proves the planted link was replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
}

// The program's own folder is narrowed to 0700 when it is the user's; a folder of another
// user, or one reached through a link, is not ours to change.
TEST_F(SettingsFile, OwnFolderIsMadePrivate) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  FolderApp app(dir_);
  (void)load_settings(app);
  // Loading narrows the own folder from 0755 to 0700.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  ::chmod(dir_.c_str(), 0775);
  ASSERT_TRUE(store_settings(app, default_settings()).ok());
  // Storing narrows it too, here from 0775.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string shared = root_ + "/shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  const std::string linked = root_ + "/linked";
  fs::create_directory_symlink(shared, linked);
  FolderApp through_link(linked);
  (void)load_settings(through_link);
  // Through the link, the target folder keeps mode 0755.
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms(0755));

  if (::geteuid() == 0) {  // root can hand the folder to another user
    ::chmod(dir_.c_str(), 0755);
    ::chown(dir_.c_str(), 65534, 65534);
    (void)load_settings(app);
    // A folder owned by another user keeps its mode.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0755));
  }
}

// Only a regular file of at most 1 MiB is read; anything else reads as the defaults at once.
// Each load runs in a child: a load that blocks is killed at the bound, an abort shows. The
// bound only tells a block from a load; a 1 MiB load in the ThreadSanitizer build on a busy
// machine took over 5 s.
TEST_F(SettingsFile, LoadReadsOnlyABoundedRegularFile) {
  fs::create_directories(dir_);
  const std::string path = dir_ + "/settings.json";
  const std::string padded_head = "{\"tone\":\"formal\",\"pad\":\"";
  // Builds valid JSON of exactly total bytes: the head, then total minus the head size minus 2 'a'
  // bytes, then the closing quote and brace; for total 1 << 20 that is 1048576 bytes.
  const auto padded = [&](std::size_t total) {
    return padded_head + std::string(total - padded_head.size() - 2, 'a') + "\"}";
  };
  struct Case {
    const char* label;
    std::function<void()> make;
    AppSettings expected;
  };
  // A FIFO would block an open for reading and /dev/zero never ends, so both must be refused
  // before any read, like a folder and a file one byte over 1 MiB, while a link to a regular file
  // is followed.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, default_settings()},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, default_settings()},
      {"folder", [&] { fs::create_directory(path); }, default_settings()},
      {"one byte over 1 MiB", [&] { std::ofstream(path) << padded((1 << 20) + 1); }, default_settings()},
      {"exactly 1 MiB", [&] { std::ofstream(path) << padded(1 << 20); }, with_tone("formal")},
      {"link to a regular file", [&] {
         std::ofstream(root_ + "/real.json") << "{\"tone\":\"formal\"}";
         fs::create_symlink(root_ + "/real.json", path);
       }, with_tone("formal")},
  };
  for (const Case& c : cases) {
    // remove_all clears whatever the previous case left at the path: a file, folder, link or FIFO.
    fs::remove_all(path);
    c.make();
    const auto loaded = in_child([&] {
      FolderApp app(dir_);
      return load_settings(app).tone;
    }, false, std::chrono::seconds(60));
    // loaded is none after a kill or abort, so such a case fails here as well.
    EXPECT_EQ(loaded, c.expected.tone) << c.label;
  }
}

TEST_F(SettingsFile, StoreRefusesARecordItCouldNotReadBack) {
  FolderApp app(dir_);
  ASSERT_TRUE(store_settings(app, with_tone("formal")).ok());
  const std::string before = file_text();
  // A 1 MiB key alone makes the stored text longer than the 1 MiB a load accepts, so store refuses
  // it and leaves the file unchanged.
  Status st = store_settings(app, with_key(std::string(1 << 20, 'k')));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File too large (os error 27)");
  EXPECT_EQ(file_text(), before);
}

}  // namespace
}  // namespace nim
