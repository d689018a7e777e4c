// The settings files in the executable's directory: config.ini holds the display, audio and
// input settings, rom.cfg the path of the last ROM that was chosen.
//
// config.ini is line based: "Key = value" lines, "#" and ";" comments and "[Section]" headers
// (ignored: a key counts in whichever section it stands). Unknown keys are ignored; values are
// clamped to their ranges when read. Both files are written through a temporary file and a
// rename, so a failed write leaves the old file as it was.
#pragma once

#include <cstdint>

// Twelve settings in the order of config.ini's keys and of the launcher's copy.
struct RuntimeSettings {
    int32_t window_scale;      // WindowScale 1-8 (default 3)
    int32_t fullscreen;        // Fullscreen 0/1 (0)
    int32_t integer_scale;     // IntegerScale 0/1 (1)
    int32_t linear_filter;     // LinearFilter 0/1 (0)
    int32_t renderer;          // Renderer 0 accelerated, 1 software (0)
    int32_t widescreen;        // Widescreen 0/1 (0); stored only, the picture is 256 wide
    int32_t volume;            // Volume 0-100 percent (100)
    int32_t player1_source;    // Player1Source 0 none, 1 keyboard, 2 game controller (1)
    int32_t player2_source;    // Player2Source (2)
    int32_t player1_deadzone;  // Player1Deadzone 0-100 (30); stored only
    int32_t player2_deadzone;  // Player2Deadzone 0-100 (30); stored only
    int32_t skip_launcher;     // SkipLauncher 0/1 (0)
};
static_assert(sizeof(RuntimeSettings) == 48);

extern RuntimeSettings runtime_settings;

// The executable's directory followed by "config.ini", in a buffer that the next call
// overwrites; empty when the executable's directory is unknown (see startup.h).
const char* config_path();
// Resets runtime_settings to the defaults and reads the file over them. A missing file, or an
// empty path, leaves the defaults.
void config_load(const char* path);
// Writes runtime_settings; a failure is reported on stderr and the run goes on.
void config_save(const char* path);
void default_settings(RuntimeSettings* settings);

constexpr int ROM_PATH_SIZE = 512;  // a ROM path of at most 511 characters

// The executable's directory followed by "rom.cfg" (empty when the directory is unknown).
void rom_cfg_path(char out[ROM_PATH_SIZE]);
// The stored path, or an empty text when there is none. A stored path longer than 511
// characters is refused with a message rather than cut to another file's name.
void rom_cfg_load(char out[ROM_PATH_SIZE]);
// Stores rom_path (startup.h).
void rom_cfg_save();
