/*
 * Holds the keyboard and gamepad bindings for both players and the light-gun switches, reads them
 * from a keybinds.ini beside the program, and writes that file when it is missing. keybinds_load
 * resolves the path and reads the whole file. It then either parses it line by line into the
 * global tables or, when the file is missing, generates it from the bindings in force.
 * keybinds_parse reads the resolved path again without generating. Parsing overwrites only the
 * entries it understands, so the defaults (or earlier values) stay for anything absent or
 * malformed, and keybinds_reset puts all of them back.
 */
#include "keybinds.h"

#include <SDL.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "safe_file.h"
#include "text.h"

// This order is used everywhere: index k is a key name in the file and bit 7 - k of the pad byte.
const char* const pad_key_names[PAD_KEY_COUNT] = {"a",  "b",    "select", "start",
                                                  "up", "down", "left",   "right"};

constexpr int32_t DEADZONE_MAX = 32767;  // the largest stick deflection SDL reports

// Entry 0 is player 1 and entry 1 is player 2; each lists its scancodes in pad_key_names order.
static const KeyBindings default_key_bindings[2] = {
    // Z, X, Tab, Return, Up, Down, Left, Right
    {{SDL_SCANCODE_Z, SDL_SCANCODE_X, SDL_SCANCODE_TAB, SDL_SCANCODE_RETURN, SDL_SCANCODE_UP,
      SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT}},
    // K, L, Right Shift, Backslash, W, S, A, D
    {{SDL_SCANCODE_K, SDL_SCANCODE_L, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_W,
      SDL_SCANCODE_S, SDL_SCANCODE_A, SDL_SCANCODE_D}},
};

// One bit per SDL controller button, so a mask holds buttons 0 to 31.
static constexpr uint32_t button_bit(SDL_GameControllerButton button) { return 1u << button; }

// Each pad key answers to any button in its mask: A to the A or B button, B to X or Y, and the
// others to one button each.
static const PadBindings default_pad_bindings = {
    {button_bit(SDL_CONTROLLER_BUTTON_A) | button_bit(SDL_CONTROLLER_BUTTON_B),
     button_bit(SDL_CONTROLLER_BUTTON_X) | button_bit(SDL_CONTROLLER_BUTTON_Y),
     button_bit(SDL_CONTROLLER_BUTTON_BACK), button_bit(SDL_CONTROLLER_BUTTON_START),
     button_bit(SDL_CONTROLLER_BUTTON_DPAD_UP), button_bit(SDL_CONTROLLER_BUTTON_DPAD_DOWN),
     button_bit(SDL_CONTROLLER_BUTTON_DPAD_LEFT), button_bit(SDL_CONTROLLER_BUTTON_DPAD_RIGHT)},
    16000,
    1,
};

KeyBindings key_bindings[2] = {default_key_bindings[0], default_key_bindings[1]};
PadBindings pad_bindings[2] = {default_pad_bindings, default_pad_bindings};
// These are zero-initialised as globals, so the light gun's mouse and crosshair stay off unless
// the file turns them on.
int32_t zapper_mouse, zapper_crosshair;
// Empty until keybinds_resolve_path fills it; keybinds_load does nothing while it stays empty.
char keybinds_path[512];

// Leaves keybinds_path alone, so keybinds_parse can read the same file again on top of the
// defaults.
void keybinds_reset() {
    key_bindings[0] = default_key_bindings[0];
    key_bindings[1] = default_key_bindings[1];
    pad_bindings[0] = pad_bindings[1] = default_pad_bindings;
    zapper_mouse = zapper_crosshair = 0;
}

// Any player but 1 gets player 2's bindings, so the index is always 0 or 1.
PadBindings* pad_bindings_for(int32_t player) { return &pad_bindings[player == 1 ? 0 : 1]; }
int32_t zapper_mouse_enabled() { return zapper_mouse; }
int32_t zapper_crosshair_enabled() { return zapper_crosshair; }
const KeyBindings* key_bindings_p1() { return &key_bindings[0]; }

// ---- Reading ------------------------------------------------------------------------------

enum Section { SECTION_NONE, SECTION_PLAYER1, SECTION_PLAYER2, SECTION_ZAPPER, SECTION_GAMEPAD1, SECTION_GAMEPAD2 };

