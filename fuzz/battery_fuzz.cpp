// Battery saves from any file. The first byte picks the way the file arrives: as the game's own
// save, as the legacy save to migrate, read only (smoke runs), or imported by the launcher; the
// rest is the file. Runs in the scratch directory, since saves live in ./saves.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "battery.h"
#include "fuzz_support.h"
#include "machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    if (chdir(fuzz_scratch_dir().c_str()) != 0) fuzz_fail("cannot enter the scratch directory");
    return 0;
}

static void forget_battery_state() {
    sram_save_name[0] = '\0';
    sram_file_path[0] = '\0';
    sram_path_set = 0;
    sram_legacy_path[0] = '\0';
    sram_enabled = 0;
    sram_read_only = 0;
    sram_write_failure_reported = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0] % 4;
    std::error_code ignored;
    std::filesystem::remove_all("saves", ignored);
    std::filesystem::remove("legacy.srm", ignored);
    forget_battery_state();
    std::memset(cart_ram, 0xFF, sizeof cart_ram);

    const char* name = "game";
    switch (mode) {
    case 0:
    case 2:
        std::filesystem::create_directory("saves", ignored);
        fuzz_write_file("saves/game.srm", data + 1, size - 1);
        sram_read_only = mode == 2;
        sram_load(name, 1);
        break;
    case 1:
        fuzz_write_file("legacy.srm", data + 1, size - 1);
        sram_set_legacy_path("legacy.srm");
        sram_load(name, 1);
        break;
    case 3: {
        std::string source = fuzz_write_file("import.srm", data + 1, size - 1);
        sram_set_game_name(name);
        sram_import(source.c_str());
        break;
    }
    }
    // What was loaded is written back unchanged or after a change, as a run would.
    if (sram_enabled) {
        cart_ram[0] ^= 0xFF;
        sram_save_now();
    }
    sram_enabled = 0;  // nothing is left for the exit handler
    return 0;
}
