// Where the game's window opens, on the test cartridge's program, in an X server of the size the
// test is run in (without a window manager or with openbox, which frames the window with a title
// bar): WindowScale 3 (768 x 720) where the screen has room for it, else the largest size of the
// picture's shape that fits the screen with its frame, and wholly on it; and fullscreen (F11)
// covers the screen and gives the window its place and size back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "png.h"
#include "temp_dir.h"
#include "x11_window.h"

namespace {

const char* const TITLE = "Corvatine - Corvatine Test Cartridge";
constexpr int SCALED_WIDTH = 768, SCALED_HEIGHT = 720;  // the picture's 256 x 240 at WindowScale 3

class GameWindow : public ::testing::Test {
protected:
    TempDir dir;
    pid_t game = -1;
    const char* manager = std::getenv("GAME_TEST_WINDOW_MANAGER");
    X11Rect area, screen;
    X11Placement placement;

    void SetUp() override {
        if (manager) {
            ASSERT_TRUE(eventually(x11_window_manager_running)) << manager << " did not start";
        }
        ASSERT_TRUE(x11_work_area(area));
        ASSERT_TRUE(x11_screen_area(screen));
    }

    void TearDown() override {
        if (game > 0) {
            kill(game, SIGKILL);
            waitpid(game, nullptr, 0);
        }
    }

    // Starts the program on the test cartridge with the settings given, in the test's directory
    // (APPIMAGE puts config.ini there).
    void start(const std::string& config) {
        const std::string program = dir.path("corvatine_testcart");
        std::filesystem::create_symlink(PROGRAM, program);
        write_text(dir.path("config.ini"), config);
        game = fork();
        if (game == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(126);
            setenv("APPIMAGE", program.c_str(), 1);
            setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("SDL_VIDEODRIVER");
            if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr)) _exit(126);
            execl(program.c_str(), program.c_str(), CART_IMAGE, nullptr);
            _exit(127);
        }
        ASSERT_GT(game, 0);
        // From here on the window is the one the game is played in: SDL may make the window
        // again for its renderer during the set-up.
        ASSERT_TRUE(eventually([&] {
            return read_text(dir.path("stdout.txt")).find("[Runner] Starting main game loop...\n") != std::string::npos;
        })) << read_text(dir.path("stderr.txt"));
    }

    // The game's window as the X server has it now; false while it is not shown or, under a
    // window manager, not framed yet.
    bool read_placement() {
        const unsigned long window = x11_find_window(TITLE);
        return window && x11_window_placement(window, placement) && (!manager || placement.framed);
    }

    // Covers the whole screen, without a frame.
    bool covers_the_screen() { return read_placement() && placement.frame() == screen; }

    // In its window of the picture's shape, at the largest size whose frame fits the usable
    // area, with that frame wholly on it and centred.
    bool fits_the_small_screen() {
        if (!read_placement() || !within(placement.frame(), area)) return false;
        const X11Rect frame = placement.frame(), inside = placement.inside;
        const bool shape_kept = inside.width == inside.height * 256 / 240 || inside.height == inside.width * 240 / 256;
        const bool largest = frame.width == area.width || frame.height == area.height;
        const int left = frame.x - area.x, right = area.x + area.width - frame.x - frame.width;
        const int top = frame.y - area.y, bottom = area.y + area.height - frame.y - frame.height;
        return inside.width < SCALED_WIDTH && shape_kept && largest && std::abs(left - right) <= 1 &&
               std::abs(top - bottom) <= 1;
    }

    // At WindowScale's size, as before on a screen with room for it: centred, as SDL centres a
    // window (window managers differ in whether the place asked for is the window's or its
    // frame's), and wholly on the usable area.
    bool at_its_scaled_size() {
        if (!read_placement()) return false;
        const X11Rect frame = placement.frame(), inside = placement.inside;
        const int x = area.x + (area.width - SCALED_WIDTH) / 2, y = area.y + (area.height - SCALED_HEIGHT) / 2;
        return inside.width == SCALED_WIDTH && inside.height == SCALED_HEIGHT && within(frame, area) &&
               ((inside.x == x && inside.y == y) || (frame.x == x && frame.y == y));
    }

    void expect(const std::function<bool()>& condition, const std::string& what) {
        EXPECT_TRUE(eventually(condition)) << what << ": the window is " << describe(placement) << " on a usable area of "
                                           << describe(area);
        std::printf("%s: window %s\n", what.c_str(), describe(placement).c_str());
    }

    // The screen as the player sees it, for whoever looks at the test's pictures.
    void keep_screen(const std::string& name) {
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        if (!x11_screen_rgb(width, height, rgb)) return;
        std::filesystem::create_directories(ARTIFACTS);
        const std::string path = std::string(ARTIFACTS) + "/game_" + std::to_string(width) + "x" + std::to_string(height) +
                                 (manager ? "_managed_" : "_") + name + ".png";
        png_write_rgb(path.c_str(), width, height, rgb.data(), width * 3);
    }

    // A key pressed in the game's window, as the player presses it.
    void press(const std::string& key) { xdotool("key --window " + std::to_string(x11_find_window(TITLE)) + " " + key); }

    void xdotool(const std::string& arguments) {
        const std::string command = std::string(XDOTOOL) + " " + arguments + " > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Escape ends the program, with status 0. The program takes its window away as the key goes
    // down, so the key is let go once it has ended, as the player's finger lets it go: sent to
    // a window that is gone, the release would be lost, and the X server would hold Escape down
    // for the next program of the test, which its repeats would end.
    void quit() {
        xdotool("keydown --window " + std::to_string(x11_find_window(TITLE)) + " Escape");
        int status = -1;
        const bool ended = eventually([&] { return waitpid(game, &status, WNOHANG) == game; });
        xdotool("keyup Escape");
        EXPECT_TRUE(ended) << "the program did not end on Escape";
        if (!ended) return;
        game = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir.path("stderr.txt"));
    }
};

