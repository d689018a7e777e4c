// Start-up: the executable's directory, the ROM check, the launcher decision and its result,
// the ROM search through rom.cfg and the file choosers (fake choosers first on PATH), and the
// runner's argument vector.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"
#include "stand_ins.h"
#include "startup.h"
#include "temp_dir.h"

namespace {

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
public:
    // Copies the old value into old_ before any setenv, because a later setenv may overwrite the
    // text getenv pointed to. A null value unsets the variable for the scope instead of setting it
    // to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Puts back exactly what was there before: a variable that was absent ends absent again, not
    // empty.
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    // name_ is kept for the destructor; old_ is meaningful only when had_ is true.
    std::string name_, old_;
    bool had_ = false;
};

// A file of a 16-byte header and the nine bytes "123456789", whose CRC-32 is $CBF43926.
constexpr uint32_t CHECK_CRC = 0xCBF43926;
// Bytes 0 to 3 are the iNES magic, bytes 4 to 15 are all header_fill, and the nine body bytes
// follow, 25 in all. For example, header_fill 0xAB changes only bytes 4 to 15, so the body and its
// digest stay the same.
void write_check_rom(const std::string& path, uint8_t header_fill = 0) {
    std::vector<uint8_t> bytes = {'N', 'E', 'S', 0x1A};
    bytes.resize(16, header_fill);
    for (char c : std::string("123456789")) bytes.push_back(uint8_t(c));
    write_bytes(path, bytes);
}

// size is the byte count handed to exe_dir, terminator included. "/opt/corvatine/" is 15
// characters and needs 16 bytes, so 16 succeeds and 15 is refused. A refusal empties out and
// writes a message to stderr.
TEST(ExeDir, TheDirectoryOfTheProgramOrOfAppImage) {
    struct Case {
        const char* appimage;
        size_t size;
        const char* expected;
        int32_t result;
    } cases[] = {
        {"/opt/corvatine/Corvatine.AppImage", 260, "/opt/corvatine/", 1},
        {"C:\\games\\corvatine.exe", 260, "C:\\games\\", 1},
        {"/a\\b/c", 260, "/a\\b/", 1},     // the later separator ends the directory
        {"corvatine", 260, "./", 1},       // no separator at all
        {"/opt/corvatine/x", 16, "/opt/corvatine/", 1},  // 15 characters fit 16 bytes
        {"/opt/corvatine/x", 15, "", 0},   // one too many: refused, never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appimage);
        ScopedEnv env("APPIMAGE", c.appimage);
        // Pre-filled so that the expected "" proves exe_dir clears out on refusal rather than
        // leaving it untouched.
        char out[260] = "stale";
        testing::internal::CaptureStderr();
        EXPECT_EQ(exe_dir(out, c.size), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(out, c.expected);
        // stderr is quiet exactly when the call succeeds, and a refusal always says something.
        EXPECT_EQ(err.empty(), c.result == 1) << err;
    }
}

// With APPIMAGE unset the directory comes from the running binary. /proc/self/exe is read here the
// same way to get the expected value, which ties this test to Linux.
TEST(ExeDir, WithoutAppImageTheRunningExecutable) {
    ScopedEnv env("APPIMAGE", nullptr);
    char out[260];
    ASSERT_EQ(exe_dir(out, sizeof out), 1);
    char self[1024];
    // readlink does not terminate its output, so one byte is held back for the terminator written
    // below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    EXPECT_EQ(std::string(out), std::filesystem::path(self).parent_path().string() + "/");
}

// What a user types to start the program again: the command as it was started, which works from
// where it was started (a program's file name alone is not on the PATH), or the AppImage.
TEST(ExeDir, TheProgramIsNamedAsItWasStarted) {
    // An empty appimage counts as absent, and an empty or null started_as falls back to the bare
    // name. Text with characters the shell treats specially is wrapped in single quotes, with each
    // embedded quote written as '\''.
    struct Case {
        const char* started_as;
        const char* appimage;
        std::string expected;
    } cases[] = {
        {"build/corvatine_testcart", nullptr, "build/corvatine_testcart"},
        {"corvatine", nullptr, "corvatine"},  // through the PATH
        {"/opt/corvatine/corvatine", "", "/opt/corvatine/corvatine"},
        {"/tmp/.mount_Corvat/usr/bin/corvatine", "/home/me/Corvatine.AppImage", "/home/me/Corvatine.AppImage"},
        {"", nullptr, "corvatine"},
        {nullptr, nullptr, "corvatine"},
        {"my games/it's here/corvatine", nullptr, "'my games/it'\\''s here/corvatine'"},
        {"./run;rm x", nullptr, "'./run;rm x'"},
    };
    // The trace shows "(null)" because a null started_as cannot be streamed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started_as ? c.started_as : "(null)");
        EXPECT_EQ(program_command(c.started_as, c.appimage), c.expected);
    }
}

