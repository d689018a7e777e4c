// A stand-in for the launcher until its window is built: it is never available, so start-up
// always goes on to the ROM search.
#include "launcher.h"

int32_t run_launcher(const char* /*title*/, RuntimeSettings* /*settings*/, RuntimeGameInfo* /*info*/,
                     const char* /*asset_dir*/, const char* /*current_rom*/, char* rom_out,
                     size_t rom_out_size) {
    if (rom_out && rom_out_size > 0) rom_out[0] = '\0';
    return 2;
}
