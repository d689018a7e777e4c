// config.ini and rom.cfg from any file. Whatever config.ini holds, the settings read are in
// their ranges, and writing them and reading the file back gives the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "settings.h"
#include "startup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    // exe_dir_path gets the scratch directory with a trailing slash; rom_cfg_load below takes no
    // path, and the test writes rom.cfg into this directory.
    std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", fuzz_scratch_dir().c_str());
    return 0;
}

// Each flag must be exactly 0 or 1; window scale must be 1..8, volume and both dead zones 0..100,
// and both player sources 0..2.
static bool in_ranges(const RuntimeSettings& s) {
    auto flag = [](int32_t v) { return v == 0 || v == 1; };
    return s.window_scale >= 1 && s.window_scale <= 8 && flag(s.fullscreen) && flag(s.integer_scale) &&
           flag(s.linear_filter) && flag(s.renderer) && flag(s.widescreen) && s.volume >= 0 &&
           s.volume <= 100 && s.player1_source >= 0 && s.player1_source <= 2 && s.player2_source >= 0 &&
           s.player2_source <= 2 && s.player1_deadzone >= 0 && s.player1_deadzone <= 100 &&
           s.player2_deadzone >= 0 && s.player2_deadzone <= 100 && flag(s.skip_launcher);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string config = fuzz_write_file("config.ini", data, size);
    config_load(config.c_str());
    // A copy, because config_load overwrites runtime_settings in place and the comparison below
    // needs the first read.
    RuntimeSettings read = runtime_settings;
    if (!in_ranges(read)) fuzz_fail("a setting outside its range");
    // Saves over the same input file, so the second load reads only what config_save wrote.
    config_save(config.c_str());
    config_load(config.c_str());
    // The reread must match the first read byte for byte: every field config_save writes has to
    // come back to the same value.
    if (std::memcmp(&read, &runtime_settings, sizeof read) != 0) fuzz_fail("settings changed when written and read back");

    // The same bytes are fed to the rom.cfg reader.
    fuzz_write_file("rom.cfg", data, size);
    char stored[ROM_PATH_SIZE];
    rom_cfg_load(stored);
    // A path that fits stored has at most ROM_PATH_SIZE - 1 characters before its terminator.
    if (std::strlen(stored) > ROM_PATH_SIZE - 1) fuzz_fail("rom.cfg gave a path too long");
    return 0;
}
