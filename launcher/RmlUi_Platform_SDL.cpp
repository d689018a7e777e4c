// The SDL system interface and the key table and event translation of the launcher's input.
#include "RmlUi_Platform_SDL.h"

#include <iterator>

#include "nes_launcher.h"

namespace {

// The elapsed-time origin, taken at the first call.
struct Clock {
    Uint64 start = SDL_GetPerformanceCounter();
    // Counter ticks per second, the divisor that turns a tick difference into seconds.
    Uint64 frequency = SDL_GetPerformanceFrequency();
};

}  // namespace

// One system cursor per shape SetMouseCursor can pick; they live as long as the object and are
// freed in the destructor.
SystemInterface_SDL::SystemInterface_SDL() {
    cursor_default_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    cursor_move_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEALL);
    cursor_pointer_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    cursor_resize_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENWSE);
    cursor_cross_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
    cursor_text_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
    cursor_unavailable_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_NO);
}

SystemInterface_SDL::~SystemInterface_SDL() {
    for (SDL_Cursor* cursor : {cursor_default_, cursor_move_, cursor_pointer_, cursor_resize_, cursor_cross_, cursor_text_,
                               cursor_unavailable_})
        SDL_FreeCursor(cursor);
}

// Ticks since the origin over the frequency: with 10,000,000 ticks per second and 25,000,000 ticks
// elapsed it returns 2.5. The first call builds the static origin, so it returns about 0.
double SystemInterface_SDL::GetElapsedTime() {
    static const Clock clock;
    return double(SDL_GetPerformanceCounter() - clock.start) / double(clock.frequency);
}

void SystemInterface_SDL::SetMouseCursor(const Rml::String& cursor_name) {
    SDL_Cursor* cursor = nullptr;
    // An empty name means the default arrow.
    if (cursor_name.empty() || cursor_name == "arrow") cursor = cursor_default_;
    else if (cursor_name == "move") cursor = cursor_move_;
    else if (cursor_name == "pointer") cursor = cursor_pointer_;
    else if (cursor_name == "resize") cursor = cursor_resize_;
    else if (cursor_name == "cross") cursor = cursor_cross_;
    else if (cursor_name == "text") cursor = cursor_text_;
    else if (cursor_name == "unavailable") cursor = cursor_unavailable_;
    else if (cursor_name.compare(0, 12, "rmlui-scroll") == 0) cursor = cursor_move_;
    // An unknown name leaves cursor null, so the current cursor stays.
    if (cursor) SDL_SetCursor(cursor);
}

void SystemInterface_SDL::SetClipboardText(const Rml::String& text) { SDL_SetClipboardText(text.c_str()); }

void SystemInterface_SDL::GetClipboardText(Rml::String& text) {
    // SDL hands back an allocated copy that is released with SDL_free after copying; a null result
    // becomes an empty string.
    char* clipboard = SDL_GetClipboardText();
    text = clipboard ? clipboard : "";
    SDL_free(clipboard);
}

// Input the event loop takes before an Escape behind it, which may open a view or a dialog (a
// click, a key, a controller's button): that Escape is then pressed where it would not end the
// launcher.
static bool may_open_a_view(const SDL_Event& event) {
    // Key presses, mouse button presses and releases, controller button presses and finger touches
    // or lifts count; motion and every other event do not, so the scan looks past them.
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
            return true;
        default:
            return false;
    }
}

