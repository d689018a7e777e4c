// What the X server itself says of a window and the screen, for tools that send input to a
// window through the server and for checks of where the window manager put it. Kept apart
// because the X11 headers define names (None, Status) that clash with other headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SDL_Window;

// The id in decimal, or "" when the window is not on X11.
std::string x11_window_id(SDL_Window* window);

struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const X11Rect&) const = default;
};

// Whether inner lies wholly on outer.
bool within(const X11Rect& inner, const X11Rect& outer);


// A window's inside in screen coordinates and the frame a window manager put around it
// (_NET_FRAME_EXTENTS; framed is false, and the borders 0, while it has none).
struct X11Placement {
    X11Rect inside;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool framed = false;
    X11Rect frame() const { return {inside.x - left, inside.y - top, inside.width + left + right, inside.height + top + bottom}; }
};
// "WxH at X,Y", with the frame's borders or "without a frame", for the messages of checks.
std::string describe(const X11Rect& r);
std::string describe(const X11Placement& p);
// False when the server cannot be asked or the window is not on X11.
bool x11_window_placement(SDL_Window* window, X11Placement& placement);
// The same for a window of another program, by its X11 id; false also when it is gone.
bool x11_window_placement(unsigned long window, X11Placement& placement);

// The id of a window of another program that is shown on the screen under the title given;
// 0 while there is none.
unsigned long x11_find_window(const std::string& title);

// Asks another program's window to close, as a window manager's close button does (the
// WM_DELETE_WINDOW message of WM_PROTOCOLS). False when the server cannot be asked.
bool x11_close_window(unsigned long window);

// The screen's area that windows may use: the window manager's _NET_WORKAREA for the first
// desktop, else the whole screen. False when the server cannot be asked.
bool x11_work_area(X11Rect& area);

// The whole screen. False when the server cannot be asked.
bool x11_screen_area(X11Rect& screen);

// Whether a window manager has announced itself on the screen (_NET_SUPPORTING_WM_CHECK).
bool x11_window_manager_running();

// A panel of the given height across the foot of the screen, a dock that asks the window
// manager to keep its strip clear, as a desktop's task bar does; it stays until the process
// ends. False when it cannot be made.
bool x11_add_bottom_panel(int height);

// The whole screen as 8-bit RGB rows from the top.
bool x11_screen_rgb(int& width, int& height, std::vector<uint8_t>& rgb);
// The inside of a shown window of another program, by its X11 id, the same way. False when it
// is not shown or gone.
bool x11_window_rgb(unsigned long window, int& width, int& height, std::vector<uint8_t>& rgb);

// Polls the condition for up to a minute, for what the window manager and other programs do in
// their own time, which on a busy machine takes many times what it takes on an idle one (a program
// of the sanitizer build was seen to take more than ten seconds to open its window beside twice
// as many busy processes as cores); its last answer, as soon as it holds.
bool eventually(const std::function<bool()>& condition);