// The directory kept is "/", the 300 letters and the final "/", which is 302 characters. With 260
// bytes at most 259 characters fit beside the terminator, so the call is refused and reports both
// numbers.
TEST(ExeDir, ADirectoryTooLongIsReportedNotCut) {
    std::string deep = "/" + std::string(300, 'd') + "/corvatine";
    ScopedEnv env("APPIMAGE", deep.c_str());
    char out[260] = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(exe_dir(out, sizeof out), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(out, "");
    EXPECT_NE(err.find("[Startup] The program's directory is 302 characters long, more than 259"),
              std::string::npos)
        << err;
}

// rom_path and the other runtime globals are shared by every test, so they are reset on both sides
// to keep one test's ROM from leaking into the next.
class RomCheck : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }

    // rom_crc_matches takes no path, so the helper writes the global rom_path first. stderr is
    // captured around the call alone so that each case sees only its own messages.
    int32_t check(const std::string& path, uint32_t expected, std::string* err) {
        std::snprintf(rom_path, sizeof rom_path, "%s", path.c_str());
        testing::internal::CaptureStderr();
        int32_t result = rom_crc_matches(expected);
        *err = testing::internal::GetCapturedStderr();
        return result;
    }
};

// Both files get the same digest because only the bytes after the 16-byte header are digested. err
// holds only the last check's output.
TEST_F(RomCheck, TheDigestLeavesTheHeaderOut) {
    write_check_rom(dir.path("a.nes"), 0x00);
    write_check_rom(dir.path("b.nes"), 0xAB);  // another header, the same body
    std::string err;
    EXPECT_EQ(check(dir.path("a.nes"), CHECK_CRC, &err), 1);
    EXPECT_EQ(check(dir.path("b.nes"), CHECK_CRC, &err), 1);
    EXPECT_EQ(err, "");
    // An expected digest of 0 means there is nothing to compare: the result is 1 even for a file
    // that does not exist, and nothing is opened.
    EXPECT_EQ(check(dir.path("missing.nes"), 0, &err), 1);  // no digest: nothing is compared
}

// Every case returns 0, and the message text must match exactly. The 16-byte file has a header but
// no body, and it is refused without any message.
TEST_F(RomCheck, RefusalsAndTheirMessages) {
    write_check_rom(dir.path("rom.nes"));
    write_bytes(dir.path("short.nes"), std::vector<uint8_t>(16, 1));
    std::filesystem::create_directory(dir.path("folder.nes"));
    {
        // A sparse file just over 16 MiB: refused without being read.
        FILE* big = std::fopen(dir.path("big.nes").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        // ftruncate makes a sparse file one byte past the limit. The expected "16777217 bytes"
        // shows the size is checked before anything is read.
        ASSERT_EQ(ftruncate(fileno(big), ROM_FILE_MAX_BYTES + 1), 0);
        std::fclose(big);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"mismatch", dir.path("rom.nes"),
         "[Launcher] ROM CRC32 mismatch!\n\nExpected: 12345678\nGot:      CBF43926\n\nPlease select "
         "the correct ROM file.\n"},
        {"missing", dir.path("missing.nes"), "[Launcher] Cannot open '" + dir.path("missing.nes") + "'\n"},
        {"16 bytes or less, silently", dir.path("short.nes"), ""},
        {"a directory", dir.path("folder.nes"),
         "[Launcher] '" + dir.path("folder.nes") + "' is not a regular file\n"},
        {"a device", "/dev/zero", "[Launcher] '/dev/zero' is not a regular file\n"},
        {"too large", dir.path("big.nes"),
         "[Launcher] '" + dir.path("big.nes") + "' is 16777217 bytes, too large for an iNES ROM\n"},
    };
    // A fixed expected digest is used, so only the rom.nes case reaches the comparison, and its
    // message shows the actual digest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(check(c.path, 0x12345678, &err), 0);
        EXPECT_EQ(err, c.message);
    }
}

