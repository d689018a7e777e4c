/*
 * Decodes each CPU address into work RAM (mirrored every 2 KB), the PPU registers (mirrored every
 * 8 bytes), the APU, the controller ports, cartridge RAM and the mapper's two 16 KB PRG windows.
 * While light_gun_active is set, reads of $4017 go to the light gun, which samples the frame
 * passed to light_gun_set_frame. While wide_sprites is set, work-RAM writes and sprite DMA also
 * keep signed X positions in captured_sprite_x and sprite_x_wide.
 */
#include "bus.h"

#include <cstring>

#include "apu.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"

ControllerPorts controller_ports;

int32_t light_gun_active;
int32_t light_gun_aim_x, light_gun_aim_y, light_gun_trigger;
// Trigger value at the previous gun read, so that a press is noticed only once.
static int32_t light_gun_previous_trigger;
static const uint32_t* light_gun_frame;
static uint8_t light_gun_frame_mask;
static void (*light_gun_rerender)();

int32_t wide_sprites;
// One entry per sprite slot. At DMA time sprite_x_wide takes these when the page is $0200 or a
// mirror of it, and the plain OAM X bytes otherwise.
int16_t captured_sprite_x[64];
int16_t sprite_x_wide[64];
uint8_t wide_capture_enable, wide_capture_base;
int16_t wide_capture_offset;

void light_gun_set_frame(const uint32_t* frame_buffer) {
    light_gun_frame = frame_buffer;
    light_gun_frame_mask = ppu.mask;
}

void light_gun_set_rerender(void (*rerender)()) { light_gun_rerender = rerender; }

// ---- Controller ports ----------------------------------------------------------------

static int32_t read_pad_port(uint8_t live, uint8_t& shift) {
    // While the strobe is held, each read gives the live A bit. Otherwise bit 7 of the shift
    // register comes out and the register shifts left, so after eight reads only zeros remain.
    if (controller_ports.strobe) return 0x40 | (live >> 7);
    int32_t bit = shift >> 7;
    shift = uint8_t(shift << 1);
    return 0x40 | bit;
}

static void write_strobe(uint8_t value) {
    // Only the change from high to low copies the live pads into the shift registers.
    if (value & 1) {
        controller_ports.strobe = 1;
    } else if (controller_ports.strobe) {
        controller_ports.strobe = 0;
        controller_ports.shift1 = controller_ports.pad1;
        controller_ports.shift2 = controller_ports.pad2;
    }
}

// The light gun reads light when the sampled pixels around the aim point are bright.
static int32_t read_light_gun() {
    int32_t base;
    // Bit 4 is set only while the trigger is released. The first read with the trigger held clears
    // the PPU's poll_count and split_seen.
    if (light_gun_trigger) {
        base = 0x40;
        if (!light_gun_previous_trigger) {
            ppu.poll_count = 0;
            ppu.split_seen = 0;
        }
    } else {
        base = 0x50;
    }
    light_gun_previous_trigger = light_gun_trigger;

    // With no frame yet, or at host frame 1 or earlier, bit 3 stays clear, as when light is seen.
    if (!light_gun_frame || host_frame <= 1) return base;
    if ((ppu.mask & 0x18) == 0) return base | 0x08;
    // When mask bits 3-4 differ from those the frame was made with, the frame is rendered again
    // before it is sampled.
    if (light_gun_rerender && ((ppu.mask ^ light_gun_frame_mask) & 0x18)) {
        light_gun_rerender();
    }
    if (light_gun_aim_x > 255 || light_gun_aim_y > 239) return base | 0x08;

    // Samples a 3x3 grid with 4-pixel spacing and averages brightness weighted 3:6:1. Aiming at
    // (0,0) counts only 4 points; an average of 161 or more clears bit 3.
    int sum = 0, count = 0;
    for (int dy = -4; dy <= 4; dy += 4) {
        for (int dx = -4; dx <= 4; dx += 4) {
            int px = light_gun_aim_x + dx, py = light_gun_aim_y + dy;
            if (px < 0 || px > 255 || py < 0 || py > 239) continue;
            uint32_t argb = light_gun_frame[py * 256 + px];
            int red = (argb >> 16) & 0xFF, green = (argb >> 8) & 0xFF, blue = argb & 0xFF;
            sum += (3 * red + 6 * green + blue) / 10;
            ++count;
        }
    }
    if (count > 0 && sum / count >= 161) return base;
    return base | 0x08;
}

// ---- Wide-picture sprite capture ------------------------------------------------------

