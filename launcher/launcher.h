// The settings launcher that runs before the game: it shows the ROM and save information,
// edits the settings and hands them and the chosen ROM back to start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"
#include "startup.h"

// Shows the launcher window titled title ("NES Launcher" when null), with the settings and
// the game's description, the asset directory and the current ROM path (possibly empty).
// rom_out (rom_out_size bytes) is emptied first and, on 0, holds the ROM the player chose or
// stays empty. Results: 0 play (the settings are copied back), 1 window closed, 2 launcher
// unavailable (the program goes on without it).
int32_t run_launcher(const char* title, RuntimeSettings* settings, RuntimeGameInfo* info,
                     const char* asset_dir, const char* current_rom, char* rom_out,
                     size_t rom_out_size);

// What ends the program at once when the launcher's window is closed (or Escape on the
// dashboard ends it), whatever the launcher is doing: a trial layout, a layout or a drawing. It
// is called once the window, its GL context and the connection to the display are closed, and
// does not return. Left null, the launcher frees what it holds and run_launcher returns 1. A
// program with nothing to keep at that point sets it: the system ends the process for far less
// than freeing the launcher piece by piece costs (on a busy machine, most of a second of
// processor time, and more after trial copies).
extern void (*launcher_closed_ends_program)();
