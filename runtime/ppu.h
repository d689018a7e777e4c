// The picture processor's registers and memories as the game writes them through
// $2000-$2007 (mirrored through $3FFF by the bus).
//
// The runtime renders whole frames after the NMI handler instead of scanline by scanline, so
// the one piece of mid-frame timing the game depends on, the sprite-0 hit it polls to time
// its status-bar split, is produced by counting $2002 polls. The scroll and control values in
// force when the hit is reported are captured and tell the renderer how to draw the rows above
// the split.
#pragma once

#include <cstdint>

#include "mapper.h"

extern uint8_t nametable_ram[4096];  // two 1 KB tables at $000 and $400 are used by mirroring
extern uint8_t palette_ram[32];      // PPU $3F00-$3F1F, mirrored through $3FFF
extern uint8_t oam[256];             // 64 sprites of Y, tile, attributes, X

struct PpuRegisters {
    uint8_t ctrl;      // $2000: 7 NMI enable, 5 8x16 sprites, 4 background table $1000,
                       //        3 sprite table $1000, 2 increment 32, 1-0 nametable select
    uint8_t mask;      // $2001: 4 sprites on, 3 background on, 2 sprites in left 8 pixels,
                       //        1 background in left 8 pixels
    uint8_t status;    // $2002: 7 vertical blank, 6 sprite-0 hit
    uint8_t oam_addr;  // $2003
    uint8_t scroll_x, scroll_y;  // the last $2005 pair; cleared at every frame start
    uint16_t vram_addr;          // $2006/$2007 address, incremented unmasked; accesses use 14 bits
    int32_t write_latch;         // 0 or 1, shared by $2005 and $2006; a $2002 read clears it
    uint8_t read_buffer;         // $2007 read buffer
    uint16_t temp_addr;  // internal scroll latch: 0-4 coarse X, 5-9 coarse Y,
                         //                        10-11 nametable, 12-14 fine Y
    uint8_t fine_x;      // 0-7
    uint16_t cur_addr;          // set only by a completed $2006 pair
    int32_t scroll_after_addr;  // 1 after a $2005 pair, 0 after a $2006 pair
    // Status-bar split capture, cleared at every frame start.
    uint8_t split_ctrl;  // ctrl & $38 when the hit was reported
    uint8_t split_scroll_x, split_scroll_y;
    int32_t poll_count;         // $2002 reads without the flag since the last reset
    int32_t split_seen;         // a split was detected this frame
    int32_t sprite0_poll_mode;  // 1: poll-count heuristic (always); 0: line-based
    int32_t sprite0_hit_line;   // line of the sprite-0 hit, 240 when none
};

extern PpuRegisters ppu;

// Puts every register and latch back to its power-on value (the write latch, the VRAM address,
// the read buffer, the OAM address, the sprite-0 poll count, ...); the memories stay as they are.
void ppu_reset();

// register is one of $2000-$2007 (the bus passes $2000 + (address & 7)).
void ppu_write_register(uint16_t reg, uint8_t value);
uint8_t ppu_read_register(uint16_t reg);

// Where the 1 KB table shown in quadrant q of the picture's four (0 top left, 1 top right,
// 2 bottom left, 3 bottom right) lies in nametable_ram under a mirroring mode: modes 0 and 1
// show one table everywhere; 3 (horizontal) pairs quadrants 0/1 and 2/3; 2 (vertical) and
// anything else pairs 0/2 and 1/3.
inline int32_t nametable_quadrant_base(int32_t q, int32_t mirroring) {
    switch (mirroring) {
    case MIRROR_SINGLE_0: return 0x000;
    case MIRROR_SINGLE_1: return 0x400;
    case MIRROR_HORIZONTAL: return (q >> 1) * 0x400;
    default: return (q & 1) * 0x400;
    }
}

