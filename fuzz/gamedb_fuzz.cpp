// gamedb.json from any file. Every entry read has a digest text and values that the scanner
// took from between double quotes; a ROM is looked up in what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "nes_launcher.h"

static std::string rom_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    uint8_t rom[16 + 64] = {'N', 'E', 'S', 0x1A, 1, 0, 0x02, 0};
    rom_path = fuzz_write_file("game.nes", rom, sizeof rom);
    return 0;
}

static size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_write_file("gamedb.json", data, size);
    nes_launcher::load_game_db(fuzz_scratch_dir());
    std::string text(reinterpret_cast<const char*>(data), size);
    if (nes_launcher::game_db.size() > count_of(text, "\"crc\"")) fuzz_fail("more entries than \"crc\" keys");
    for (const nes_launcher::GameDbEntry& entry : nes_launcher::game_db)
        if (entry.name.find('"') != std::string::npos || entry.region.find('"') != std::string::npos)
            fuzz_fail("a value with a double quote in it");
    nes_launcher::LauncherView view;
    nes_launcher::inspect_rom(view, nes_launcher::GameInfo{}, rom_path);
    if (!view.rom_loaded || view.rom_title.empty()) fuzz_fail("the ROM was not inspected");
    return 0;
}
