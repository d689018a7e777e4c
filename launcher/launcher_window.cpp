#include "launcher_window.h"

#include <algorithm>

namespace nes_launcher {

SDL_Rect launcher_window_place(const SDL_Rect& area, const FrameBorders& borders) {
    const int frame_width = borders.left + borders.right, frame_height = borders.top + borders.bottom;
    SDL_Rect inside;
    inside.w = std::max(1, std::min(LAUNCHER_WIDTH, area.w - frame_width));
    inside.h = std::max(1, std::min(LAUNCHER_HEIGHT, area.h - frame_height));
    inside.x = area.x + borders.left + (area.w - frame_width - inside.w) / 2;
    inside.y = area.y + borders.top + (area.h - frame_height - inside.h) / 2;
    return inside;
}

namespace {

FrameBorders frame_of(SDL_Window* window) {
    FrameBorders borders;
    if (SDL_GetWindowBordersSize(window, &borders.top, &borders.left, &borders.bottom, &borders.right) != 0) return {};
    return borders;
}

bool usable_area(int display, SDL_Rect& area) {
    return display >= 0 && SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > 0 && area.h > 0;
}

// The smallest size the player may give the window: the page's least, or less on a screen
// that has no room for that.
void set_minimum_size(SDL_Window* window, const SDL_Rect& inside) {
    SDL_SetWindowMinimumSize(window, std::min(LAUNCHER_MIN_WIDTH, inside.w), std::min(LAUNCHER_MIN_HEIGHT, inside.h));
}

}  // namespace

SDL_Window* open_launcher_window(const char* title, Uint32 flags) {
    SDL_Rect area;
    if (!usable_area(0, area)) {
        // Without the screen's size the window opens as it would on a large one.
        SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, LAUNCHER_WIDTH,
                                              LAUNCHER_HEIGHT, flags);
        if (window) SDL_SetWindowMinimumSize(window, LAUNCHER_MIN_WIDTH, LAUNCHER_MIN_HEIGHT);
        return window;
    }
    const SDL_Rect inside = launcher_window_place(area, FrameBorders{});
    SDL_Window* window = SDL_CreateWindow(title, inside.x, inside.y, inside.w, inside.h, flags);
    if (window) set_minimum_size(window, inside);
    return window;
}

void keep_launcher_window_on_screen(SDL_Window* window, FrameBorders& placed_for) {
    const FrameBorders borders = frame_of(window);
    if (borders == placed_for) return;
    placed_for = borders;
    SDL_Rect area;
    if (!usable_area(SDL_GetWindowDisplayIndex(window), area)) return;
    int x, y, width, height;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &width, &height);
    const SDL_Rect frame{x - borders.left, y - borders.top, width + borders.left + borders.right,
                         height + borders.top + borders.bottom};
    SDL_Rect clipped;
    if (SDL_IntersectRect(&frame, &area, &clipped) && clipped.w == frame.w && clipped.h == frame.h) return;
    const SDL_Rect inside = launcher_window_place(area, borders);
    // The minimum first: SDL enlarges a window that is smaller than its minimum.
    set_minimum_size(window, inside);
    SDL_SetWindowSize(window, inside.w, inside.h);
    SDL_SetWindowPosition(window, inside.x, inside.y);
}

}  // namespace nes_launcher