// The byte of nametable_ram that the PPU address (in $2000-$3EFF) names under the mapper's
// mirroring mode; $3000-$3EFF reach the same bytes as $2000-$2EFF.
uint16_t ppu_nametable_offset(uint16_t addr, int32_t mirroring);
// The palette_ram index of a PPU address in $3F00-$3FFF: $3F10/$3F14/$3F18/$3F1C are the
// backdrop entries $3F00/$3F04/$3F08/$3F0C.
uint8_t ppu_palette_index(uint16_t addr);

// ---- Graphics-asset override hook points ----------------------------------------------------

// The override watches uploads of tile data. While active() returns 1 the PPU reports each
// completed $2006 address and each $2007 write into pattern memory. No start-up path installs
// the hooks; null pointers mean the override is absent.
struct ChrOverrideHooks {
    int32_t (*active)();
    void (*on_ppuaddr)(uint16_t addr);
    void (*on_chr_write)(uint16_t addr, uint8_t value);
};
extern ChrOverrideHooks chr_override_hooks;

// ---- Diagnostic state -----------------------------------------------------------------------

struct ScrollWriteRecord {
    uint64_t host_frame;
    uint8_t value;
    uint8_t latch;  // write_latch before the write
};

struct ScrollCopy {
    uint8_t scroll_x, scroll_y;
    uint16_t temp_addr;
    uint64_t host_frame;
};

constexpr int32_t SCROLL_LOG_SIZE = 64;
constexpr int32_t SPLIT_LIST_SIZE = 8;
constexpr int32_t PPU_TRACE_LINE_LIMIT = 50000;
constexpr int32_t PPU_2006_PRINT_LIMIT = 30;

struct PpuDiagnostics {
    ScrollWriteRecord scroll_log[SCROLL_LOG_SIZE];  // one entry per $2005 write
    int32_t scroll_log_next;                        // 0-63
    int32_t scroll_log_count;                       // saturates at 64
    ScrollCopy temp_copy;                           // taken by ppu_scroll_from_temp
    ScrollCopy frame_copy;  // taken by ppu_frame_scroll_copy, every rendered frame
    int32_t splits[SPLIT_LIST_SIZE];
    int32_t split_count;
    uint64_t split_frame;  // the host frame the split list belongs to
    int32_t trace_lines;   // lines written to ppu_trace_file this run
    int32_t print_2006_count;
    int32_t chr_trap_done;
};
extern PpuDiagnostics ppu_diagnostics;

// ---- Accessors ------------------------------------------------------------------------------

void ppu_get_write_latch(uint8_t* first, uint8_t* second);
void ppu_set_write_latch(uint8_t latch);
uint8_t ppu_get_read_buffer();
void ppu_set_read_buffer(uint8_t value);
uint16_t ppu_get_vram_addr();
void ppu_set_vram_addr(uint16_t addr);

// scroll_x/scroll_y from the internal scroll latch (and the first copy taken).
void ppu_scroll_from_temp();
// scroll_x/scroll_y and the nametable bits of ctrl from the internal current address.
void ppu_scroll_from_cur();
void ppu_frame_scroll_copy();
uint16_t ppu_get_temp_addr();
int32_t ppu_get_scroll_after_addr();
uint8_t ppu_get_fine_x();
ScrollCopy ppu_get_temp_copy();
ScrollCopy ppu_get_frame_copy();

struct PpuScrollState {
    uint16_t temp_addr;
    uint8_t fine_x;
    int32_t scroll_after_addr;
    ScrollCopy temp_copy, frame_copy;
};
void ppu_get_scroll_state(PpuScrollState* out);
void ppu_set_scroll_state(const PpuScrollState* state);

// Notes a split value for this host frame; returns its index, or 8 when the list is full.
int32_t ppu_note_split(int32_t value);
void ppu_get_splits(int32_t out[SPLIT_LIST_SIZE], int32_t* count, uint64_t* frame);
void ppu_scroll_log_info(int32_t* count, int32_t* next);
const ScrollWriteRecord* ppu_scroll_log();