// The table gives the rule. A first argument that is not an option always runs the ROM directly.
// Otherwise the launcher opens unless the skip setting or the environment asks to skip it, in
// which case the ROM search runs. "--launcher" overrides the setting but not the environment, and
// other options such as "--smoke" override neither.
TEST(LauncherDecision, FirstArgumentSettingAndEnvironment) {
    struct Case {
        std::vector<const char*> args;
        int32_t skip_launcher, no_launcher_env;
        LaunchChoice expected;
    } cases[] = {
        {{"prog", "rom.nes"}, 0, 0, LAUNCH_DIRECT},
        {{"prog", "rom.nes", "--script", "s.txt"}, 0, 1, LAUNCH_DIRECT},
        {{"prog"}, 0, 0, LAUNCH_LAUNCHER},
        {{"prog"}, 1, 0, LAUNCH_SEARCH},
        {{"prog"}, 0, 1, LAUNCH_SEARCH},
        {{"prog", "--launcher"}, 1, 0, LAUNCH_LAUNCHER},
        {{"prog", "--launcher"}, 1, 1, LAUNCH_SEARCH},
        {{"prog", "--smoke", "10"}, 0, 0, LAUNCH_LAUNCHER},
        {{"prog", "--smoke", "10"}, 1, 0, LAUNCH_SEARCH},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        std::string text;
        for (const char* a : c.args) {
            // The const_cast only matches the char** parameter; the words are string literals.
            argv.push_back(const_cast<char*>(a));
            text += std::string(a) + " ";
        }
        SCOPED_TRACE(text + "skip=" + std::to_string(c.skip_launcher) + " env=" + std::to_string(c.no_launcher_env));
        EXPECT_EQ(launcher_decision(int(argv.size()), argv.data(), c.skip_launcher, c.no_launcher_env), c.expected);
    }
}

