// config.ini: reading with its clamps and comment rules, the exact file written, a write that
// fails without harming the old file; rom.cfg: line ends, paths too long to use and files read
// no further than a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include "settings.h"
#include "hostile_files.h"
#include "stand_ins.h"
#include "startup.h"
#include "temp_dir.h"
#include "text.h"

namespace {

// What the process has read from files so far (the kernel's count of bytes its reads returned).
uint64_t bytes_read_by_this_process() {
    // Reads the whitespace-separated key and value pairs until extraction fails; the count only
    // grows for the life of the process, so callers take the difference across the call they
    // measure.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Each test gets its own temporary directory, and SetUp points exe_dir_path at it with a trailing
// slash, so config_path() and rom_cfg_path() name files inside it. Runtime globals are reset on
// both sides so no test sees another's settings, ROM path or program directory.
class SettingsFiles : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        reset_runtime_for_test();
        std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
    }
    void TearDown() override { reset_runtime_for_test(); }

    // Writes the text as config.ini, loads it by the same path the program uses, and returns a
    // copy of the global runtime_settings it filled.
    RuntimeSettings load(const std::string& text) {
        write_text(dir.path("config.ini"), text);
        config_load(config_path());
        return runtime_settings;
    }
};

// A line that is ignored leaves the default, so the cases that expect volume 100 show a line that
// was not read as a setting.
TEST_F(SettingsFiles, ValuesAreClampedAndFlagsBecomeZeroOrOne) {
    // The member pointer lets one table check a different field per case. Worked examples: "Volume
    // = 50 percent" keeps the leading 50, "Volume = loud" gives 0, and a flag such as Fullscreen
    // becomes 1 for any nonzero value, even -3.
    struct Case {
        const char* line;
        int32_t RuntimeSettings::*field;
        int32_t expected;
    } cases[] = {
        {"WindowScale = 12", &RuntimeSettings::window_scale, 8},
        {"WindowScale = 0", &RuntimeSettings::window_scale, 1},
        {"WindowScale = 5", &RuntimeSettings::window_scale, 5},
        {"Volume = -5", &RuntimeSettings::volume, 0},
        {"Volume = 150", &RuntimeSettings::volume, 100},
        {"Player2Source = 7", &RuntimeSettings::player2_source, 2},
        {"Player1Source = -1", &RuntimeSettings::player1_source, 0},
        {"Fullscreen = 2", &RuntimeSettings::fullscreen, 1},
        {"Fullscreen = -3", &RuntimeSettings::fullscreen, 1},
        {"Renderer = 3", &RuntimeSettings::renderer, 1},
        {"Renderer = -3", &RuntimeSettings::renderer, 0},  // clamped, not a flag
        {"Player1Deadzone = 101", &RuntimeSettings::player1_deadzone, 100},
        {"SkipLauncher = 9", &RuntimeSettings::skip_launcher, 1},
        {"Volume = 50 percent", &RuntimeSettings::volume, 50},
        {"Volume = loud", &RuntimeSettings::volume, 0},
        {"Volume=40", &RuntimeSettings::volume, 40},
        {"   Volume   =   +30   ", &RuntimeSettings::volume, 30},
        {"volume = 10", &RuntimeSettings::volume, 100},       // keys are case-sensitive
        {"  ; Volume = 10", &RuntimeSettings::volume, 100},   // a comment
        {"# Volume = 10", &RuntimeSettings::volume, 100},
        {"[Volume = 10]", &RuntimeSettings::volume, 100},     // a section header
        {"Volume 10", &RuntimeSettings::volume, 100},         // no "="
        {"Volume = 10\nVolume = 20", &RuntimeSettings::volume, 20},  // the last one counts
        {"[Input]\nVolume = 10", &RuntimeSettings::volume, 10},  // in any section
        // Numbers no 32-bit setting holds are ignored, not cut to 32 bits (-4294967295 is 1).
        {"Renderer = -4294967295", &RuntimeSettings::renderer, 0},
        {"Volume = 4294967346", &RuntimeSettings::volume, 100},
        {"WindowScale = 99999999999999999999", &RuntimeSettings::window_scale, 3},
        {"Volume = 10\nVolume = -2147483649", &RuntimeSettings::volume, 10},
        {"Volume = 2147483647", &RuntimeSettings::volume, 100},  // held, then clamped
        {"Volume = -2147483648", &RuntimeSettings::volume, 0},
        // An editor's byte-order mark does not hide the first key.
        {"\xEF\xBB\xBFVolume = 40", &RuntimeSettings::volume, 40},
    };
    // Each case is a separate load, so earlier cases never leak into later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The appended line feed makes every case end in a complete line, the two-line cases
        // included.
        EXPECT_EQ(load(std::string(c.line) + "\n").*c.field, c.expected);
    }
}

