// Reading the registry files of a Wine prefix: keys, escapes, value types,
// the 32-bit view of a 64-bit prefix, and damaged text.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

// The sample prefix has the win64 arch line and keys with trailing timestamps. Its values cover an
// escaped quote, a dword, str(2), hex continued on the next line, the "@" default value, and a
// "\x" escape.
constexpr const char* kSystemReg = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo Game] 1700000000
#time=1d9f
"DisplayName"="Foo \"Game\""
"InstallLocation"="C:\\Games\\Foo"
"EstimatedSize"=dword:00001000
"DisplayIcon"=str(2):"C:\\Games\\Foo\\foo.exe,0"
"Blob"=hex:01,02,\
  03
@="default"
"Wide"="\x4e2d"

[Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Bar] 1700000000
"DisplayName"="Bar"

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo Game\\Deeper] 1
)";

TEST(WineRegistryTest, KeysValuesAndViews) {
    plat::WineRegFile reg;
    reg.parse(kSystemReg);
    EXPECT_TRUE(reg.is_win64());
    const std::string root = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // Only direct children are listed. Deeper belongs under Foo Game, and the Wow6432Node key is
    // reached only through the 32-bit view.
    EXPECT_EQ(reg.sub_keys(root), std::vector<std::string>{"Foo Game"});
    // On a win64 prefix, view 1 inserts Wow6432Node after "Software".
    EXPECT_EQ(reg.sub_keys(reg.view_path(root, 1)), std::vector<std::string>{"Bar"});
    EXPECT_EQ(reg.view_path(root, 1),
              "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    // Key names ignore case, and so do value names, as the "displayname" query shows.
    const std::string foo = root + "\\FOO GAME";
    plat::RegValue v;
    ASSERT_EQ(reg.query(foo, "displayname", &v), 0u);
    EXPECT_EQ(v.type, plat::kRegSz);
    // The escaped quotes lose their backslashes, and the text gets a trailing NUL: 10 characters +
    // 1 = 11 bytes.
    EXPECT_EQ(v.data, std::string("Foo \"Game\"\0", 11));
    ASSERT_EQ(reg.query(foo, "InstallLocation", &v), 0u);
    EXPECT_EQ(v.data, std::string("C:\\Games\\Foo\0", 13));
    ASSERT_EQ(reg.query(foo, "EstimatedSize", &v), 0u);
    EXPECT_EQ(v.type, plat::kRegDword);
    // dword:00001000 is 0x1000, stored as 4 little-endian bytes: 00 10 00 00.
    EXPECT_EQ(v.data, std::string("\0\x10\0\0", 4));
    ASSERT_EQ(reg.query(foo, "DisplayIcon", &v), 0u);
    // The str(2) form becomes the expand-string type.
    EXPECT_EQ(v.type, plat::kRegExpandSz);
    ASSERT_EQ(reg.query(foo, "Blob", &v), 0u);
    // The backslash ends the line but continues the list, so the three bytes join into 01 02 03.
    EXPECT_EQ(v.data, "\x01\x02\x03");
    // "@" names the default value, which is queried with an empty name.
    ASSERT_EQ(reg.query(foo, "", &v), 0u);
    EXPECT_EQ(v.data, std::string("default\0", 8));
    ASSERT_EQ(reg.query(foo, "Wide", &v), 0u);
    // "\x4e2d" is one UTF-16 unit; in UTF-8 it is three bytes, plus the NUL makes four.
    EXPECT_EQ(v.data, std::string("中\0", 4));
    EXPECT_EQ(reg.query(foo, "Missing", &v), plat::kErrorFileNotFound);
    EXPECT_EQ(reg.query(root + "\\Nope", "x", &v), plat::kErrorFileNotFound);

    plat::WineRegFile win32;
    win32.parse("WINE REGISTRY Version 2\n[Software\\\\A]\n");
    // Without "#arch=win64" the prefix has one view, and the path comes back unchanged.
    EXPECT_EQ(win32.view_path("Software\\A", 1), "Software\\A") << "a 32-bit prefix has one view";
}

// A system.reg as Wine writes it: names outside ASCII as "\x" escapes of
// UTF-16 units, and no line for a key that only holds sub keys.
TEST(WineRegistryTest, EscapedNamesAndKeysSeenThroughTheirSubKeys) {
    plat::WineRegFile reg;
    // The sample file is found through CLIENT_TEST_DATA.
    ASSERT_TRUE(reg.load(CLIENT_TEST_DATA "/system.reg"));
    const std::string root = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // The file has no line for this key, yet it counts as present because its sub keys' paths pass
    // through it.
    EXPECT_TRUE(reg.has_key(root)) << "written only through its sub keys";
    EXPECT_EQ(reg.sub_keys("Software\\Microsoft\\Windows\\CurrentVersion"),
              std::vector<std::string>{"Uninstall"});
    // The names come from "\x" escapes, including a surrogate pair for the emoji. They are
    // expected in exactly this order.
    EXPECT_EQ(reg.sub_keys(root), (std::vector<std::string>{"原神", "游戏2", "魔兽世界", "🎮 Arcade",
                                                            "Wine Gecko (32-bit)"}));
    EXPECT_TRUE(reg.has_key(root + "\\魔兽世界"));
    EXPECT_EQ(reg.sub_keys(root + "\\魔兽世界"), std::vector<std::string>{"Patches"});
    EXPECT_TRUE(reg.has_key(root + "\\魔兽世界\\PATCHES\\1"));

    struct Case {
        const char* key;
        const char* name;
        const char* text;
    } cases[] = {
        {"原神", "DisplayName", "原神"},
        {"原神", "DisplayIcon", "C:\\Program Files\\Genshin Impact\\launcher.exe"},
        {"游戏2", "DisplayName", "游戏2 Café"},
        {"游戏2", "Comments", "Caféabc"},  // four digits where a hex digit follows
        {"🎮 Arcade", "DisplayName", "Arcade"},
    };
    for (const Case& c : cases) {
        plat::RegValue v;
        ASSERT_EQ(reg.query(root + "\\" + c.key, c.name, &v), 0u) << c.key << " " << c.name;
        EXPECT_EQ(v.type, plat::kRegSz);
        EXPECT_EQ(v.data, std::string(c.text) + '\0') << c.key << " " << c.name;
    }
    plat::RegValue v;
    // A key seen only through its sub keys holds no values.
    EXPECT_EQ(reg.query(root + "\\魔兽世界", "x", &v), plat::kErrorFileNotFound);
}

// Covered here: single-letter escapes including \e for ESC; octal of up to three digits, so
// "\0033" gives byte 3 then "3"; and "\x" of up to four hex digits, so "\x00e9f" gives é then f.
// Surrogate pairs are joined, a lone half becomes U+FFFD, and a backslash before any other
// character keeps that character.
TEST(WineRegistryTest, EscapesOfWineTexts) {
    struct Case {
        const char* written;
        std::string text;
    } cases[] = {
        {R"(a\tb\nc\rd\ae\bf\vg\fh\ei)", "a\tb\nc\rd\ae\bf\vg\fh\x1bi"},
        {R"(\1\02\0033\177)", std::string("\x01\x02\x03"
                                          "3\x7f")},
        {R"(\x41\x4e2d\x00e9f)", "A中éf"},
        {R"(\xd83c\xdfae!)", "🎮!"},
        {R"(\xd83cz\xdfae)", "\xef\xbf\xbdz\xef\xbf\xbd"},  // lone halves
        {R"(q\"\\\]\x)", "q\"\\]x"},
    };
    for (const Case& c : cases) {
        plat::WineRegFile reg;
        reg.parse(std::string("WINE REGISTRY Version 2\n[K]\n\"v\"=\"") + c.written + "\"\n");
        plat::RegValue v;
        ASSERT_EQ(reg.query("K", "v", &v), 0u) << c.written;
        EXPECT_EQ(v.data, c.text + '\0') << c.written;
    }
    plat::WineRegFile reg;
    // In the key name, "\\" separates A from B, "\]" keeps the bracket from ending the name, and
    // "\x4e2d" becomes 中. The sub key is therefore "B]C中".
    reg.parse("WINE REGISTRY Version 2\n[A\\\\B\\]C\\x4e2d] 1\n\"v\"=\"1\"\n");
    EXPECT_EQ(reg.sub_keys("A"), std::vector<std::string>{"B]C中"});
}

// The only checks are that parsing never crashes and that a missing file fails to load. The same
// object is reused across every parse.
TEST(WineRegistryTest, DamagedTextNeverBreaksTheReader) {
    const std::string good = kSystemReg;
    plat::WineRegFile reg;
    // Every cut of the file, and a few broken lines.
    for (std::size_t n = 0; n <= good.size(); n += 7)
        reg.parse(good.substr(0, n));
    for (const char* text : {"[", "[]", "[\\", "\"a", "\"a\"=", "\"a\"=\"x\\", "\"a\"=str(",
                             "\"a\"=dword:1", "\"a\"=hex:0", "\"a\"=hex(ffffffffff):00",
                             "[k]\n\"a\"=\"\\x", "[k]\n\"a\"=hex:01,\\", "[k]\n@"}) {
        reg.parse(text);
        reg.parse(std::string("[k]\n") + text);
    }
    EXPECT_FALSE(reg.load("/nonexistent/system.reg"));
}

}  // namespace
