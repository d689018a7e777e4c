// Runs the test cartridge headless for a number of frames and, when the run ends, writes what
// the cartridge left behind: the NMI handler's cycles in the last frame and the work RAM.
//
//   cart_runner CART.nes FRAMES STATE_FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "smoke.h"

static const char* state_path;
static std::vector<uint8_t> image;

static void write_state() {
    FILE* out = std::fopen(state_path, "w");
    if (!out) return;
    std::fprintf(out, "frames %llu\nnmi_cycles %u\nbank %d\nram", (unsigned long long)host_frame,
                 frame_cycles, prg_bank);
    for (int i = 0; i < 2048; ++i) std::fprintf(out, "%s%02X", i % 32 ? " " : "\n", work_ram[i]);
    std::fprintf(out, "\ncart_ram");
    for (int i = 0; i < 64; ++i) std::fprintf(out, "%s%02X", i % 32 ? " " : "\n", cart_ram[0xC90 + i]);
    std::fprintf(out, "\n");
    std::fclose(out);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cart_runner CART.nes FRAMES STATE_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (image.size() < 16 + 0x4000) {
        std::fprintf(stderr, "%s: not a cartridge image\n", argv[1]);
        return 1;
    }
    int prg_banks = image[4];
    int mapper = (image[6] >> 4) | (image[7] & 0xF0);
    if (!mapper_init(image.data() + 16, prg_banks, mapper, image[6] & 1)) return 1;
    runtime_reset();
    smoke_frames = std::atoi(argv[2]);
    smoke_output = "/dev/null";
    state_path = argv[3];
    std::atexit(write_state);
    start_game();
}