// Returns false to stop waiting for a layout. It pumps the queue but only peeks, so the event loop
// still receives every event. A queued quit ends the wait; an Escape ends it only when
// escape_ends_ is unset or returns true, and only if it is queued before any event that may open a
// view. This method never clears end_asked_, so once set each call returns false and calls
// end_program_at_close again.
bool SystemInterface_SDL::KeepWaitingForLayout() {
    SDL_PumpEvents();
    // Mouse motion may queue many events ahead of a key: the look reaches a few hundred deep.
    static SDL_Event events[512];
    // Only SDL_QUIT is peeked here; a quit anywhere in the queue ends the wait.
    if (SDL_PeepEvents(events, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0) end_asked_ = true;
    if (!end_asked_ && (!escape_ends_ || escape_ends_())) {
        // Peeks events from SDL_KEYDOWN through SDL_LASTEVENT in queue order, leaving them queued;
        // quit and window events lie below that range.
        const int count = SDL_PeepEvents(events, int(std::size(events)), SDL_PEEKEVENT, SDL_KEYDOWN, SDL_LASTEVENT);
        for (int i = 0; i < count; ++i) {
            // The Escape test comes before may_open_a_view, which also counts key presses, so an
            // Escape is caught instead of stopping the scan.
            if (events[i].type == SDL_KEYDOWN && events[i].key.keysym.sym == SDLK_ESCAPE) {
                end_asked_ = true;
                break;
            }
            // Example: a click queued before an Escape stops the scan at the click, so the Escape
            // is left to the event loop and the wait goes on.
            if (may_open_a_view(events[i])) break;
        }
    }
    if (end_asked_) nes_launcher::end_program_at_close();
    return !end_asked_;
}

// ---- Input -----------------------------------------------------------------------------------

int RmlSDL::GetKeyModifierState() {
    // Only these five modifiers are passed on; each SDL mask covers the left and right key. The
    // GUI keys are not reported.
    SDL_Keymod state = SDL_GetModState();
    int modifiers = 0;
    if (state & KMOD_CTRL) modifiers |= Rml::Input::KM_CTRL;
    if (state & KMOD_SHIFT) modifiers |= Rml::Input::KM_SHIFT;
    if (state & KMOD_ALT) modifiers |= Rml::Input::KM_ALT;
    if (state & KMOD_NUM) modifiers |= Rml::Input::KM_NUMLOCK;
    if (state & KMOD_CAPS) modifiers |= Rml::Input::KM_CAPSLOCK;
    return modifiers;
}

// SDL numbers buttons from 1; the layer's 0 is left, 1 right, 2 middle, and every other button,
// such as extra side buttons, becomes 3.
int RmlSDL::ConvertMouseButton(int sdl_mouse_button) {
    switch (sdl_mouse_button) {
        case SDL_BUTTON_LEFT: return 0;
        case SDL_BUTTON_RIGHT: return 1;
        case SDL_BUTTON_MIDDLE: return 2;
        default: return 3;
    }
}

Rml::Input::KeyIdentifier RmlSDL::ConvertKey(int sdl_key) {
    using namespace Rml::Input;
    // Digits, letters and function keys are consecutive in both SDL and the layer, so an offset
    // maps them: SDLK_c is SDLK_a + 2, giving KI_A + 2.
    if (sdl_key >= SDLK_0 && sdl_key <= SDLK_9) return KeyIdentifier(KI_0 + (sdl_key - SDLK_0));
    if (sdl_key >= SDLK_a && sdl_key <= SDLK_z) return KeyIdentifier(KI_A + (sdl_key - SDLK_a));
    if (sdl_key >= SDLK_F1 && sdl_key <= SDLK_F12) return KeyIdentifier(KI_F1 + (sdl_key - SDLK_F1));
    // SDL's F13 does not follow F12, hence a second range.
    if (sdl_key >= SDLK_F13 && sdl_key <= SDLK_F15) return KeyIdentifier(KI_F13 + (sdl_key - SDLK_F13));
    // SDLK_KP_0 follows SDLK_KP_9 in SDL's order, so it is handled in the switch below instead of
    // this range.
    if (sdl_key >= SDLK_KP_1 && sdl_key <= SDLK_KP_9) return KeyIdentifier(KI_NUMPAD1 + (sdl_key - SDLK_KP_1));
    switch (sdl_key) {
        case SDLK_BACKSPACE: return KI_BACK;
        case SDLK_TAB: return KI_TAB;
        case SDLK_RETURN: return KI_RETURN;
        case SDLK_ESCAPE: return KI_ESCAPE;
        case SDLK_SPACE: return KI_SPACE;
        case SDLK_QUOTEDBL: return KI_QUOTE;
        case SDLK_PLUS: return KI_PLUS;
        case SDLK_COMMA: return KI_COMMA;
        case SDLK_MINUS: return KI_MINUS;
        case SDLK_PERIOD: return KI_PERIOD;
        case SDLK_SLASH: return KI_SLASH;
        case SDLK_SEMICOLON: return KI_SEMICOLON;
        case SDLK_LEFTBRACKET: return KI_OPEN_BRACKET;
        case SDLK_BACKSLASH: return KI_BACKSLASH;
        case SDLK_RIGHTBRACKET: return KI_CLOSE_BRACKET;
        case SDLK_BACKQUOTE: return KI_BACKQUOTE;
        case SDLK_DELETE: return KI_DELETE;
        case SDLK_CAPSLOCK: return KI_CAPITAL;
        case SDLK_SCROLLLOCK: return KI_SCROLL;
        case SDLK_PAUSE: return KI_PAUSE;
        case SDLK_INSERT: return KI_INSERT;
        case SDLK_HOME: return KI_HOME;
        case SDLK_PAGEUP: return KI_PRIOR;
        case SDLK_END: return KI_END;
        case SDLK_PAGEDOWN: return KI_NEXT;
        case SDLK_RIGHT: return KI_RIGHT;
        case SDLK_LEFT: return KI_LEFT;
        case SDLK_DOWN: return KI_DOWN;
        case SDLK_UP: return KI_UP;
        case SDLK_NUMLOCKCLEAR: return KI_NUMLOCK;
        case SDLK_KP_DIVIDE: return KI_DIVIDE;
        case SDLK_KP_MULTIPLY: return KI_MULTIPLY;
        case SDLK_KP_MINUS: return KI_SUBTRACT;
        case SDLK_KP_PLUS: return KI_ADD;
        case SDLK_KP_ENTER: return KI_NUMPADENTER;
        case SDLK_KP_0: return KI_NUMPAD0;
        case SDLK_KP_PERIOD: return KI_DECIMAL;
        case SDLK_KP_EQUALS: return KI_NUMPAD_EQUALS;
        case SDLK_HELP: return KI_HELP;
        case SDLK_CLEAR: return KI_CLEAR;
        case SDLK_LCTRL: return KI_LCONTROL;
        case SDLK_LSHIFT: return KI_LSHIFT;
        case SDLK_LALT: return KI_LMENU;
        case SDLK_LGUI: return KI_LMETA;
        case SDLK_RCTRL: return KI_RCONTROL;
        case SDLK_RSHIFT: return KI_RSHIFT;
        case SDLK_RALT: return KI_RMENU;
        case SDLK_RGUI: return KI_RMETA;
        // Any other key still reaches ProcessKeyDown as KI_UNKNOWN, with its modifiers.
        default: return KI_UNKNOWN;
    }
}

bool RmlSDL::InputEventHandler(Rml::Context* context, const SDL_Event& event) {
    // RmlUi's handlers return true when the layer did not consume an event; without a context each
    // event is reported that way.
    if (!context) return true;
    switch (event.type) {
        case SDL_WINDOWEVENT:
            // A resize gives the context the window's new size; leaving the window clears hover
            // through ProcessMouseLeave.
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) context->SetDimensions({event.window.data1, event.window.data2});
            else if (event.window.event == SDL_WINDOWEVENT_LEAVE) context->ProcessMouseLeave();
            return true;
        case SDL_KEYDOWN: {
            SDL_Keycode key = event.key.keysym.sym;
            bool result = context->ProcessKeyDown(ConvertKey(key), GetKeyModifierState());
            // Return and keypad Enter also send a newline as text so text fields get a line break;
            // the result stays true only if neither call consumed the event.
            if (key == SDLK_RETURN || key == SDLK_KP_ENTER) result &= context->ProcessTextInput("\n");
            return result;
        }
        case SDL_KEYUP:
            return context->ProcessKeyUp(ConvertKey(event.key.keysym.sym), GetKeyModifierState());
        case SDL_TEXTINPUT:
            return context->ProcessTextInput(event.text.text);
        case SDL_MOUSEMOTION:
            return context->ProcessMouseMove(event.motion.x, event.motion.y, GetKeyModifierState());
        case SDL_MOUSEBUTTONDOWN: {
            bool result = context->ProcessMouseButtonDown(ConvertMouseButton(event.button.button), GetKeyModifierState());
            // Capture on press keeps motion and the release reported if the pointer leaves the
            // window during a drag; it is released on button up.
            SDL_CaptureMouse(SDL_TRUE);
            return result;
        }
        case SDL_MOUSEBUTTONUP:
            SDL_CaptureMouse(SDL_FALSE);
            return context->ProcessMouseButtonUp(ConvertMouseButton(event.button.button), GetKeyModifierState());
        case SDL_MOUSEWHEEL:
            // SDL's wheel y is positive when scrolling away from the user, and the layer scrolls
            // down on positive deltas, hence the negation.
            return context->ProcessMouseWheel(-float(event.wheel.y), GetKeyModifierState());
        default:
            return true;
    }
}
