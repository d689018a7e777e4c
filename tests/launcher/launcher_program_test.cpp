// The program on the test cartridge started without a ROM path under Xvfb: the launcher opens
// in a real window, Return on its focused play button starts the ROM named in rom.cfg, and the
// settings are written; with SkipLauncher set it never opens.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

class LauncherProgram : public ::testing::Test {
protected:
    TempDir dir;
    std::string program = dir.path("corvatine_testcart");

    void SetUp() override {
        // The program through a link in the test's directory: config.ini and rom.cfg beside it,
        // the launcher's files under "launcher" in the working directory.
        std::filesystem::create_symlink(PROGRAM, program);
        std::filesystem::create_directory_symlink(LAUNCHER_ASSETS, dir.path("launcher"));
        write_text(dir.path("rom.cfg"), std::string(CART_IMAGE) + "\n");
    }

    // Runs the shell script in the test's directory with a time limit; returns its exit status.
    int Run(const std::string& script) {
        write_text(dir.path("run.sh"), script);
        pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(126);
            setenv("APPIMAGE", program.c_str(), 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("CORVATINE_NO_LAUNCHER");
            unsetenv("SDL_VIDEODRIVER");
            alarm(120);  // a run that hangs fails instead of holding up the tests
            execl("/bin/sh", "sh", "run.sh", nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(LauncherProgram, ReturnOnTheLauncherPlaysTheRomOfRomCfg) {
    // The launcher's window is found by its title; Return goes to the play button it focuses.
    int status = Run(std::string(XVFB_RUN) + " -a -n 160 -s '-screen 0 1024x768x24 -nolisten tcp' sh -c '"
                     "./corvatine_testcart --smoke 3 > out.txt 2> err.txt & pid=$!; "
                     "timeout 60 xdotool search --sync --name \"NES Launcher\" windowfocus --sync key Return > xdotool.txt 2>&1; "
                     "wait $pid'\n");
    std::string out = read_text(dir.path("out.txt")), err = read_text(dir.path("err.txt"));
    ASSERT_EQ(status, 0) << out << err << read_text(dir.path("xdotool.txt"));
    EXPECT_NE(out.find("\"frames_run\": 3,"), std::string::npos) << out;
    // Played from the launcher: no ROM search, and config.ini written with the launcher's settings.
    EXPECT_EQ(out.find("[Launcher] ROM: "), std::string::npos) << out;
    EXPECT_EQ(err.find("launcher: "), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(dir.path("config.ini")));
    EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
}

TEST_F(LauncherProgram, StartedFromAnotherDirectoryTheLauncherFindsItsFilesBesideTheProgram) {
    std::filesystem::create_directory(dir.path("elsewhere"));
    int status = Run("cd elsewhere && " + std::string(XVFB_RUN) + " -a -n 180 -s '-screen 0 1024x768x24 -nolisten tcp' sh -c '"
                     "../corvatine_testcart --smoke 3 > ../out.txt 2> ../err.txt & pid=$!; "
                     "timeout 30 xdotool search --sync --name \"NES Launcher\" windowfocus --sync key Return > ../xdotool.txt 2>&1; "
                     "wait $pid'\n");
    std::string out = read_text(dir.path("out.txt")), err = read_text(dir.path("err.txt"));
    ASSERT_EQ(status, 0) << out << err << read_text(dir.path("xdotool.txt"));
    EXPECT_NE(out.find("\"frames_run\": 3,"), std::string::npos) << out;
    // Played from the launcher's window, not found by the search that follows a missing launcher.
    EXPECT_EQ(out.find("[Launcher] ROM: "), std::string::npos) << out;
    EXPECT_EQ(err.find("launcher: "), std::string::npos) << err;
}

TEST_F(LauncherProgram, AFirstRunWithoutRomCfgPlaysIntoTheFileChooser) {
    // A new player has no rom.cfg: play ends the launcher with no ROM, and start-up asks the
    // file chooser (a stand-in here), whose pick runs and is remembered.
    std::filesystem::remove(dir.path("rom.cfg"));
    std::filesystem::create_directory(dir.path("bin"));
    write_text(dir.path("bin/zenity"), std::string("#!/bin/sh\necho '") + CART_IMAGE + "'\n");
    std::filesystem::permissions(dir.path("bin/zenity"), std::filesystem::perms::owner_all);
    int status = Run("PATH=\"$PWD/bin:$PATH\" " + std::string(XVFB_RUN) +
                     " -a -n 170 -s '-screen 0 1024x768x24 -nolisten tcp' sh -c '"
                     "./corvatine_testcart --smoke 2 > out.txt 2> err.txt & pid=$!; "
                     "timeout 60 xdotool search --sync --name \"NES Launcher\" windowfocus --sync key Return > xdotool.txt 2>&1; "
                     "wait $pid'\n");
    std::string out = read_text(dir.path("out.txt"));
    ASSERT_EQ(status, 0) << out << read_text(dir.path("err.txt")) << read_text(dir.path("xdotool.txt"));
    EXPECT_NE(out.find(std::string("[Launcher] ROM: ") + CART_IMAGE), std::string::npos) << out;
    EXPECT_NE(out.find("\"frames_run\": 2,"), std::string::npos) << out;
    EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
}

TEST_F(LauncherProgram, RomCfgNamingARomThatIsGonePlaysIntoTheFileChooser) {
    // Play with a ROM that cannot be opened goes on to the file chooser (a stand-in), whose
    // pick runs and replaces the stale entry of rom.cfg.
    write_text(dir.path("rom.cfg"), dir.path("gone.nes") + "\n");
    std::filesystem::create_directory(dir.path("bin"));
    write_text(dir.path("bin/zenity"), std::string("#!/bin/sh\necho '") + CART_IMAGE + "'\n");
    std::filesystem::permissions(dir.path("bin/zenity"), std::filesystem::perms::owner_all);
    int status = Run("PATH=\"$PWD/bin:$PATH\" " + std::string(XVFB_RUN) +
                     " -a -n 190 -s '-screen 0 1024x768x24 -nolisten tcp' sh -c '"
                     "./corvatine_testcart --smoke 2 > out.txt 2> err.txt & pid=$!; "
                     "timeout 60 xdotool search --sync --name \"NES Launcher\" windowfocus --sync key Return > xdotool.txt 2>&1; "
                     "wait $pid'\n");
    std::string out = read_text(dir.path("out.txt"));
    ASSERT_EQ(status, 0) << out << read_text(dir.path("err.txt")) << read_text(dir.path("xdotool.txt"));
    EXPECT_NE(out.find(std::string("[Launcher] ROM: ") + CART_IMAGE), std::string::npos) << out;
    EXPECT_NE(out.find("\"frames_run\": 2,"), std::string::npos) << out;
    EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
}

TEST_F(LauncherProgram, WithSkipLauncherSetTheProgramGoesStraightToItsRom) {
    write_text(dir.path("config.ini"), "[Launcher]\nSkipLauncher = 1\n");
    int status = Run("./corvatine_testcart --smoke 2 > out.txt 2> err.txt\n");
    std::string out = read_text(dir.path("out.txt"));
    ASSERT_EQ(status, 0) << out << read_text(dir.path("err.txt"));
    EXPECT_NE(out.find(std::string("[Launcher] ROM: ") + CART_IMAGE), std::string::npos) << out;
    EXPECT_EQ(read_text(dir.path("err.txt")).find("launcher: "), std::string::npos);
}

}  // namespace
