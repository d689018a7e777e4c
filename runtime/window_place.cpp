/*
 * Computes where a window's inside goes from the usable area, the frame borders and the wished
 * size. window_to_place_again runs this again only when the borders differ from those last placed
 * for and the framed window reaches past the usable area.
 */
#include "window_place.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

SDL_Rect window_place(const SDL_Rect& area, const FrameBorders& borders, const WindowWish& wish) {
    const int wished_width = std::max(1, wish.width), wished_height = std::max(1, wish.height);
    const int room_width = area.w - borders.left - borders.right, room_height = area.h - borders.top - borders.bottom;
    int width = std::min(wished_width, room_width), height = std::min(wished_height, room_height);
    // With a wish of 768 x 720 and a room of 700 x 600, 700*720 = 504000 is at least 600*768 =
    // 460800. Height therefore limits the size: it stays 600, and the width becomes 600*768/720 =
    // 640.
    if (wish.keep_aspect && (width < wished_width || height < wished_height)) {
        // The side with less room for its share of the shape sets the size of both.
        if (int64_t(room_width) * wished_height >= int64_t(room_height) * wished_width)
            width = int(int64_t(height) * wished_width / wished_height);
        else
            height = int(int64_t(width) * wished_height / wished_width);
    }
    SDL_Rect inside;
    inside.w = std::max(1, width);
    inside.h = std::max(1, height);
    // Half the spare room goes on each side, which centres the inside. An odd leftover puts its
    // extra pixel on the right or bottom.
    inside.x = area.x + borders.left + (room_width - inside.w) / 2;
    inside.y = area.y + borders.top + (room_height - inside.h) / 2;
    return inside;
}

bool display_usable_area(int display, SDL_Rect& area) {
    return display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > 0 && area.h > 0;
}

bool video_driver_shows_nothing(const char* driver) {
    if (!driver) return false;
    for (const char* name : {"offscreen", "dummy", "evdev"})
        if (std::strcmp(driver, name) == 0) return true;
    return false;
}

static FrameBorders frame_of(SDL_Window* window) {
    FrameBorders borders;
    if (SDL_GetWindowBordersSize(window, &borders.top, &borders.left, &borders.bottom, &borders.right) != 0) return {};
    return borders;
}

bool window_to_place_again(SDL_Window* window, FrameBorders& placed_for, const WindowWish& wish, SDL_Rect& inside) {
    if (SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) return false;
    const FrameBorders borders = frame_of(window);
    // placed_for is updated before the area check, so a display whose area is unknown is not asked
    // again for the same borders.
    if (borders == placed_for) return false;
    placed_for = borders;
    SDL_Rect area;
    if (!display_usable_area(SDL_GetWindowDisplayIndex(window), area)) return false;
    int x, y, width, height;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &width, &height);
    const SDL_Rect frame{x - borders.left, y - borders.top, width + borders.left + borders.right,
                         height + borders.top + borders.bottom};
    SDL_Rect clipped;
    // A frame lying wholly inside the usable area keeps its place.
    if (SDL_IntersectRect(&frame, &area, &clipped) && clipped.w == frame.w && clipped.h == frame.h) return false;
    inside = window_place(area, borders, wish);
    return true;
}
