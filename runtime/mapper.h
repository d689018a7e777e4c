// The cartridge's bank-switching hardware: MMC1 (mapper 1, this game's), MMC3 (mapper 4) and
// GxROM (mapper 66). Any other mapper number is a board without registers.
#pragma once

#include <cstdint>

// The mapper record that save states carry: 44 bytes, little-endian, unlisted bytes 0.
struct MapperState {
    int32_t mapper;            // 0
    uint8_t mmc1_shift;        // 4 (5-7 zero)
    int32_t mmc1_count;        // 8
    uint8_t mmc1_control;      // 12
    uint8_t mmc1_chr0;         // 13
    uint8_t mmc1_chr1;         // 14
    uint8_t mmc1_prg;          // 15
    int32_t prg_bank;          // 16
    int32_t mirroring;         // 20
    uint8_t mmc3_select;       // 24
    uint8_t mmc3_regs[8];      // 25
    uint8_t mmc3_irq_latch;    // 33
    uint8_t mmc3_irq_counter;  // 34 (35 zero)
    int32_t mmc3_irq_reload;   // 36
    int32_t mmc3_irq_enable;   // 40
};
constexpr int MAPPER_STATE_SIZE = 44;
void mapper_state_to_bytes(const MapperState& state, uint8_t out[MAPPER_STATE_SIZE]);
void mapper_state_from_bytes(const uint8_t in[MAPPER_STATE_SIZE], MapperState& state);

// The 16 KB bank mapped at $8000-$BFFF; read by the dispatcher to pick a translation.
extern int32_t prg_bank;

// Mirroring modes: 0 single first table, 1 single second table, 2 vertical, 3 horizontal.
enum { MIRROR_SINGLE_0 = 0, MIRROR_SINGLE_1 = 1, MIRROR_VERTICAL = 2, MIRROR_HORIZONTAL = 3 };

// Returns false (with a message on stderr) for an image without a PRG bank.
bool mapper_init(const uint8_t* prg_rom, int32_t prg_count, int32_t mapper, int32_t vertical);
void mapper_init_chr(const uint8_t* chr_rom, int32_t chr_count);
void mapper_write(uint16_t addr, uint8_t value);
const uint8_t* prg_window_8000();
const uint8_t* prg_window_c000();
uint8_t prg_read(uint16_t addr);
int32_t mapper_mirroring();
int32_t mmc3_clock_scanline();
void mapper_save(MapperState* out);
void mapper_restore(const MapperState* state);

using ChrUploadHook = void (*)(uint8_t* chr, int32_t size, void* user);
void mapper_set_chr_hook(ChrUploadHook hook, void* user);

int32_t mapper_number();
void set_prg_bank(int32_t bank);
int32_t prg_bank_count();
// The 16 KB PRG bank index of the loaded image; null for an index outside it or without one.
const uint8_t* prg_bank_data(int32_t index);
void mmc3_chr_regs(uint8_t out[6], uint8_t* select);

// MMC3 diagnostics, kept for inspection only.
struct Mmc3MirrorRecord {
    uint64_t host_frame;
    uint8_t value;
    const char* label;
};
struct Mmc3ChrRecord {
    uint64_t host_frame;
    uint8_t regs[6];
    uint8_t select;
    const char* label;
};
void mmc3_mirror_stats(int32_t* write_count, uint8_t* last_value, uint64_t* last_frame);
const Mmc3MirrorRecord* mmc3_mirror_log(int32_t* count, int32_t* next);
const Mmc3ChrRecord* mmc3_chr_log(int32_t* count, int32_t* next);