TEST_F(SettingsFiles, ANumberOutOfRangeIsReportedWithItsLine) {
    testing::internal::CaptureStderr();
    RuntimeSettings settings = load("[Display]\nRenderer = -4294967295\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.renderer, 0);
    EXPECT_EQ(err, "[Config] Line 2 of " + dir.path("config.ini") +
                       ": Renderer = -4294967295 is out of range; ignored\n");
}

// memcmp compares every byte, so all fields, not only the ones listed below, must equal a freshly
// made default struct even though volume was set to 7 first.
TEST_F(SettingsFiles, AMissingFileOrPathGivesTheDefaults) {
    runtime_settings.volume = 7;
    config_load(dir.path("absent.ini").c_str());
    RuntimeSettings defaults;
    default_settings(&defaults);
    EXPECT_EQ(std::memcmp(&runtime_settings, &defaults, sizeof defaults), 0);
    EXPECT_EQ(defaults.window_scale, 3);
    EXPECT_EQ(defaults.integer_scale, 1);
    EXPECT_EQ(defaults.volume, 100);
    EXPECT_EQ(defaults.player1_source, 1);
    EXPECT_EQ(defaults.player2_source, 2);
    EXPECT_EQ(defaults.player1_deadzone, 30);
    runtime_settings.volume = 7;
    // An empty path also falls back to the defaults instead of keeping the earlier value.
    config_load("");
    EXPECT_EQ(runtime_settings.volume, 100);
}

// Lengths in the cases: "# " plus 253 x is 255 characters before "Volume = 42", and "Volume = 42"
// (11) plus 244 blanks is exactly 255. A trailing carriage return is not counted against the
// limit, but one more character after the blanks is.
TEST_F(SettingsFiles, ALineLongerThan255CharactersIsSkippedWhole) {
    struct Case {
        const char* name;
        std::string line;
        int32_t volume;
        bool warned;
    } cases[] = {
        // The tail of a long comment is never read as a setting of its own.
        {"comment hiding a key", "# " + std::string(253, 'x') + "Volume = 42", 100, true},
        {"key with a long value", "Volume = 42" + std::string(250, ' ') + "x", 100, true},
        {"255 characters are a line", "Volume = 42" + std::string(244, ' '), 42, false},
        {"255 characters and a carriage return", "Volume = 42" + std::string(244, ' ') + "\r", 42, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load("Fullscreen = 1\n" + c.line + "\nWindowScale = 5\n").volume, c.volume);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warned ? "[Config] Line 2 of " + dir.path("config.ini") +
                                      " is longer than 255 characters; skipped\n"
                                : "");
        // The lines around it are read as usual.
        EXPECT_EQ(runtime_settings.fullscreen, 1);
        EXPECT_EQ(runtime_settings.window_scale, 5);
    }
}

