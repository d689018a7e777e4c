// Loading a save state from any file. The machine is a cartridge of 8 PRG banks whose mapper is
// the one the state names (when the runtime has it), so that every mapper's restore is reached.
// A state that loads must write again and load again: the writer never makes a file that the
// reader refuses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "machine.h"
#include "mapper.h"
#include "savestate.h"

static std::vector<uint8_t> prg(8 * 0x4000, 0xEA);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    mapper_init(prg.data(), 8, 1, 0);
    runtime_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t mapper_field = SAVE_STATE_HEADER_SIZE + 14644;
    int32_t mapper = 1;
    if (size >= mapper_field + 4) std::memcpy(&mapper, data + mapper_field, 4);
    if (mapper < 0 || mapper > 255 || !mapper_init(prg.data(), 8, mapper, 0)) mapper_init(prg.data(), 8, 1, 0);

    std::string path = fuzz_write_file("state.sav", data, size);
    if (!save_state_load(path.c_str())) return 0;
    std::string again = fuzz_scratch_dir() + "/again.sav";
    if (!save_state_write(again.c_str())) fuzz_fail("a loaded state could not be written");
    if (!save_state_load(again.c_str())) fuzz_fail("a state written by the program was refused");
    return 0;
}
