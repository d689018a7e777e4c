// The X11 id of an SDL window, for tools that send input to it through the X server. Kept
// apart because the X11 headers define names (None, Status) that clash with other headers.
#pragma once

#include <string>

struct SDL_Window;

// The id in decimal, or "" when the window is not on X11.
std::string x11_window_id(SDL_Window* window);