// Something that is no settings file stands in place of config.ini or rom.cfg: the defaults
// (or no stored ROM) follow at once; a FIFO is never waited on.
TEST_F(SettingsFiles, FilesThatAreNotRegularFilesAreNeverWaitedOn) {
    // A FIFO with no writer would block a plain open for reading; the load must return promptly,
    // report why, and fall back to the default volume of 100.
    std::string config = dir.path("config.ini");
    make_fifo(config);
    testing::internal::CaptureStderr();
    runtime_settings.volume = 7;
    EXPECT_TRUE(returns_promptly([&] { config_load(config.c_str()); }, config));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Config] " + config + " is not a regular file; the default settings are used\n");
    EXPECT_EQ(runtime_settings.volume, 100);

    std::string rom_cfg = dir.path("rom.cfg");
    make_fifo(rom_cfg);
    // Filled with "stale" so the check shows that rom_cfg_load clears the buffer instead of
    // leaving it untouched.
    char stored[ROM_PATH_SIZE] = "stale";
    EXPECT_TRUE(returns_promptly([&] { rom_cfg_load(stored); }, rom_cfg));
    EXPECT_STREQ(stored, "");

    // A device and a huge file are refused without reading them.
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"a device", "/dev/null", "not a regular file"},
        {"a directory", dir.root().string(), "not a regular file"},
        {"a huge file", dir.path("huge.ini"), "too large (2147483648 bytes)"},
    };
    // 1 << 31 is 2147483648 bytes, the size named in the message; a sparse file reaches that size
    // without writing the data.
    make_sparse_file(dir.path("huge.ini"), off_t(1) << 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_settings.volume = 7;
        testing::internal::CaptureStderr();
        config_load(c.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Config] " + c.path + " is " + c.reason + "; the default settings are used\n");
        EXPECT_EQ(runtime_settings.volume, 100);
    }
}

TEST_F(SettingsFiles, SaveWritesExactlyTheseLinesAndReadsBackTheSame) {
    // The values listed here appear in the same order as the lines below; volume, window scale,
    // integer scale and the input settings all differ from their defaults, so the read-back
    // compare cannot pass on defaults alone.
    runtime_settings = RuntimeSettings{5, 1, 0, 1, 1, 1, 55, 2, 0, 12, 99, 1};
    RuntimeSettings written = runtime_settings;
    config_save(config_path());
    EXPECT_EQ(read_text(dir.path("config.ini")),
              "# Corvatine settings \xE2\x80\x94 edited by the launcher's Settings view.\n"
              "[Display]\n"
              "WindowScale = 5\nFullscreen = 1\nIntegerScale = 0\nLinearFilter = 1\nRenderer = 1\n"
              "Widescreen = 1\n"
              "[Audio]\n"
              "Volume = 55\n"
              "[Input]\n"
              "Player1Source = 2\nPlayer2Source = 0\nPlayer1Deadzone = 12\nPlayer2Deadzone = 99\n"
              "[Launcher]\n"
              "SkipLauncher = 1\n");
    // Returning to the defaults first means the equality below can only come from what the file
    // supplied.
    default_settings(&runtime_settings);
    config_load(config_path());
    EXPECT_EQ(std::memcmp(&runtime_settings, &written, sizeof written), 0);
    // The save leaves no temporary file beside config.ini.
    EXPECT_FALSE(std::filesystem::exists(dir.path("config.ini.tmp")));
}

TEST_F(SettingsFiles, AFailedSaveIsReportedAndKeepsTheOldFile) {
    // The old file holds a volume different from the one being saved, so a partly written file
    // would be noticed.
    write_text(dir.path("config.ini"), "Volume = 20\n");
    runtime_settings.volume = 80;
    testing::internal::CaptureStderr();
    {
        // The settings text is longer than 100 bytes, so the write fails with "File too large"
        // while the limit is in scope; the limit ends at the closing brace.
        FileSizeLimit limit(100);  // the write is cut short, as on a full disk
        config_save(config_path());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Config] Cannot write " + dir.path("config.ini") + " (File too large)\n");
    // After the failed save the old contents are still there, byte for byte.
    EXPECT_EQ(read_text(dir.path("config.ini")), "Volume = 20\n");

    // rom.cfg likewise says why.
    std::strcpy(rom_path, "/roms/game.nes");
    // Creating a directory inside rom.cfg makes rom.cfg a directory that is not empty, so writing
    // to that path fails with "Is a directory".
    std::filesystem::create_directories(dir.path("rom.cfg/inside"));
    testing::internal::CaptureStderr();
    rom_cfg_save();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Config] Cannot write " + dir.path("rom.cfg") + " (Is a directory)\n");
}

