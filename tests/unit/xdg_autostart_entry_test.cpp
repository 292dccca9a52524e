/*
 * Tests for building an XDG autostart desktop entry: where the file goes, how the program path is
 * quoted into the Exec line, and the full entry text that starts the program with --hidden. Each
 * test walks a table of cases or fixed inputs and prints the input on failure, so one failing row
 * does not hide the others.
 */
#include "app/xdg_autostart_entry.h"

#include <gtest/gtest.h>

namespace nim {
namespace {

// An absolute XDG_CONFIG_HOME is used with its trailing slash dropped, so "/" gives
// "/autostart/...". A relative, empty or unset one falls back to HOME plus "/.config". With no
// usable config home, an unset, empty or relative HOME gives no path.
TEST(XdgAutostartEntryPath, ConfigHomeWhenAbsoluteElseHomeConfig) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/autostart/app.nimbrel.desktop"},
      {"/x/cfg/", "/home/u", "/x/cfg/autostart/app.nimbrel.desktop"},
      {"/", "/home/u", "/autostart/app.nimbrel.desktop"},
      {"relative/cfg", "/home/u", "/home/u/.config/autostart/app.nimbrel.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/app.nimbrel.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/app.nimbrel.desktop"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "", std::nullopt},
      {nullptr, "home/u", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xdg_autostart_entry_path(c.xdg, c.home), c.path)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
}

// The path is wrapped in double quotes. A double quote, backquote, dollar or backslash gets a
// backslash, and that backslash is doubled again, and % becomes %%. Control characters, single
// quotes, shell symbols and UTF-8 bytes pass through unchanged.
TEST(DesktopExecArgument, QuotesAndEscapes) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"/usr/bin/nimbrel", R"("/usr/bin/nimbrel")"},
      {"/opt/my app/nimbrel", R"("/opt/my app/nimbrel")"},
      // The backslash of the quoting escape is escaped again as a string value: two
      // backslashes before a quote, four for one backslash.
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/n", R"("/100%%/n")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/a'b;c&d|e*f?g", R"("/a'b;c&d|e*f?g")"},
      {"/Jos\xC3\xA9/n", "\"/Jos\xC3\xA9/n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.written) << c.arg;
}

// The Exec line holds the quoted path, spaces kept inside the quotes, followed by --hidden.
TEST(XdgAutostartEntry, StartsTheProgramHidden) {
  EXPECT_EQ(xdg_autostart_entry("/opt/Nimbrel 2/nimbrel").value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Nimbrel\n"
            "Exec=\"/opt/Nimbrel 2/nimbrel\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// The invalid byte is replaced by U+FFFD (EF BF BD in UTF-8) and not dropped, and the bytes around
// it stay in order.
TEST(XdgAutostartEntry, InvalidUtf8OfThePathBecomesReplacementCharacters) {
  EXPECT_NE(xdg_autostart_entry("/opt/a\xFF" "b/nimbrel").value().find("Exec=\"/opt/a\xEF\xBF\xBD" "b/nimbrel\" --hidden\n"),
            std::string::npos);
}

// An unreadable own path reaches the backend as an empty text; an entry with Exec="" would
// report success and start nothing.
TEST(XdgAutostartEntry, NeedsTheProgramsFullPath) {
  // Empty and relative paths are each rejected with the same error text, not turned into an entry.
  for (const char* path : {"", "nimbrel", "./nimbrel"}) {
    const Result<std::string> entry = xdg_autostart_entry(path);
    ASSERT_FALSE(entry.ok()) << path;
    EXPECT_EQ(entry.error(), "No se pudo obtener la ruta del programa") << path;
  }
}

}  // namespace
}  // namespace nim