// GAME_TEST_SCREEN_HAS_ROOM says whether the screen the test runs in has room for 768 x 720.
TEST_F(GameWindow, OpensWhollyOnTheScreenAndComesBackFromFullscreenToItsPlace) {
    const bool room = std::getenv("GAME_TEST_SCREEN_HAS_ROOM") != nullptr;
    SCOPED_TRACE("usable area " + describe(area) + (manager ? std::string(" under ") + manager : " without a window manager"));
    ASSERT_NO_FATAL_FAILURE(start("[Display]\nWindowScale = 3\n"));
    if (room) expect([&] { return at_its_scaled_size(); }, "opened");
    else expect([&] { return fits_the_small_screen(); }, "opened");
    keep_screen("window");
    const X11Placement windowed = placement;

    press("F11");
    expect([&] { return covers_the_screen(); }, "in fullscreen");
    keep_screen("fullscreen");
    press("F11");
    expect([&] { return read_placement() && placement.inside == windowed.inside && placement.frame() == windowed.frame(); },
           "back in its window");
    keep_screen("back");
    quit();
}

// Started in fullscreen: its window, once it leaves fullscreen, fits the screen too.
TEST_F(GameWindow, StartedInFullscreenItLeavesItForAWindowThatFits) {
    SCOPED_TRACE("usable area " + describe(area) + (manager ? std::string(" under ") + manager : " without a window manager"));
    ASSERT_NO_FATAL_FAILURE(start("[Display]\nWindowScale = 3\nFullscreen = 1\n"));
    expect([&] { return covers_the_screen(); }, "started");
    press("F11");
    expect([&] { return fits_the_small_screen(); }, "out of fullscreen");
    keep_screen("left_fullscreen");
    press("F11");
    expect([&] { return covers_the_screen(); }, "in fullscreen again");
    quit();
}

}  // namespace