TEST_F(SettingsFiles, WithoutAProgramDirectoryNothingIsReadOrWritten) {
    // config.ini and rom.cfg are written here by relative name, so they sit in the current
    // directory and not under a program directory.
    TempDir cwd(true);
    write_text("config.ini", "Volume = 5\n");
    write_text("rom.cfg", "/somewhere/rom.nes\n");
    // With the program directory empty, config_path() is empty, and nothing falls back to the
    // files in the current directory: loads give defaults or no path, saves report failure, and
    // both files stay unchanged.
    exe_dir_path[0] = '\0';
    EXPECT_STREQ(config_path(), "");
    config_load(config_path());
    EXPECT_EQ(runtime_settings.volume, 100);
    char stored[ROM_PATH_SIZE] = "x";
    rom_cfg_load(stored);
    EXPECT_STREQ(stored, "");
    std::strcpy(rom_path, "/other.nes");
    rom_cfg_save();
    testing::internal::CaptureStderr();
    config_save(config_path());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Config] Cannot write config.ini"), std::string::npos);
    EXPECT_EQ(read_text("config.ini"), "Volume = 5\n");
    EXPECT_EQ(read_text("rom.cfg"), "/somewhere/rom.nes\n");
}

// rom.cfg sits in the program directory next to config.ini.
TEST_F(SettingsFiles, RomCfgHoldsOnePath) {
    char path[ROM_PATH_SIZE];
    rom_cfg_path(path);
    EXPECT_EQ(std::string(path), dir.path("rom.cfg"));

    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"carriage return and line feed", "/roms/game.nes\r\n", "/roms/game.nes"},
        {"only the first line", "/roms/a.nes\n/roms/b.nes\n", "/roms/a.nes"},
        {"no line end", "/roms/c.nes", "/roms/c.nes"},
        {"trailing blanks", "/roms/d.nes \t \r\n", "/roms/d.nes"},
        {"blanks inside are kept", "/roms/my game.nes\n", "/roms/my game.nes"},
        {"empty", "", ""},
        {"511 characters fit", std::string(511, 'p') + "\n", std::string(511, 'p')},
        {"512 characters are refused", std::string(512, 'p') + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.path("rom.cfg"), c.content);
        char stored[ROM_PATH_SIZE] = "stale";
        testing::internal::CaptureStderr();
        rom_cfg_load(stored);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(stored), c.expected);
        // A message appears only for content longer than 512 bytes: the 512-character case is 513
        // bytes with its line feed, while 511 characters plus a line feed are exactly 512.
        EXPECT_EQ(err.empty(), c.content.size() <= 512) << err;
    }

    // A missing rom.cfg also gives an empty path.
    std::filesystem::remove(dir.path("rom.cfg"));
    char stored[ROM_PATH_SIZE] = "stale";
    rom_cfg_load(stored);
    EXPECT_STREQ(stored, "");

    // Only as much of the first line is read as a path can take: a file of a line without end
    // (at the size of a settings file, or a sparse one of 4 GiB, past it) gives no path at
    // once, and the ROM search that reads it again costs no more.
    struct Large {
        const char* name;
        off_t size;
        bool said;
    } large[] = {{"a line of 1 MiB", off_t(SETTINGS_FILE_MAX_BYTES), true}, {"a file of 4 GiB", off_t(4) << 30, false}};
    for (const Large& c : large) {
        SCOPED_TRACE(c.name);
        make_sparse_file(dir.path("rom.cfg"), c.size);
        uint64_t read_before = bytes_read_by_this_process();
        testing::internal::CaptureStderr();
        std::strcpy(stored, "stale");
        rom_cfg_load(stored);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(stored, "");
        EXPECT_LE(bytes_read_by_this_process() - read_before, uint64_t(64 * 1024));
        EXPECT_EQ(err.empty(), !c.said) << err;
    }

    // The save writes the path followed by a line feed, and loading it gives the path back without
    // the line end.
    std::strcpy(rom_path, "/roms/chosen.nes");
    rom_cfg_save();
    EXPECT_EQ(read_text(dir.path("rom.cfg")), "/roms/chosen.nes\n");
    rom_cfg_load(stored);
    EXPECT_STREQ(stored, "/roms/chosen.nes");
}

}  // namespace