// Compares exactly; parse_keybinds lowercases the key first, so a line such as A = Z still finds
// index 0.
static int key_index(const char* key) {
    for (int k = 0; k < PAD_KEY_COUNT; ++k)
        if (std::strcmp(key, pad_key_names[k]) == 0) return k;
    return -1;
}

// The text between the brackets is neither trimmed nor lowercased here, so only these exact names
// match. Any other name gives SECTION_NONE, whose lines are ignored until the next header.
static Section section_named(const char* name) {
    static const struct { const char* name; Section section; } sections[] = {
        {"player1", SECTION_PLAYER1},   {"player2", SECTION_PLAYER2},
        {"zapper", SECTION_ZAPPER},     {"gamepad1", SECTION_GAMEPAD1},
        {"gamepad2", SECTION_GAMEPAD2},
    };
    for (const auto& entry : sections)
        if (std::strcmp(name, entry.name) == 0) return entry.section;
    return SECTION_NONE;
}

// SDL's key names first (it ignores case), then a few short names people write.
static SDL_Scancode scancode_named(const char* value) {
    SDL_Scancode code = SDL_GetScancodeFromName(value);
    if (code != SDL_SCANCODE_UNKNOWN) return code;
    static const struct { const char* alias; SDL_Scancode code; } aliases[] = {
        {"enter", SDL_SCANCODE_RETURN},  {"return", SDL_SCANCODE_RETURN},
        {"tab", SDL_SCANCODE_TAB},       {"space", SDL_SCANCODE_SPACE},
        {"lshift", SDL_SCANCODE_LSHIFT}, {"rshift", SDL_SCANCODE_RSHIFT},
        {"backslash", SDL_SCANCODE_BACKSLASH}, {"escape", SDL_SCANCODE_ESCAPE},
    };
    // The value is not lowercased, so an alias matches only when written in lower case as listed
    // here.
    for (const auto& entry : aliases)
        if (std::strcmp(value, entry.alias) == 0) return entry.code;
    return SDL_SCANCODE_UNKNOWN;
}

// Copies at most limit characters and lowercases them: True, YES and 1 count as true; anything
// else, an empty value included, counts as false.
static bool is_true(const char* value, size_t limit) {
    char text[160];
    std::snprintf(text, sizeof text, "%.*s", int(limit), value);
    lower_case(text);
    return std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0 ||
           std::strcmp(text, "yes") == 0;
}

static uint32_t button_mask_from(const char* value) {
    char text[160];
    // A value longer than 159 characters is cut there before it is split.
    std::snprintf(text, sizeof text, "%.159s", value);
    lower_case(text);
    uint32_t mask = 0;
    char* save = nullptr;
    // Tokens split on commas, spaces and tabs, so a, b sets bits 0 and 1 (mask 3). An unknown
    // name, none included, makes SDL return -1 and adds nothing, so none alone gives mask 0 and
    // unbinds the key.
    for (char* token = strtok_r(text, ", \t", &save); token; token = strtok_r(nullptr, ", \t", &save)) {
        int button = SDL_GameControllerGetButtonFromString(token);
        if (button >= 0 && button <= 31) mask |= 1u << button;
    }
    return mask;
}

static void parse_key_line(Section section, const char* key, const char* value) {
    switch (section) {
    case SECTION_PLAYER1:
    case SECTION_PLAYER2: {
        int k = key_index(key);
        SDL_Scancode code = scancode_named(value);
        // An unknown key name or an unknown key text leaves the binding as it was.
        if (k >= 0 && code != SDL_SCANCODE_UNKNOWN)
            key_bindings[section == SECTION_PLAYER1 ? 0 : 1].scancode[k] = code;
        break;
    }
    case SECTION_ZAPPER:
        // Any value that is not one of the true words turns the switch off.
        if (std::strcmp(key, "mouse") == 0) zapper_mouse = is_true(value, 159);
        if (std::strcmp(key, "crosshair") == 0) zapper_crosshair = is_true(value, 159);
        break;
    case SECTION_GAMEPAD1:
    case SECTION_GAMEPAD2: {
        PadBindings& pad = pad_bindings[section == SECTION_GAMEPAD1 ? 0 : 1];
        if (std::strcmp(key, "deadzone") == 0) {
            // A value that is not a number reads as 0; for example 40000 becomes 32767, and -5
            // becomes 0.
            long deadzone = std::strtol(value, nullptr, 10);
            // A threshold outside the stick's range would make it always or never press.
            pad.deadzone = int32_t(deadzone < 0 ? 0 : deadzone > DEADZONE_MAX ? DEADZONE_MAX : deadzone);
        } else if (std::strcmp(key, "analog") == 0) {
            pad.analog = is_true(value, 15);
        } else {
            int k = key_index(key);
            // The new mask replaces the key's buttons whole rather than adding to them.
            if (k >= 0) pad.buttons[k] = button_mask_from(value);
        }
        break;
    }
    case SECTION_NONE: break;
    }
}

