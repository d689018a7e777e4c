// keybinds.ini from any file: every binding read is one the input code can use.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "keybinds.h"

static std::string program_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    // A program path inside the scratch directory, where each input is written as keybinds.ini
    // before keybinds_load is given this path.
    program_path = fuzz_scratch_dir() + "/corvatine";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_write_file("keybinds.ini", data, size);
    // Reset before each load so bindings left by an earlier input cannot pass or fail the checks
    // for this one.
    keybinds_reset();
    keybinds_load(program_path.c_str());
    for (const PadBindings& pad : pad_bindings) {
        if (pad.deadzone < 0 || pad.deadzone > 32767) fuzz_fail("a dead zone outside the stick's range");
        if (pad.analog != 0 && pad.analog != 1) fuzz_fail("analog is neither 0 nor 1");
    }
    for (const KeyBindings& keys : key_bindings) {
        // Each scancode must lie in 0..511; any negative value fails as well.
        for (int32_t code : keys.scancode)
            if (code < 0 || code >= 512) fuzz_fail("a scancode outside SDL's table");
    }
    return 0;
}
