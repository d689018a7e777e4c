// Where a program's window goes on the screen: at the size it asks for where the screen has
// room, else at the largest size whose window, title bar and border included, fits the screen's
// usable area (the screen less the panels a window manager keeps clear), and wholly on that
// area. The launcher's window and the game's use it.
#pragma once

#include <SDL.h>

// What a window manager's frame adds on each side of a window (all 0 without one).
struct FrameBorders {
    int top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const FrameBorders&) const = default;
};

// The size a window asks for; with keep_aspect both sides shrink together, so that a picture
// filling the window keeps its shape, else each side shrinks on its own.
struct WindowWish {
    int width = 0, height = 0;
    bool keep_aspect = false;
};

// Where the window's inside goes in the usable area, with its frame: the largest size up to the
// one wished (at least 1 x 1) whose frame fits, centred.
SDL_Rect window_place(const SDL_Rect& area, const FrameBorders& borders, const WindowWish& wish);

// The usable area of a display; false when SDL does not know it.
bool display_usable_area(int display, SDL_Rect& area);

// Whether the windows of SDL's video driver of this name are seen by nobody: where SDL finds no
// display it falls back to its offscreen driver, and its dummy drivers show nothing either.
bool video_driver_shows_nothing(const char* driver);

// The frame of a window is known only after the window manager took the window up, some events
// after it was shown. Called on each of the window's events: when its frame is not the one the
// window was last placed for (placed_for, all 0 for the first placement) and the window with it
// now reaches past the usable area, returns true with the window's new place in inside, for the
// caller to move it there. A player's own moves are left alone: the frame changes only when a
// window manager takes the window up or changes its look. A fullscreen window has no frame and
// is left alone; its frame counts again once it is back in its window.
bool window_to_place_again(SDL_Window* window, FrameBorders& placed_for, const WindowWish& wish, SDL_Rect& inside);
