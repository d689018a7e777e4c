/*
 * Answers questions about X11 windows that SDL has created, and changes the screen for tests,
 * without going through SDL's own X connection. The SDL-facing functions first use
 * SDL_GetWindowWMInfo to get the native window, then read the server through a short-lived
 * Connection. The cardinals helper reads 32-bit root or window properties. Placement, work area
 * and window-manager checks all read such properties, falling back to plain window or screen
 * geometry. The bottom panel instead keeps one static connection alive for as long as the process
 * runs.
 */
#include "x11_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::string x11_window_id(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo fills info only when its version field is set first; a window on another
    // video backend yields the empty string.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return "";
    return std::to_string(info.info.x11.window);
}

namespace {

// A connection of its own for each question, so that what SDL has not read yet of its own
// connection cannot stand in the way, and the answers are the server's at that moment.
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr)) {}
    ~Connection() {
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
};

// Up to count 32-bit values of a property (as longs, as Xlib hands them out); empty when absent.
std::vector<long> cardinals(Display* display, Window window, const char* name, long count) {
    // Passing True means an atom that was never interned comes back as 0, so no window can carry
    // the property and the round trip is skipped.
    Atom property = XInternAtom(display, name, True);
    if (property == 0) return {};
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // The length is in 32-bit units, but format-32 data arrive as an array of long even where long
    // is 64 bits; items may be fewer than count, and other formats are dropped.
    if (XGetWindowProperty(display, window, property, 0, count, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32)
        values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    // Freed on every path, including when the format did not match.
    if (data) XFree(data);
    return values;
}

}  // namespace

bool x11_window_placement(SDL_Window* sdl_window, X11Placement& placement) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    Window window = info.info.x11.window, child;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    // Reset first, so a window without extents reports zero borders and framed false.
    placement = X11Placement{};
    placement.inside.width = attributes.width;
    placement.inside.height = attributes.height;
    // Translating the window's own origin gives the inner area's position on the root, whether or
    // not a frame window has reparented it.
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &placement.inside.x, &placement.inside.y,
                               &child))
        return false;
    std::vector<long> extents = cardinals(display, window, "_NET_FRAME_EXTENTS", 4);
    if (extents.size() == 4) {
        // The property's order is left, right, top, bottom.
        placement.left = int(extents[0]);
        placement.right = int(extents[1]);
        placement.top = int(extents[2]);
        placement.bottom = int(extents[3]);
        placement.framed = true;
    }
    return true;
}

bool x11_work_area(X11Rect& area) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    // _NET_WORKAREA holds x, y, width, height for each desktop; reading four values takes the
    // first desktop's, else the whole screen stays.
    area = {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    std::vector<long> work = cardinals(display, DefaultRootWindow(display), "_NET_WORKAREA", 4);
    if (work.size() == 4) area = {int(work[0]), int(work[1]), int(work[2]), int(work[3])};
    return true;
}

bool x11_window_manager_running() {
    Connection connection;
    // A window manager that follows the EWMH conventions sets this on the root window; with none,
    // the list comes back empty.
    return connection.get() &&
           !cardinals(connection.get(), DefaultRootWindow(connection.get()), "_NET_SUPPORTING_WM_CHECK", 1).empty();
}

bool x11_add_bottom_panel(int height) {
    // The panel's connection stays open, or the server would take the panel away with it.
    static Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    const int width = WidthOfScreen(screen), screen_height = HeightOfScreen(screen);
    Window panel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, screen_height - height, unsigned(width),
                                       unsigned(height), 0, 0, 0x404040);
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each strip along its edge.
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    // The older property takes only the first four values.
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    // Where it asked to be: a window manager places other windows where it sees fit.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = 0;
    hints.y = screen_height - height;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(display, panel, &hints);
    XMapWindow(display, panel);
    // Nothing else reads this connection, so sync sends the window and its properties to the
    // server before returning.
    XSync(display, False);
    return true;
}

bool x11_screen_rgb(int& width, int& height, std::vector<uint8_t>& rgb) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    width = WidthOfScreen(screen);
    height = HeightOfScreen(screen);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return false;
    rgb.resize(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            uint8_t* out = &rgb[(size_t(y) * width + x) * 3];
            // Each channel is masked and shifted down by its mask's trailing zeros; with a red
            // mask of 0xFF0000, pixel 0x12AB34 gives red 0x12.
            out[0] = uint8_t((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
            out[1] = uint8_t((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
            out[2] = uint8_t((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
    XDestroyImage(image);
    return true;
}
