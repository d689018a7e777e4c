// keybinds.ini: which keyboard keys (players 1 and 2) and which game-controller buttons
// (gamepads 1 and 2) press the eight buttons of each console controller, and the light-gun
// switches. Read once at start from the program's directory; written with the defaults and
// comments on the format when it is missing.
#pragma once

#include <cstdint>

// The console buttons in file order; key k is bit 7 - k of a pad byte.
enum PadKey {
    PAD_KEY_A, PAD_KEY_B, PAD_KEY_SELECT, PAD_KEY_START,
    PAD_KEY_UP, PAD_KEY_DOWN, PAD_KEY_LEFT, PAD_KEY_RIGHT,
    PAD_KEY_COUNT
};
extern const char* const pad_key_names[PAD_KEY_COUNT];  // "a", "b", "select", ... "right"

struct KeyBindings {
    int32_t scancode[PAD_KEY_COUNT];  // SDL scancodes
};

struct PadBindings {
    uint32_t buttons[PAD_KEY_COUNT];  // bit n: SDL game-controller button n
    int32_t deadzone;                 // left-stick threshold, 0-32767
    int32_t analog;                   // 1: the left stick also presses the directions
};

extern KeyBindings key_bindings[2];  // players 1 and 2
extern PadBindings pad_bindings[2];  // gamepads 1 and 2
extern int32_t zapper_mouse, zapper_crosshair;
extern char keybinds_path[512];  // empty when the program's directory is too long to use

// Puts every binding back to its program-start default.
void keybinds_reset();

// Finds keybinds.ini beside program_path (argv[0]) and reads it, or writes the default file.
void keybinds_load(const char* program_path);
// Sets keybinds_path from the program's path, as keybinds_load does, without reading anything.
void keybinds_resolve_path(const char* program_path);
void keybinds_parse();

PadBindings* pad_bindings_for(int32_t player);  // gamepad 1 for player 1, gamepad 2 otherwise
int32_t zapper_mouse_enabled();
int32_t zapper_crosshair_enabled();
const KeyBindings* key_bindings_p1();
