#include "launcher_window.h"

#include <algorithm>

namespace nes_launcher {

namespace {

constexpr WindowWish LAUNCHER_WISH{LAUNCHER_WIDTH, LAUNCHER_HEIGHT, false};

// The smallest size the player may give the window: the page's least, or less on a screen
// that has no room for that.
void set_minimum_size(SDL_Window* window, const SDL_Rect& inside) {
    SDL_SetWindowMinimumSize(window, std::min(LAUNCHER_MIN_WIDTH, inside.w), std::min(LAUNCHER_MIN_HEIGHT, inside.h));
}

}  // namespace

SDL_Rect launcher_window_place(const SDL_Rect& area, const FrameBorders& borders) {
    return window_place(area, borders, LAUNCHER_WISH);
}

SDL_Window* open_launcher_window(const char* title, Uint32 flags) {
    SDL_Rect area;
    if (!display_usable_area(0, area)) {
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
    SDL_Rect inside;
    if (!window_to_place_again(window, placed_for, LAUNCHER_WISH, inside)) return;
    // The minimum first: SDL enlarges a window that is smaller than its minimum.
    set_minimum_size(window, inside);
    SDL_SetWindowSize(window, inside.w, inside.h);
    SDL_SetWindowPosition(window, inside.x, inside.y);
}

}  // namespace nes_launcher