// With true, argv[1] was the ROM and is replaced by rom_path. With false, rom_path is inserted
// after argv[0] and argv[1] onward follow it. The return value counts the entries, and a null
// always ends out.
TEST(RunnerArguments, RomPathFirstThenTheRemainingArguments) {
    std::strcpy(rom_path, "/roms/game.nes");
    std::vector<std::string> words = {"prog", "given.nes", "--script", "s.txt"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // One slot more than the maximum holds the terminating null. The full case below uses 63
    // entries and puts the null at out[63].
    char* out[RUNNER_ARGS_MAX + 1];

    ASSERT_EQ(build_runner_args(4, argv.data(), true, out), 4);
    EXPECT_STREQ(out[0], "prog");
    EXPECT_STREQ(out[1], "/roms/game.nes");
    EXPECT_STREQ(out[2], "--script");
    EXPECT_STREQ(out[3], "s.txt");
    EXPECT_EQ(out[4], nullptr);

    // The ROM came from elsewhere: every option from argv[1] on reaches the runner.
    std::vector<std::string> options = {"prog", "--launcher", "--smoke", "5"};
    argv.clear();
    for (std::string& w : options) argv.push_back(w.data());
    ASSERT_EQ(build_runner_args(4, argv.data(), false, out), 5);
    EXPECT_STREQ(out[1], "/roms/game.nes");
    EXPECT_STREQ(out[2], "--launcher");
    EXPECT_STREQ(out[4], "5");
    EXPECT_EQ(out[5], nullptr);

    // With argc 1 there are no options: the program name and rom_path make 2.
    ASSERT_EQ(build_runner_args(1, argv.data(), false, out), 2);
    EXPECT_EQ(out[2], nullptr);

    // 61 options after a ROM path fill the 63 entries; one more is refused rather than dropped.
    std::vector<std::string> many = {"prog", "rom.nes"};
    // prog, rom.nes and 61 options are 63 words. With true the ROM word becomes rom_path, so the
    // count stays 63.
    for (int i = 0; i < 61; ++i) many.push_back("a" + std::to_string(i));
    argv.clear();
    for (std::string& w : many) argv.push_back(w.data());
    ASSERT_EQ(build_runner_args(int(argv.size()), argv.data(), true, out), 63);
    EXPECT_STREQ(out[62], "a60");
    EXPECT_EQ(out[63], nullptr);
    // That makes 62 options. The whole call is refused with 0, and out[0] is null, so no shortened
    // vector can be run.
    many.push_back("--smoke");
    argv.clear();
    for (std::string& w : many) argv.push_back(w.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(build_runner_args(int(argv.size()), argv.data(), true, out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Launcher] 62 options are more than the 61 the program takes\n");
    EXPECT_EQ(out[0], nullptr);
}

// exe_dir_path points at the temporary root, so rom.cfg, config.ini and the launcher directory are
// all looked for there. good matches CHECK_CRC; bad has the iNES magic but another body, so its
// digest differs.
class RomChoice : public ::testing::Test {
protected:
    TempDir dir;
    std::string good, bad;
    uint32_t expected = CHECK_CRC;

    void SetUp() override {
        reset_runtime_for_test();
        std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
        std::filesystem::create_directory(dir.path("bin"));
        good = dir.path("good.nes");
        bad = dir.path("bad.nes");
        write_check_rom(good);
        std::vector<uint8_t> other_rom = {'N', 'E', 'S', 0x1A};
        // Magic plus 36 bytes of 7: a full header and a 24-byte body unlike the check ROM's.
        other_rom.resize(40, 7);
        write_bytes(bad, other_rom);
        // Every chooser is present and cancelled unless a test says otherwise.
        for (const char* name : {"zenity", "kdialog", "qarma", "osascript"}) chooser(name, "exit 1");
    }
    void TearDown() override { reset_runtime_for_test(); }

    // A fake chooser program: a shell script with the given body.
    void chooser(const std::string& name, const std::string& body) {
        std::string path = dir.path("bin/" + name);
        write_text(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    // The fake bin directory comes first, so choosers installed on the machine are shadowed.
    // /usr/bin and /bin stay on PATH for the sh, wc and printf the fake scripts call. stdout is
    // captured only to keep it quiet and is then dropped.
    int32_t search(std::string* err) {
        ScopedEnv path("PATH", (dir.path("bin") + ":/usr/bin:/bin").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int32_t result = rom_search(expected);
        *err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return result;
    }
};

// zenity would leave a marker file if it ran. The marker's absence proves a matching rom.cfg ends
// the search before any chooser starts.
TEST_F(RomChoice, RomCfgNamingTheRightRomNeedsNoChooser) {
    write_text(dir.path("rom.cfg"), good + "\n");
    chooser("zenity", "echo chooser-was-run > " + dir.path("ran") + "; exit 1");
    std::string err;
    EXPECT_EQ(search(&err), 1);
    EXPECT_EQ(std::string(rom_path), good);
    EXPECT_FALSE(std::filesystem::exists(dir.path("ran")));
}

// zenity is cancelled (it exits 1 from SetUp), so kdialog is asked next. Its answer ends in
// "\r\n", and rom_path equals good, so both line-end characters are stripped. The accepted pick
// replaces rom.cfg, and the mismatch message comes from checking the old rom.cfg entry.
TEST_F(RomChoice, TheFirstChooserThatYieldsAMatchingRomWins) {
    write_text(dir.path("rom.cfg"), bad + "\n");  // a mismatch in rom.cfg is dropped
    chooser("kdialog", "printf '%s\\r\\n' '" + good + "'");
    std::string err;
    EXPECT_EQ(search(&err), 1);
    EXPECT_EQ(std::string(rom_path), good);
    EXPECT_EQ(read_text(dir.path("rom.cfg")), good + "\n");
    EXPECT_NE(err.find("ROM CRC32 mismatch"), std::string::npos);
}

TEST_F(RomChoice, AMismatchingPickStartsTheChoosersAgain) {
    // zenity picks the wrong file first and is cancelled the second time; qarma then picks the
    // right one.
    std::string runs = dir.path("zenity_runs");
    // zenity counts its own runs in a file. The first run prints bad and the second exits 1. The
    // order is therefore zenity (bad, mismatch), zenity again (cancelled), kdialog (cancelled),
    // then qarma with good.
    chooser("zenity", "echo x >> " + runs + "; if [ $(wc -l < " + runs + ") -gt 1 ]; then exit 1; fi; echo '" +
                          bad + "'");
    chooser("qarma", "echo '" + good + "'");
    std::string err;
    EXPECT_EQ(search(&err), 1);
    EXPECT_EQ(std::string(rom_path), good);
    // The bad pick went back to the first chooser instead of on to the next.
    EXPECT_EQ(read_text(runs), "x\nx\n");
    EXPECT_NE(err.find("Got:      "), std::string::npos);
}

// Each of the first three answers is dropped for its own reason. zenity's path is ignored because
// its status is not 0, kdialog's answer is one slash and 600 zeros, and qarma's is empty once the
// line end is removed. Only osascript's plain answer is taken.
TEST_F(RomChoice, UnusableAnswersGoOnToTheNextChooser) {
    chooser("zenity", "echo '" + good + "'; exit 3");              // a path, but a failed dialog
    chooser("kdialog", "printf '/%0600d\\n' 0");                   // 601 characters: too long
    chooser("qarma", "printf '\\r\\n'");                           // empty once the line end goes
    chooser("osascript", "echo '" + good + "'");
    std::string err;
    EXPECT_EQ(search(&err), 1);
    EXPECT_EQ(std::string(rom_path), good);
}

TEST_F(RomChoice, APickThatIsNotARegularFileIsRefused) {
    std::string picks = dir.path("picks");
    // A marker file lets zenity pick /dev/zero once and cancel afterwards, so the search ends with
    // the refusal still in err.
    chooser("zenity", "if [ -e " + picks + " ]; then exit 1; fi; touch " + picks + "; echo /dev/zero");
    std::string err;
    EXPECT_EQ(search(&err), 0);
    EXPECT_NE(err.find("[Launcher] '/dev/zero' is not a regular file"), std::string::npos) << err;
}

// When no chooser yields a ROM the program ends, saying why: the choice was cancelled in a
// chooser that is installed (it ended with the status 1 and printed nothing), an installed
// chooser could not ask, or there is none to ask.
TEST_F(RomChoice, NoChooserYieldsARom) {
    const std::string cancelled = "[Launcher] The choice of a ROM was cancelled in the file chooser.\n";
    const std::string none =
        "[Launcher] No ROM specified and no graphical file chooser found (install zenity or "
        "kdialog).\nUsage: pass the ROM path as the first argument.\n";
    // The cases show the order of precedence. A chooser that was cancelled, ending with status 1
    // and no output, decides the message even when another chooser failed. Status 1 with some
    // output counts as a failure, not a cancel.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> installed;  // fake choosers and their bodies
        std::string message;
    } cases[] = {
        {"all four cancelled", {{"zenity", "exit 1"}, {"kdialog", "exit 1"}, {"qarma", "exit 1"}, {"osascript", "exit 1"}}, cancelled},
        {"only zenity, cancelled", {{"zenity", "exit 1"}}, cancelled},
        {"none installed", {}, none},
        {"zenity failing, kdialog cancelled", {{"zenity", "exit 255"}, {"kdialog", "exit 1"}}, cancelled},
        {"only zenity, failing", {{"zenity", "exit 255"}},
         "[Launcher] The file chooser zenity ended with status 255 and gave no ROM.\n"},
        {"only kdialog, status 1 but an answer", {{"kdialog", "echo oops; exit 1"}},
         "[Launcher] The file chooser kdialog ended with status 1 and gave no ROM.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every fake is removed first so that each case has exactly the choosers it lists. remove
        // on a file that is already gone just returns false.
        for (const char* name : {"zenity", "kdialog", "qarma", "osascript"}) std::filesystem::remove(dir.path(std::string("bin/") + name));
        for (const auto& [name, body] : c.installed) chooser(name, body);
        std::string err;
        EXPECT_EQ(search(&err), 0);
        EXPECT_EQ(err, c.message + "[Launcher] No ROM selected \xE2\x80\x94 exiting.\n");
        // No pick means rom.cfg is never created.
        EXPECT_FALSE(std::filesystem::exists(dir.path("rom.cfg")));
    }
}

// Only executable regular files count. A directory named zenity and a kdialog without execute
// permission do not. The empty entry left by "::" does not stop the search from reaching the later
// directory.
TEST_F(RomChoice, AChooserIsAvailableWhenItsProgramIsOnThePath) {
    struct Case {
        const char* name;
        std::string path;
        int32_t available;
    } cases[] = {
        {"the four fakes", dir.path("bin"), 1},
        {"none on the path", dir.path("empty") + ":" + dir.path("nowhere"), 0},
        {"not executable, or a directory", dir.path("odd"), 0},
        {"one among other directories", dir.path("empty") + "::" + dir.path("one"), 1},
    };
    std::filesystem::create_directories(dir.path("empty"));
    std::filesystem::create_directories(dir.path("odd/zenity"));
    write_text(dir.path("odd/kdialog"), "#!/bin/sh\n");
    std::filesystem::create_directories(dir.path("one"));
    std::filesystem::copy_file(dir.path("bin/qarma"), dir.path("one/qarma"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv path("PATH", c.path.c_str());
        EXPECT_EQ(rom_chooser_available(), c.available);
    }
}

// A launcher directory in the working directory counts only if it holds launcher.rml, and it is
// then given as the relative "launcher". Otherwise the path beside the program is used, and with
// no known program directory the result is again the relative "launcher".
TEST_F(RomChoice, TheLauncherFindsItsFilesInTheWorkingDirectoryElseBesideTheProgram) {
    char asset_dir[512];
    {
        TempDir elsewhere(true);  // the working directory, without the launcher's files
        launcher_asset_dir(asset_dir, sizeof asset_dir);
        EXPECT_EQ(std::string(asset_dir), dir.path("launcher"));
        // The directory is created relative to the working directory that elsewhere provides.
        std::filesystem::create_directories("launcher");
        write_text("launcher/launcher.rml", "<rml></rml>");
        launcher_asset_dir(asset_dir, sizeof asset_dir);
        EXPECT_STREQ(asset_dir, "launcher");
    }
    // This runs after elsewhere's scope has closed, so the working directory's launcher files take
    // no part here.
    exe_dir_path[0] = '\0';  // the program's directory is unknown
    launcher_asset_dir(asset_dir, sizeof asset_dir);
    EXPECT_STREQ(asset_dir, "launcher");
}

// The mismatch is reported first, then the warning, and the call still returns 1 with rom_path set
// to the mismatching file.
TEST_F(RomChoice, ADirectRunChecksButKeepsAMismatchingRom) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(direct_run_rom(bad.c_str(), expected), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(rom_path), bad);
    EXPECT_NE(err.find("[Launcher] Warning: CRC mismatch for '" + bad + "' \xE2\x80\x94 continuing anyway\n"),
              std::string::npos);
    EXPECT_LT(err.find("ROM CRC32 mismatch"), err.find("Warning"));

    // "/" plus 511 letters is 512 characters, one more than rom_path holds beside its terminator.
    // It is refused, and rom_path keeps the previous value.
    std::string too_long = "/" + std::string(511, 'r');
    testing::internal::CaptureStderr();
    EXPECT_EQ(direct_run_rom(too_long.c_str(), expected), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ROM path is 512 characters long, more than 511"), std::string::npos);
    EXPECT_EQ(std::string(rom_path), bad);  // untouched
}

// The start of a PNG picture: its signature and header chunk, and a little of its data.
const std::vector<uint8_t> png_picture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                          0,    0,   0,   1,   0,    0,    0,    1,    8, 6, 0, 0,  0, 0x1F, 0x15, 0xC4,
                                          0x89, 0,   0,   0,   10,   'I',  'D',  'A',  'T', 0x78, 0x9C, 0x63, 0, 1, 0, 0};

// A file that cannot be read, or that is no iNES file, has no digest to compare: the run stops
// with one line that says what the file is, whether the build carries a digest or not.
TEST_F(RomChoice, ADirectRunOfAFileThatIsNoRomSaysOnlyWhatItIs) {
    std::filesystem::create_directory(dir.path("folder.nes"));
    // The link's target is never created, so the link dangles.
    std::filesystem::create_symlink(dir.path("gone.nes"), dir.path("link.nes"));
    write_bytes(dir.path("picture.nes"), png_picture);
    write_bytes(dir.path("empty.nes"), {});
    // Eight bytes: the magic is right, but the 16-byte header is incomplete.
    write_bytes(dir.path("half a header.nes"), {'N', 'E', 'S', 0x1A, 1, 0, 0, 0});
    write_text(dir.path("locked.nes"), "the game");
    std::filesystem::permissions(dir.path("locked.nes"), std::filesystem::perms::none);
    {
        FILE* big = std::fopen(dir.path("big.nes").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(ftruncate(fileno(big), ROM_FILE_MAX_BYTES + 1), 0);
        std::fclose(big);
    }
    struct Case {
        std::string path, said;
    } cases[] = {
        {dir.path("missing.nes"), "no such ROM file: " + dir.path("missing.nes")},
        {dir.path("folder.nes"), dir.path("folder.nes") + " is a directory, not a ROM file"},
        {dir.path("picture.nes"), dir.path("picture.nes") + " is not an iNES ROM file"},
        {dir.path("empty.nes"), dir.path("empty.nes") + " is not an iNES ROM file"},
        {dir.path("half a header.nes"), dir.path("half a header.nes") + " is not an iNES ROM file"},
        {dir.path("link.nes"), dir.path("link.nes") + " is a link to a missing file (" + dir.path("gone.nes") + ")"},
        {"/dev/zero", "/dev/zero is not a regular file (a device, a pipe or a socket), not a ROM file"},
        {dir.path("big.nes"), dir.path("big.nes") + " is 16777217 bytes, too large for an iNES ROM"},
        {dir.path("locked.nes"), dir.path("locked.nes") + " cannot be read (no permission)"},
        {dir.path("missing/rom.nes"), "no such ROM file: " + dir.path("missing/rom.nes")},
        {good + "/rom.nes", good + "/rom.nes cannot be read (" + std::strerror(ENOTDIR) + ")"},
    };
    // Each case runs with a digest and with none, and the single line must be the same both times.
    for (uint32_t digest : {expected, 0u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + (digest ? ", with a digest" : ", without a digest"));
            // Permissions do not stop root, so this case would read the file.
            if (c.path == dir.path("locked.nes") && geteuid() == 0) continue;  // root reads it all the same
            testing::internal::CaptureStderr();
            EXPECT_EQ(direct_run_rom(c.path.c_str(), digest), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Launcher] " + c.said + "\n");
        }
    }
    // An iNES file with another digest is still played, with the warning.
    testing::internal::CaptureStderr();
    // Adding one gives a digest that cannot match, which forces the mismatch path on a valid iNES
    // file.
    EXPECT_EQ(direct_run_rom(good.c_str(), expected + 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: CRC mismatch"), std::string::npos);
}

// ---- The launcher's result ------------------------------------------------------------------

struct FakeLauncher {
    // result is what the fake returns; chosen, when not null, is copied into rom_out.
    int32_t result;
    const char* chosen;
    // The remaining fields record what launcher_step passed in, for the checks after each call.
    std::string title, current_rom, asset_dir;
    RuntimeGameInfo info;
};
// A global because launcher_step takes a plain function pointer, which cannot capture state.
FakeLauncher fake;

// Records its arguments, always clears rom_out, edits the volume as a player would, and then
// reports the scripted choice and result.
int32_t fake_launcher(const char* title, RuntimeSettings* settings, RuntimeGameInfo* info,
                      const char* asset_dir, const char* current_rom, char* rom_out, size_t rom_out_size) {
    fake.title = title;
    fake.current_rom = current_rom;
    fake.asset_dir = asset_dir;
    fake.info = *info;
    // Cleared even when nothing is chosen, so "play without a ROM" hands back an empty path.
    rom_out[0] = '\0';
    settings->volume = 33;  // the player's edit
    if (fake.chosen) std::snprintf(rom_out, rom_out_size, "%s", fake.chosen);
    return fake.result;
}

// The cases give the rule. Result 1 ends the program and result 2 falls back to the search, and
// neither saves settings. Result 0 saves config.ini with the player's edit, then plays a chosen
// ROM, recording it in rom.cfg unchecked, or otherwise searches.
TEST_F(RomChoice, TheLauncherResultDecidesWhatFollows) {
    // The launcher's files are looked for in the working directory first: the test runs in one
    // of its own, which has none, wherever it was started from.
    TempDir working(true);
    write_text(dir.path("rom.cfg"), "/previous.nes\n");
    struct Case {
        const char* name;
        int32_t result;
        const char* chosen;
        LauncherOutcome outcome;
        bool settings_written;
        std::string rom_cfg;
    } cases[] = {
        {"window closed", 1, nullptr, LAUNCHER_EXIT, false, "/previous.nes\n"},
        {"unavailable", 2, nullptr, LAUNCHER_SEARCH, false, "/previous.nes\n"},
        {"play without a ROM", 0, nullptr, LAUNCHER_SEARCH, true, "/previous.nes\n"},
        // The launcher's choice is used as it is: this file does not even exist.
        {"play with a ROM", 0, "/chosen/unchecked.nes", LAUNCHER_PLAY, true, "/chosen/unchecked.nes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path("config.ini"));
        // rom.cfg is rewritten for every case, so each case sees the same current ROM whatever the
        // previous case stored.
        write_text(dir.path("rom.cfg"), "/previous.nes\n");
        // Settings go back to their defaults, whose volume is 100, so a volume of 33 afterwards
        // can only come from a save after the fake ran.
        default_settings(&runtime_settings);
        rom_path[0] = '\0';
        fake = FakeLauncher{c.result, c.chosen, "", "", "", {}};
        testing::internal::CaptureStderr();
        // The digest passed in reaches the fake unchanged as info.expected_crc, with crc_known
        // set.
        EXPECT_EQ(launcher_step(fake_launcher, 0xCAFEF00D), c.outcome);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "");
        // The title, region and save name are the same in every case, whatever the launcher's
        // result.
        EXPECT_EQ(fake.title, "The Ballad of Orwen - NES Launcher");
        EXPECT_EQ(fake.current_rom, "/previous.nes");
        EXPECT_EQ(fake.asset_dir, dir.path("launcher"));  // beside the program: the working directory has none
        EXPECT_STREQ(fake.info.region, "NTSC-U (USA)");
        EXPECT_EQ(fake.info.expected_crc, 0xCAFEF00Du);
        EXPECT_EQ(fake.info.crc_known, 1);
        EXPECT_STREQ(fake.info.save_name, "The Ballad of Orwen");
        EXPECT_EQ(fake.info.mapper_text, nullptr);
        EXPECT_EQ(runtime_settings.volume, c.settings_written ? 33 : 100);
        EXPECT_EQ(std::filesystem::exists(dir.path("config.ini")), c.settings_written);
        if (c.settings_written) {
            EXPECT_NE(read_text(dir.path("config.ini")).find("Volume = 33\n"), std::string::npos);
        }
        EXPECT_EQ(read_text(dir.path("rom.cfg")), c.rom_cfg);
        // rom_path is set only when the launcher chose a ROM.
        EXPECT_EQ(std::string(rom_path), c.chosen ? c.chosen : "");
    }

    // With the launcher's files in the working directory, those are used.
    std::filesystem::create_directory(working.path("launcher"));
    // launcher.rml is the file whose presence makes the working directory's launcher files win
    // over those beside the program.
    write_text(working.path("launcher/launcher.rml"), "<rml/>\n");
    fake = FakeLauncher{1, nullptr, "", "", "", {}};
    EXPECT_EQ(launcher_step(fake_launcher, 0xCAFEF00D), LAUNCHER_EXIT);
    EXPECT_EQ(fake.asset_dir, "launcher");
}

}  // namespace