// Reads keybinds_path whole into bytes; false, with a word when it is something other than a
// file that cannot be opened, when the default bindings stay.
static bool read_keybinds_file(std::vector<uint8_t>& bytes, FileCheck& check) {
    if (file_read_all(keybinds_path, bytes, SETTINGS_FILE_MAX_BYTES, &check)) return true;
    if (check.error != FILE_OPEN_SYSTEM)
        std::fprintf(stderr, "[Keybinds] %s is %s; the default bindings are used\n", keybinds_path,
                     check.reason().c_str());
    return false;
}

static void parse_keybinds(const std::vector<uint8_t>& bytes) {
    // A section stays in force across lines until the next header; pairs that come before any
    // header fall in SECTION_NONE and are dropped.
    Section section = SECTION_NONE;
    TextLines lines(bytes.data(), bytes.size());
    std::string text;
    for (int line_number = 1; lines.next(text); ++line_number) {
        // An over-long line is one line, skipped whole: its tail is never read as a binding.
        if (text.size() > TEXT_LINE_MAX) {
            std::fprintf(stderr, "[Keybinds] Line %d of %s is longer than %zu characters; skipped\n",
                         line_number, keybinds_path, TEXT_LINE_MAX);
            continue;
        }
        char* line = trim(text.data());
        if (!line[0] || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            char* close = std::strchr(line, ']');
            // A header without a closing bracket takes the rest of the line as its name.
            if (close) *close = '\0';
            section = section_named(line + 1);
            continue;
        }
        char* equals = std::strchr(line, '=');
        if (!equals) continue;
        *equals = '\0';
        char* key = trim(line);
        char* value = trim(equals + 1);
        // Only the key is lowercased; the value keeps its case for SDL's name lookup and for the
        // aliases.
        lower_case(key);
        parse_key_line(section, key, value);
    }
    // This is printed even when no line matched anything.
    std::printf("[Keybinds] Loaded %s\n", keybinds_path);
}

// ---- Writing the default file ----------------------------------------------------------------

static const char* scancode_text(int32_t scancode) {
    const char* name = SDL_GetScancodeName(SDL_Scancode(scancode));
    // A scancode SDL has no name for is written as Unknown, so the line still carries a value.
    return name && name[0] ? name : "Unknown";
}

static void write_key_section(FILE* file, const char* name, const KeyBindings& keys) {
    std::fprintf(file, "[%s]\n", name);
    for (int k = 0; k < PAD_KEY_COUNT; ++k)
        std::fprintf(file, "%s = %s\n", pad_key_names[k], scancode_text(keys.scancode[k]));
    std::fputs("\n", file);
}

static void keybinds_write_pad_section(FILE* file, const char* name, const PadBindings& pad) {
    std::fprintf(file, "[%s]\n", name);
    for (int k = 0; k < PAD_KEY_COUNT; ++k) {
        std::fprintf(file, "%s = ", pad_key_names[k]);
        bool any = false;
        // Buttons are written by SDL's own names, joined by commas, so button_mask_from reads the
        // same mask back; an empty mask is written as none, which reads back as 0.
        for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
            if (!(pad.buttons[k] & (1u << button))) continue;
            const char* button_name = SDL_GameControllerGetStringForButton(SDL_GameControllerButton(button));
            std::fprintf(file, "%s%s", any ? "," : "", button_name ? button_name : "");
            any = true;
        }
        std::fputs(any ? "\n" : "none\n", file);
    }
    std::fprintf(file, "deadzone = %d\n", pad.deadzone);
    std::fprintf(file, "analog = %s\n", pad.analog ? "true" : "false");
    std::fputs("\n", file);
}

