#include "debug_tools.h"

#include <cstdio>

#include "cycles.h"
#include "machine.h"

// The game's per-slot arrays (slot 0 is the hero) and its mode bytes in work RAM.
constexpr uint16_t SLOT_TYPE = 0x034F, SLOT_X = 0x0070, SLOT_Y = 0x0084, SLOT_STATE = 0x00AC;
constexpr uint16_t SLOT_META = 0x0405, SLOT_UNINIT = 0x0492;
constexpr uint16_t GAME_MODE = 0x0012, GAME_SUB = 0x0011;
constexpr int SLOT_COUNT = 12;

void entity_slot_dump(uint64_t frame, const char* tag) {
    std::printf("[%s] frame=%llu entity slots:\n", tag, (unsigned long long)frame);
    for (int s = 0; s < SLOT_COUNT; ++s) {
        if (!work_ram[SLOT_TYPE + s] && !work_ram[SLOT_META + s]) continue;
        std::printf("  slot%d type=$%02X x=$%02X y=$%02X st=$%02X meta=$%02X uninit=$%02X\n", s,
                    work_ram[SLOT_TYPE + s], work_ram[SLOT_X + s], work_ram[SLOT_Y + s],
                    work_ram[SLOT_STATE + s], work_ram[SLOT_META + s], work_ram[SLOT_UNINIT + s]);
    }
    std::printf("  GameMode=$%02X Sub=$%02X\n", work_ram[GAME_MODE], work_ram[GAME_SUB]);
}

void verify_fallback() {
    if (!verify_mode) return;
    std::fprintf(stderr, "[verify] Nestopia not compiled in, falling back to native\n");
    verify_mode = 0;
}
