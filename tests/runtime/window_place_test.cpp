// Where a window goes in a screen's usable area, with the frame a window manager puts around it:
// the size asked for where that fits, else the largest that does (of the same shape when the
// window asks to keep it), centred.
#include <gtest/gtest.h>

#include "window_place.h"

namespace {

TEST(WindowPlace, TheWindowAndItsFrameFitTheAreaAtTheLargestSizeOfItsShape) {
    const WindowWish game{768, 720, true};
    struct Case {
        const char* name;
        SDL_Rect area;
        FrameBorders frame;  // top, left, bottom, right
        WindowWish wish;
        SDL_Rect expected;
    } cases[] = {
        {"room for it", {0, 0, 1920, 1080}, {}, game, {576, 180, 768, 720}},
        {"exactly room for it", {0, 0, 768, 720}, {}, game, {0, 0, 768, 720}},
        {"a panel above, a second screen", {1980, 27, 1220, 741}, {}, game, {2206, 37, 768, 720}},
        {"640x480 without a frame: the height sets the size", {0, 0, 640, 480}, {}, game, {64, 0, 512, 480}},
        {"640x480 with a title bar", {0, 0, 640, 480}, {20, 1, 5, 1}, game, {77, 20, 485, 455}},
        {"800x600 with a title bar", {0, 0, 800, 600}, {20, 1, 5, 1}, game, {93, 20, 613, 575}},
        {"a screen on its side: the width sets the size", {0, 0, 600, 1024}, {}, game, {0, 231, 600, 562}},
        {"a frame larger than the screen", {0, 0, 10, 10}, {20, 1, 5, 1}, game, {4, 12, 1, 1}},
        {"each side on its own", {0, 0, 640, 480}, {}, {768, 720, false}, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_Rect placed = window_place(c.area, c.frame, c.wish);
        EXPECT_EQ(placed.x, c.expected.x);
        EXPECT_EQ(placed.y, c.expected.y);
        EXPECT_EQ(placed.w, c.expected.w);
        EXPECT_EQ(placed.h, c.expected.h);
    }
}

}  // namespace