static void capture_sprite_x(uint16_t addr, uint8_t value) {
    // $0207 passes the test and gives index (0x207 - 0x200) >> 2 = 1.
    if ((addr & 0x703) != 0x203) return;
    int index = ((addr & 0x7FF) - 0x200) >> 2;
    int position = value;
    // Value 0x10 with base 0x20 gives d = -16, and with offset 100 the position is 84. A value
    // outside the allowed range leaves the old capture in place.
    if (wide_capture_enable) {
        int d = int8_t(uint8_t(value - wide_capture_base));
        if (d < -24 || d > 56) return;
        position = d + wide_capture_offset;
        if (position < -256 || position > 511) return;
    }
    captured_sprite_x[index] = int16_t(position);
}

static void refresh_wide_sprites(uint8_t page) {
    for (int k = 0; k < 64; ++k) {
        // The pages that pass this test are 2, 10, 18 and 26, which are $0200 and its work-RAM
        // mirrors.
        sprite_x_wide[k] = (page <= 31 && (page & 7) == 2) ? captured_sprite_x[k]
                                                            : int16_t(oam[4 * k + 3]);
    }
}

// ---- Reads and writes -------------------------------------------------------------------

int32_t bus_read(uint16_t addr) {
    if (addr < 0x2000) return work_ram[addr & 0x7FF];
    if (addr < 0x4000) return ppu_read_register(uint16_t(0x2000 + (addr & 7)));
    if (addr < 0x4020) {
        if (addr == 0x4015) return apu_read_status();
        if (addr == 0x4016) return read_pad_port(controller_ports.pad1, controller_ports.shift1);
        if (addr == 0x4017) {
            if (light_gun_active) return read_light_gun();
            return read_pad_port(controller_ports.pad2, controller_ports.shift2);
        }
        return 0;
    }
    if (addr < 0x6000) return -1;
    if (addr < 0x8000) return cart_ram[addr - 0x6000];
    // Each window is indexed by the low 14 bits. A null window answers -1.
    const uint8_t* window = addr < 0xC000 ? prg_window_8000() : prg_window_c000();
    if (!window) return -1;
    return window[addr & 0x3FFF];
}

void bus_write(uint16_t addr, uint8_t value) {
    if (addr < 0x2000) {
        if (wide_sprites) capture_sprite_x(addr, value);
        work_ram[addr & 0x7FF] = value;
    } else if (addr < 0x4000) {
        ppu_write_register(uint16_t(0x2000 + (addr & 7)), value);
    } else if (addr < 0x4020) {
        if (addr == 0x4014) {
            // Sprite DMA: 256 reads through the full read path, no cycles charged. A page of
            // work RAM (or its mirrors) reads the same without side effects, as one copy.
            if (value < 0x20) {
                // For example, page $0A gives offset $A00 & $7FF = $200.
                std::memcpy(oam, work_ram + ((value * 0x100) & 0x7FF), 256);
            } else {
                for (int i = 0; i < 256; ++i) oam[i] = uint8_t(bus_read(uint16_t(value * 0x100 + i)));
            }
            if (wide_sprites) refresh_wide_sprites(value);
        } else if (addr == 0x4016) {
            write_strobe(value);
        } else {
            apu_write_register(addr, value);
        }
    } else if (addr < 0x6000) {
        // Nothing answers here.
    } else if (addr < 0x8000) {
        cart_ram[addr - 0x6000] = value;
    } else {
        mapper_write(addr, value);
    }
}

int32_t bus_peek(uint16_t addr) {
    if (addr < 0x6000) return -1;
    if (addr < 0x8000) return cart_ram[addr - 0x6000];
    const uint8_t* window = addr < 0xC000 ? prg_window_8000() : prg_window_c000();
    if (!window) return -1;
    return window[addr & 0x3FFF];
}

uint16_t zp_read16(uint8_t zp) {
    // Zero page $FF reads its high byte from $00.
    return uint16_t(work_ram[zp] | work_ram[uint8_t(zp + 1)] << 8);
}

uint16_t bus_read16_wrap(uint16_t addr) {
    uint8_t low = uint8_t(bus_read(addr));
    // $10FF takes its high byte from $1000, not $1100.
    uint8_t high = uint8_t(bus_read(uint16_t((addr & 0xFF00) | ((addr + 1) & 0xFF))));
    return uint16_t(low | high << 8);
}

uint16_t bus_read16(uint16_t addr) {
    uint8_t low = uint8_t(bus_read(addr));
    // At $FFFF the uint16_t wrap takes the high byte from $0000.
    uint8_t high = uint8_t(bus_read(uint16_t(addr + 1)));
    return uint16_t(low | high << 8);
}
