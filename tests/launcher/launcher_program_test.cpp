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

    // Starts the program for a smoke run of frames under an X server of its own (number server)
    // from the directory from (relative to the test's), finds the launcher's window by its
    // title and presses Return on the play button it focuses, again each second while the
    // window is there (it shows before the launcher reads its keys). The program's output
    // lands in out.txt and err.txt of the test's directory; with a chooser's script, a
    // stand-in zenity that runs it comes first on the PATH.
    int PlayThroughTheLauncher(int server, int frames, const std::string& from = ".", const std::string& chooser = "") {
        std::filesystem::create_directories(dir.path(from));
        if (!chooser.empty()) {
            std::filesystem::create_directories(dir.path("bin"));
            write_text(dir.path("bin/zenity"), "#!/bin/sh\n" + chooser + "\n");
            std::filesystem::permissions(dir.path("bin/zenity"), std::filesystem::perms::owner_all);
        }
        std::string root = dir.root();
        return Run((chooser.empty() ? "" : "export PATH=\"$PWD/bin:$PATH\"; ") + std::string("cd '") + from + "' && " + XVFB_RUN + " -a -n " +
                   std::to_string(server) + " -f '" + root + "/Xauthority' -s '-screen 0 1024x768x24 -nolisten tcp' sh -c '" + root +
                   "/corvatine_testcart --smoke " + std::to_string(frames) + " > " + root + "/out.txt 2> " + root +
                   "/err.txt & pid=$!; timeout 60 xdotool search --sync --name \"NES Launcher\" > " + root +
                   "/xdotool.txt 2>&1; for i in $(seq 60); do timeout 5 xdotool search --name \"NES Launcher\" windowfocus --sync key "
                   "Return >> " + root + "/xdotool.txt 2>&1 || break; sleep 1; done; wait $pid'\n");
    }
    std::string Output() const { return read_text(dir.path("out.txt")); }
    std::string Errors() const { return read_text(dir.path("err.txt")); }
    std::string Everything() const { return Output() + Errors() + read_text(dir.path("xdotool.txt")); }
};

TEST_F(LauncherProgram, ReturnOnTheLauncherPlaysTheRomOfRomCfgFromAnyDirectory) {
    // From the program's directory, and from another one without the launcher's files: those
    // beside the program are found.
    struct Case {
        const char* from;
        int server;
    } cases[] = {{".", 160}, {"elsewhere", 180}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::filesystem::remove(dir.path("config.ini"));
        ASSERT_EQ(PlayThroughTheLauncher(c.server, 3, c.from), 0) << Everything();
        EXPECT_NE(Output().find("\"frames_run\": 3,"), std::string::npos) << Output();
        // Played from the launcher's window: no ROM search (which follows a launcher that did
        // not appear), and config.ini written with the launcher's settings.
        EXPECT_EQ(Output().find("[Launcher] ROM: "), std::string::npos) << Output();
        EXPECT_EQ(Errors().find("launcher: "), std::string::npos) << Errors();
        EXPECT_TRUE(std::filesystem::exists(dir.path("config.ini")));
        EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
    }
}

TEST_F(LauncherProgram, PlayWithoutAUsableRomGoesOnToTheFileChooser) {
    // A new player has no rom.cfg; an older one's may name a ROM that is gone. Either way play
    // ends the launcher with no ROM, and start-up asks the file chooser (a stand-in here),
    // whose pick runs and is remembered.
    struct Case {
        const char* name;
        std::string rom_cfg;  // "" for none
        int server;
    } cases[] = {{"no rom.cfg", "", 170}, {"rom.cfg naming a ROM that is gone", dir.path("gone.nes") + "\n", 190}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path("rom.cfg"));
        if (!c.rom_cfg.empty()) write_text(dir.path("rom.cfg"), c.rom_cfg);
        ASSERT_EQ(PlayThroughTheLauncher(c.server, 2, ".", std::string("echo '") + CART_IMAGE + "'"), 0) << Everything();
        EXPECT_NE(Output().find(std::string("[Launcher] ROM: ") + CART_IMAGE), std::string::npos) << Output();
        EXPECT_NE(Output().find("\"frames_run\": 2,"), std::string::npos) << Output();
        EXPECT_EQ(read_text(dir.path("rom.cfg")), std::string(CART_IMAGE) + "\n");
    }
}

TEST_F(LauncherProgram, CancellingTheFileChooserAfterPlaySaysSoAndEnds) {
    // Without rom.cfg play goes on to the chooser, which is installed and closed without a choice.
    std::filesystem::remove(dir.path("rom.cfg"));
    EXPECT_EQ(PlayThroughTheLauncher(200, 2, ".", "exit 1"), 1) << Everything();
    EXPECT_NE(Errors().find("[Launcher] The choice of a ROM was cancelled in the file chooser.\n"
                            "[Launcher] No ROM selected \xE2\x80\x94 exiting.\n"),
              std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("no graphical file chooser found"), std::string::npos) << Errors();
    EXPECT_FALSE(std::filesystem::exists(dir.path("rom.cfg")));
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
