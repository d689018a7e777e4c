// The launcher's system interface on SDL2 (time, cursors, clipboard) and the translation of
// SDL2 events into the user-interface context's input.
#pragma once

#include <SDL.h>

#include <functional>

#include "Rml.h"

class SystemInterface_SDL : public Rml::SystemInterface {
public:
    SystemInterface_SDL();
    ~SystemInterface_SDL() override;

    void SetWindow(SDL_Window* window) { window_ = window; }

    // Seconds since the first call (process-wide).
    double GetElapsedTime() override;
    void SetMouseCursor(const Rml::String& cursor_name) override;
    void SetClipboardText(const Rml::String& text) override;
    void GetClipboardText(Rml::String& text) override;
    // Tells whether Escape, taken now, would end the launcher (on the dashboard, nothing open);
    // none (before the document shows, and after): it always would.
    void SetEscapeEnds(std::function<bool()> escape_ends) { escape_ends_ = std::move(escape_ends); }
    // While a layout is tried, made or drawn (or a file waited for) the window's events are read
    // and left queued for the event loop. A close of the window among them stops the wait
    // (EndAsked), and so does Escape where it ends the launcher: pressed on the dashboard, with
    // no input before it that could open a view or a dialog. Escape anywhere else is left to the
    // event loop, which takes it as "back" once the layout or the drawing is done.
    bool KeepWaitingForLayout() override;
    // The window was closed, or Escape pressed on the dashboard, while a layout was tried: the
    // launcher ends.
    bool EndAsked() const { return end_asked_; }

private:
    bool end_asked_ = false;
    std::function<bool()> escape_ends_;
    SDL_Window* window_ = nullptr;
    SDL_Cursor* cursor_default_ = nullptr;
    SDL_Cursor* cursor_move_ = nullptr;
    SDL_Cursor* cursor_pointer_ = nullptr;
    SDL_Cursor* cursor_resize_ = nullptr;
    SDL_Cursor* cursor_cross_ = nullptr;
    SDL_Cursor* cursor_text_ = nullptr;
    SDL_Cursor* cursor_unavailable_ = nullptr;
};

namespace RmlSDL {
// Hands one SDL event to the context; true when the context did not consume it.
bool InputEventHandler(Rml::Context* context, const SDL_Event& event);
// The context's key identifier of an SDL keycode; KI_UNKNOWN (0) for keys it does not know.
Rml::Input::KeyIdentifier ConvertKey(int sdl_key);
// SDL's button number (1 left, 2 middle, 3 right) as the context's button index.
int ConvertMouseButton(int sdl_mouse_button);
// The context's modifier bits of SDL's current modifier state.
int GetKeyModifierState();
}  // namespace RmlSDL
