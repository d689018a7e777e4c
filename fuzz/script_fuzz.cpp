// Scripts from any file: loading, then up to 200 frames of steps. Commands that would touch
// files named by the input (SAVE_STATE, LOAD_STATE) are turned into LOG lines before the steps
// run, and screenshot requests are taken and dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "script.h"

static uint8_t ram[2048];

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file("input.script", data, size);
    script_reset();
    if (!script_load(path.c_str())) {
        if (script_pad_override() != -1) fuzz_fail("a refused script left commands behind");
        return 0;
    }
    // Every command takes a line of at least 4 bytes, the last one 3.
    if (script_commands.size() > size / 4 + 1) fuzz_fail("more commands than the file has lines");
    for (ScriptCommand& cmd : script_commands) {
        if (std::strlen(script_command_text(cmd)) > SCRIPT_TEXT_MAX) fuzz_fail("a text longer than a command holds");
        if (cmd.kind == SCRIPT_SAVE_STATE || cmd.kind == SCRIPT_LOAD_STATE) cmd.kind = SCRIPT_LOG;
        if (cmd.num < 0 && cmd.kind != SCRIPT_TRIGGER) fuzz_fail("a negative count or address");
    }
    char shot[256];
    for (uint64_t frame = 0; frame < 200 && script_exit_code() < 0; ++frame) {
        script_step(frame, ram);
        script_take_screenshot(shot, sizeof shot);
    }
    return 0;
}
