#include "ppu.h"

uint8_t nametable_ram[4096];
uint8_t palette_ram[32];
uint8_t oam[256];
PpuRegisters ppu = [] {
    PpuRegisters r{};
    r.sprite0_poll_mode = 1;
    r.sprite0_hit_line = 240;
    return r;
}();

// Register behaviour comes with the picture module; until then registers read 0.
void ppu_write_register(uint16_t reg, uint8_t value) {
    if (reg == 0x2000) ppu.ctrl = value;
    if (reg == 0x2001) ppu.mask = value;
}
uint8_t ppu_read_register(uint16_t) { return 0; }

void ppu_get_write_latch(uint8_t* first, uint8_t* second) {
    *first = *second = uint8_t(ppu.write_latch);
}
void ppu_set_write_latch(uint8_t latch) { ppu.write_latch = latch; }
uint8_t ppu_get_read_buffer() { return ppu.read_buffer; }
void ppu_set_read_buffer(uint8_t value) { ppu.read_buffer = value; }
uint16_t ppu_get_vram_addr() { return ppu.vram_addr; }
void ppu_set_vram_addr(uint16_t addr) { ppu.vram_addr = addr; }
