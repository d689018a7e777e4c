// The picture processor's registers and memories as the game writes them through
// $2000-$2007 (mirrored through $3FFF by the bus).
#pragma once

#include <cstdint>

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
    int32_t write_latch;         // 0 or 1, shared by $2005 and $2006
    uint8_t read_buffer;         // $2007 read buffer
    uint16_t temp_addr;  // internal scroll latch: 0-4 coarse X, 5-9 coarse Y, 10-11 table, 12-14 fine Y
    uint8_t fine_x;
    uint16_t cur_addr;          // set only by a completed $2006 pair
    int32_t scroll_after_addr;  // 1 after a $2005 pair, 0 after a $2006 pair
    // Status-bar split capture, cleared at every frame start.
    uint8_t split_ctrl, split_scroll_x, split_scroll_y;
    int32_t poll_count;  // $2002 reads without the flag since the last reset
    int32_t split_seen;
    int32_t sprite0_poll_mode;  // 1: poll-count heuristic; 0: line-based
    int32_t sprite0_hit_line;   // line of the sprite-0 hit, 240 when none
};

extern PpuRegisters ppu;

void ppu_write_register(uint16_t reg, uint8_t value);
uint8_t ppu_read_register(uint16_t reg);

void ppu_get_write_latch(uint8_t* first, uint8_t* second);
void ppu_set_write_latch(uint8_t latch);
uint8_t ppu_get_read_buffer();
void ppu_set_read_buffer(uint8_t value);
uint16_t ppu_get_vram_addr();
void ppu_set_vram_addr(uint16_t addr);
