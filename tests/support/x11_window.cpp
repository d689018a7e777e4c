/*
 * Asks the X server directly about windows and the screen for tests: where a window is and what
 * frame surrounds it, finding or closing another program's window, the usable and whole screen
 * areas, and screen or window pixels. Apart from the bottom panel, which keeps its display open
 * for good, each function that talks to the server opens a Connection of its own. Those that ask
 * about a given window also hold a QuietErrors. It swaps in a counting error handler and syncs
 * before reading the count, so a window that vanishes makes the call return false or 0 instead of
 * ending the process. eventually lets tests wait for other programs to act.
 */
#include "x11_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

std::string x11_window_id(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // SDL_VERSION must fill in the version before SDL_GetWindowWMInfo will answer. Any windowing
    // system other than X11 gives the empty string.
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return "";
    return std::to_string(info.info.x11.window);
}

namespace {

// A connection of its own for each question, so that what SDL has not read yet of its own
// connection cannot stand in the way, and the answers are the server's at that moment.
class Connection {
public:
    // A failed XOpenDisplay leaves display_ null. Every caller checks get() before using it, and
    // the destructor closes only a display that opened.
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
    // With only_if_exists set to True, a name the server has never interned gives 0, so an unknown
    // property makes no new atom and yields an empty result.
    Atom property = XInternAtom(display, name, True);
    if (property == 0) return {};
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // count is a length in 32-bit units. Data in any other format is dropped. For format 32, Xlib
    // hands each item out as a long, even where long is 64 bits, which is why the buffer is read
    // as longs.
    if (XGetWindowProperty(display, window, property, 0, count, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32)
        values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    if (data) XFree(data);
    return values;
}

// Another program's window may go away while it is asked about; without a handler of its own
// Xlib would end the process on the error that brings. Errors are noted here instead, for the
// scope's own connection.
class QuietErrors {
public:
    // errors_ is static because an Xlib error handler is a plain function with no user pointer. It
    // is zeroed here so each scope starts its own count.
    explicit QuietErrors(Display* display) : display_(display) {
        errors_ = 0;
        previous_ = XSetErrorHandler(note);
    }
    ~QuietErrors() {
        // Syncing first makes the server report any error left from this scope's requests while
        // note still counts them, before the old handler comes back.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    bool failed() const {
        // X errors arrive asynchronously. XSync waits until the server has answered every request
        // so far, so the count covers all of them.
        XSync(display_, False);
        return errors_ != 0;
    }

private:
    // Only the count is kept; the details of the error are dropped.
    static int note(Display*, XErrorEvent*) {
        ++errors_;
        return 0;
    }
    static inline int errors_ = 0;
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace

bool x11_window_placement(SDL_Window* sdl_window, X11Placement& placement) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    return x11_window_placement(info.info.x11.window, placement);
}

// The attributes give the inside's size. XTranslateCoordinates gives its top-left on the root
// window, because the attributes' x and y are relative to the parent, which a reparenting window
// manager makes its frame.
bool x11_window_placement(unsigned long window, X11Placement& placement) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    QuietErrors quiet(display);
    Window child;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    // placement is cleared only once the window is known to exist, so an early false leaves it as
    // the caller had it. A later failure leaves it partly filled.
    placement = X11Placement{};
    placement.inside.width = attributes.width;
    placement.inside.height = attributes.height;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &placement.inside.x, &placement.inside.y,
                               &child))
        return false;
    // The property holds left, right, top and bottom, in that order. With any other count the
    // window counts as unframed. Example: extents 2, 2, 30, 2 around an inside of 640x480 at
    // 100,130 give a frame() of 644x512 at 98,100.
    std::vector<long> extents = cardinals(display, window, "_NET_FRAME_EXTENTS", 4);
    if (extents.size() == 4) {
        placement.left = int(extents[0]);
        placement.right = int(extents[1]);
        placement.top = int(extents[2]);
        placement.bottom = int(extents[3]);
        placement.framed = true;
    }
    // An error from the later requests, such as the window going away in the meantime, turns the
    // result into false here.
    return !quiet.failed();
}

namespace {

// Searches depth-first. A viewable window whose WM_NAME equals title is returned before its
// children are searched. Otherwise the children are tried in XQueryTree's order, bottom of the
// stack first, and the first match wins; 0 means none.
unsigned long find_window(Display* display, Window window, const std::string& title) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        XFetchName(display, window, &name) && name) {
        const bool found = title == name;
        XFree(name);
        if (found) return window;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

unsigned long x11_find_window(const std::string& title) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return 0;
    QuietErrors quiet(display);
    const unsigned long found = find_window(display, DefaultRootWindow(display), title);
    // An error anywhere in the walk, such as a window destroyed between XQueryTree and the next
    // query, makes the whole search report 0.
    return quiet.failed() ? 0 : found;
}