// Writes the player sections first, then the zapper switches, then both gamepads, under the
// section names that section_named accepts.
static void keybinds_write(FILE* file) {
    std::fputs("# NES Controller Keybinds\n"
               "# Edit key names to customize. Use SDL key names.\n"
               "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
               "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n\n",
               file);
    write_key_section(file, "player1", key_bindings[0]);
    write_key_section(file, "player2", key_bindings[1]);
    // The light-gun switches are always written off: turning them on is the user's choice.
    std::fputs("[zapper]\n"
               "# Set mouse = true to use the mouse as a Zapper light gun.\n"
               "# Left click = trigger, mouse position = aim point.\n"
               "mouse = false\n"
               "# Set crosshair = true to show a crosshair at the aim point.\n"
               "crosshair = false\n\n",
               file);
    std::fputs("# Gamepad bindings (SDL game-controller button names).\n"
               "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
               "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
               "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
               "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
               "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n\n",
               file);
    keybinds_write_pad_section(file, "gamepad1", pad_bindings[0]);
    keybinds_write_pad_section(file, "gamepad2", pad_bindings[1]);
}

// The file appears whole or not at all: one cut short would be read as it is at the next start
// and never written again.
static void keybinds_generate() {
    ReplacementFile out;
    FileWriteStatus status = replacement_open(out, keybinds_path, KEYBINDS_FILE);
    // Nothing is written when the replacement cannot be opened, and the commit comes only after
    // all of the text has been written.
    if (status.ok()) {
        keybinds_write(out.file);
        status = replacement_commit(out);
    }
    if (!status.ok()) {
        std::fprintf(stderr, "[Keybinds] Cannot write %s (%s); the default bindings are used\n",
                     keybinds_path, status.reason().c_str());
        return;
    }
    std::printf("[Keybinds] Generated %s\n", keybinds_path);
}

// ---- Finding the file ----------------------------------------------------------------------

void keybinds_resolve_path(const char* program_path) {
    keybinds_path[0] = '\0';
    const char* slash = program_path ? std::strrchr(program_path, '/') : nullptr;
    const char* backslash = program_path ? std::strrchr(program_path, '\\') : nullptr;
    // Whichever separator comes last wins, so both kinds of path work: in C:\games/nes\run.exe the
    // backslash after nes is used.
    const char* separator = !backslash || (slash && slash > backslash) ? slash : backslash;
    if (!separator) {
        // A bare program name, or a null path, puts the file in the working directory.
        std::snprintf(keybinds_path, sizeof keybinds_path, "keybinds.ini");
        return;
    }
    // The length keeps the separator: for /opt/nes/run it is 9, giving /opt/nes/keybinds.ini.
    size_t directory_length = size_t(separator - program_path) + 1;
    // The limit leaves room in the 512-byte buffer for keybinds.ini (12 characters) and the
    // terminating zero.
    if (directory_length >= 498) return;  // no room for the name: the defaults stay in force
    std::snprintf(keybinds_path, sizeof keybinds_path, "%.*skeybinds.ini", int(directory_length),
                  program_path);
}

// Reads the path already resolved without resetting first, so settings missing from the file keep
// their current values; a missing file is not generated here.
void keybinds_parse() {
    FileCheck check;
    std::vector<uint8_t> bytes;
    if (read_keybinds_file(bytes, check)) parse_keybinds(bytes);
}

// Resolves the path, then reads it; the path stays in keybinds_path for later calls to
// keybinds_parse.
void keybinds_load(const char* program_path) {
    keybinds_resolve_path(program_path);
    if (!keybinds_path[0]) return;
    // Only a missing file is generated: writing to whatever else stands there (a FIFO, a
    // device) could wait for ever or destroy something that is not ours. The file is examined by
    // reading it, so that a name that does not answer holds the start no longer than its read.
    FileCheck check;
    std::vector<uint8_t> bytes;
    if (read_keybinds_file(bytes, check)) parse_keybinds(bytes);
    else if (check.missing()) keybinds_generate();
}
