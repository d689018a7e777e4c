// Where the launcher's window goes in a screen's usable area, with the frame a window manager
// puts around it: 1024 x 768 where that fits, else the largest size that does, centred.
#include <gtest/gtest.h>

#include "launcher_window.h"

using namespace nes_launcher;

namespace {

TEST(LauncherWindowPlace, TheWindowAndItsFrameFitTheAreaAtTheLargestSizeUpTo1024By768) {
    struct Case {
        const char* name;
        SDL_Rect area;
        FrameBorders frame;  // top, left, bottom, right
        SDL_Rect expected;
    } cases[] = {
        {"a large screen", {0, 0, 1920, 1080}, {}, {448, 156, 1024, 768}},
        {"a large screen, framed", {0, 0, 1920, 1080}, {20, 1, 5, 1}, {448, 163, 1024, 768}},
        {"640x480 without a frame", {0, 0, 640, 480}, {}, {0, 0, 640, 480}},
        {"640x480 with a title bar", {0, 0, 640, 480}, {20, 1, 5, 1}, {1, 20, 638, 455}},
        {"exactly 1024x768 with a title bar", {0, 0, 1024, 768}, {20, 1, 5, 1}, {1, 20, 1022, 743}},
        {"a panel above, a thick title bar", {0, 27, 1024, 741}, {37, 0, 0, 0}, {0, 64, 1024, 704}},
        {"a panel on the left, a second screen", {1920 + 60, 0, 1220, 800}, {}, {1920 + 60 + 98, 16, 1024, 768}},
        {"a frame larger than the screen", {0, 0, 10, 10}, {20, 1, 5, 1}, {1, 12, 8, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_Rect placed = launcher_window_place(c.area, c.frame);
        EXPECT_EQ(placed.x, c.expected.x);
        EXPECT_EQ(placed.y, c.expected.y);
        EXPECT_EQ(placed.w, c.expected.w);
        EXPECT_EQ(placed.h, c.expected.h);
    }
}

}  // namespace