bool x11_close_window(unsigned long window) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    QuietErrors quiet(display);
    // The message goes to the window with an empty event mask, so only its owner receives it.
    // data.l[0] names the protocol and l[1] the time. The program may still ignore it; true means
    // only that the server took the request without error.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Syncing makes the event leave this connection before it closes, and lets any error be
    // counted.
    XSync(display, False);
    return !quiet.failed();
}

bool x11_work_area(X11Rect& area) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    area = {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    // _NET_WORKAREA lists x, y, width and height for each desktop, so reading 4 values takes the
    // first desktop's. Without it, the screen's size set above stands.
    std::vector<long> work = cardinals(display, DefaultRootWindow(display), "_NET_WORKAREA", 4);
    if (work.size() == 4) area = {int(work[0]), int(work[1]), int(work[2]), int(work[3])};
    return true;
}

bool x11_screen_area(X11Rect& screen) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    screen = {0, 0, WidthOfScreen(DefaultScreenOfDisplay(display)), HeightOfScreen(DefaultScreenOfDisplay(display))};
    return true;
}

// Only whether the root carries the property is checked, not the window it names.
bool x11_window_manager_running() {
    Connection connection;
    return connection.get() &&
           !cardinals(connection.get(), DefaultRootWindow(connection.get()), "_NET_SUPPORTING_WM_CHECK", 1).empty();
}

bool x11_add_bottom_panel(int height) {
    // The panel's connection stays open, or the server would take the panel away with it.
    static Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    const int width = WidthOfScreen(screen), screen_height = HeightOfScreen(screen);
    // The panel spans the full width at y = screen_height - height. For example, height 40 on a
    // 1920x1080 screen gives 1920x40 at 0,1040. A second call adds another panel on the same
    // static connection.
    Window panel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, screen_height - height, unsigned(width),
                                       unsigned(height), 0, 0, 0x404040);
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each strip along its edge.
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    // The partial strut is set with all 12 values, and the plain _NET_WM_STRUT with its first 4
    // only. The bottom strip runs from x 0 to width - 1.
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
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
    // The panel is mapped only after its type, struts and hints are set, so the window manager
    // treats it as a dock from the start. XSync makes the requests reach the server before
    // returning.
    XMapWindow(display, panel);
    XSync(display, False);
    return true;
}

namespace {

// The pixels of a drawable's image as 8-bit RGB rows from the top.
void image_rgb(XImage* image, int width, int height, std::vector<uint8_t>& rgb) {
    // Each channel is the pixel, masked and shifted down by its mask's trailing zeros; a red mask
    // of 0xFF0000 shifts by 16. Wider channels are truncated to 8 bits and narrower ones are not
    // scaled up. Each mask must be non-zero for __builtin_ctzl.
    rgb.resize(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            uint8_t* out = &rgb[(size_t(y) * width + x) * 3];
            out[0] = uint8_t((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
            out[1] = uint8_t((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
            out[2] = uint8_t((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
}

}  // namespace

bool x11_screen_rgb(int& width, int& height, std::vector<uint8_t>& rgb) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    Screen* screen = DefaultScreenOfDisplay(display);
    width = WidthOfScreen(screen);
    height = HeightOfScreen(screen);
    // ZPixmap with AllPlanes returns whole pixel values for XGetPixel to read. The image is
    // destroyed once it has been converted.
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return false;
    image_rgb(image, width, height, rgb);
    XDestroyImage(image);
    return true;
}

bool x11_window_rgb(unsigned long window, int& width, int& height, std::vector<uint8_t>& rgb) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    QuietErrors quiet(display);
    XWindowAttributes attributes;
    // XGetImage refuses a window that is not viewable, so such a window is turned away before
    // asking. width and height are set even if XGetImage then fails.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    width = attributes.width;
    height = attributes.height;
    XImage* image = XGetImage(display, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return false;
    image_rgb(image, width, height, rgb);
    XDestroyImage(image);
    return !quiet.failed();
}

// Edges may touch: a 100x100 rect at 0,0 lies within another 100x100 rect at 0,0.
bool within(const X11Rect& inner, const X11Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const X11Rect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

std::string describe(const X11Placement& p) {
    return describe(p.inside) + (p.framed ? " in a frame of left " + std::to_string(p.left) + " right " +
                                                std::to_string(p.right) + " top " + std::to_string(p.top) + " bottom " +
                                                std::to_string(p.bottom)
                                          : " without a frame");
}

// 600 tries, 100 ms apart, make about a minute of sleeping, plus however long the condition itself
// takes. One last check follows the final sleep, so a condition that comes true in the last
// interval still counts.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        usleep(100 * 1000);
    }
    return condition();
}
