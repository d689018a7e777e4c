// The launcher's window on the screen: 1024 x 768 where the screen has room for it, else the
// largest size whose window, title bar and border included, fits the screen's usable area (the
// screen less the panels a window manager keeps clear), and wholly on that area.
#pragma once

#include <SDL.h>

#include "window_place.h"

namespace nes_launcher {

// The size the launcher's window opens at, and the smallest its page is laid out for: the
// window is never made smaller than that by the player, unless the screen itself is smaller.
constexpr int LAUNCHER_WIDTH = 1024, LAUNCHER_HEIGHT = 768;
constexpr int LAUNCHER_MIN_WIDTH = 640, LAUNCHER_MIN_HEIGHT = 480;

// Where the window's inside goes in the usable area, with its frame: the largest size up to
// 1024 x 768 (at least 1 x 1) whose frame fits, centred.
SDL_Rect launcher_window_place(const SDL_Rect& area, const FrameBorders& borders);

// Opens the launcher's window (with the flags given, SHOWN among them) on the first display,
// placed for a frame not known yet; null when SDL cannot make it.
SDL_Window* open_launcher_window(const char* title, Uint32 flags);

// Called on each of the window's events: once the window manager has framed the window, a
// window whose frame reaches past the usable area is placed again (see window_to_place_again).
void keep_launcher_window_on_screen(SDL_Window* window, FrameBorders& placed_for);

}  // namespace nes_launcher
