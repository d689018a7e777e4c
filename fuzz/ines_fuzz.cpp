// The program's iNES loader on any file: the header checks, the images handed to the mapper,
// then a few bank switches and reads through every PRG window, so that a header the loader
// accepts can never make the mapper reach outside the image.
#include <cstddef>
#include <cstdint>

#include "bus.h"
#include "fuzz_support.h"
#include "machine.h"
#include "mapper.h"
#include "runner.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file("rom.nes", data, size);
    if (!runner_load_rom(path.c_str())) return 0;
    runtime_reset();
    // The image's last bytes drive the mapper's registers, as game code would.
    size_t writes = size < 64 ? size : 64;
    for (size_t i = 0; i + 1 < writes; i += 2) {
        const uint8_t* w = data + size - writes + i;
        bus_write(uint16_t(0x8000 | (w[0] << 8) | w[1]), w[1]);
        for (uint32_t addr = 0x6000; addr <= 0xFFFF; addr += 0x0FFF) bus_read(uint16_t(addr));
    }
    return 0;
}
