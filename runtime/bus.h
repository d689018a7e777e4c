// The CPU bus: maps a 16-bit address to the memories, the PPU and APU registers, the
// controller ports, the sprite DMA and the mapper's PRG windows.
#pragma once

#include <cstdint>

// The two controller ports. A pad byte holds A in bit 7, then B, Select, Start, Up, Down,
// Left and Right in bit 0; the shift registers hand them out A first.
struct ControllerPorts {
    uint8_t pad1, pad2;      // live pad bytes, filled by the host frame
    uint8_t strobe;          // 1 while $4016 bit 0 is held high
    uint8_t shift1, shift2;  // shift registers read through $4016 and $4017
};
extern ControllerPorts controller_ports;

// Reads give a byte 0-255, or -1 where nothing answers (the game sees $FF).
int32_t bus_read(uint16_t addr);
void bus_write(uint16_t addr, uint8_t value);
int32_t bus_peek(uint16_t addr);  // $6000-$FFFF without side effects; -1 elsewhere
uint16_t zp_read16(uint8_t zp);
uint16_t bus_read16_wrap(uint16_t addr);  // JMP (ind): the high byte stays in the page
uint16_t bus_read16(uint16_t addr);

// Light gun on the second port (no start-up path switches it on).
extern int32_t light_gun_active;
extern int32_t light_gun_aim_x, light_gun_aim_y, light_gun_trigger;
void light_gun_set_frame(const uint32_t* frame_buffer);
void light_gun_set_rerender(void (*rerender)());

// Wide-picture sprite positions (no start-up path switches them on).
extern int32_t wide_sprites;
extern int16_t captured_sprite_x[64];
extern int16_t sprite_x_wide[64];
extern uint8_t wide_capture_enable, wide_capture_base;
extern int16_t wide_capture_offset;
