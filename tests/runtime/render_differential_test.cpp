// The frame renderer against a straightforward reference that evaluates every pixel on its
// own, as the picture is defined: random PPU states (scroll, split and its hold, masks, 8x16
// sprites, priorities, flips, sprite 0's hit, mirroring, wide margins and sprite positions,
// and scanline interrupts that change the scroll, palettes and tables mid-frame), each drawn
// for a few frames by both; pictures and every piece of state they leave must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "cycles.h"
#include "dispatch.h"
#include "machine.h"
#include "mapper.h"
#include "palette.h"
#include "ppu.h"
#include "render.h"
#include "stand_ins.h"
#include "trace.h"

namespace {

// ---- The reference: one pixel at a time ----------------------------------------------------

uint32_t colour_of(int32_t palette_index) { return raw_palette[palette_ram[palette_index] & 0x3F]; }

// Two-bit colour of one pattern pixel: the low plane's byte is at addr and the high plane's 8
// bytes on, with bit 7 the leftmost pixel. With $80 at addr, $80 at addr + 8 and bit 7, the result
// is 3.
int32_t pattern_bit_pair(int32_t addr, int32_t bit) {
    return ((chr_memory[addr] >> bit) & 1) | ((chr_memory[addr + 8] >> bit) & 1) << 1;
}

// Offset in nametable RAM of one of four screen quadrants (bit 0: right half, bit 1: lower half)
// under the mirroring. Quadrant 2 gives $400 under horizontal mirroring and $000 under any mode
// not singled out, which shares by column.
int32_t table_base(int32_t quadrant, int32_t mirroring) {
    if (mirroring == MIRROR_SINGLE_0) return 0x000;
    if (mirroring == MIRROR_SINGLE_1) return 0x400;
    if (mirroring == MIRROR_HORIZONTAL) return (quadrant >> 1) * 0x400;
    return (quadrant & 1) * 0x400;
}

// Draws one frame into pixels: 240 lines, each 256 wide plus the clamped side margins. It lays
// down the backdrop, then the background line by line, running scanline interrupts as it goes,
// then the sprites over it. It also updates the state the real renderer does (scroll copies, split
// hold, sprite 0's hit, interrupt bookkeeping), because the test compares that state too.
void reference_render(uint32_t* pixels) {
    irq_taken_this_frame = 0;
    irq_line = -1;
    // With background (bit 3) and sprites (bit 4) both off, the buffer keeps whatever it held.
    if (!(ppu.mask & 0x18)) return;
    // Margins clamp to 0..128, so -10 gives 0 and 139 gives 128. first and last are screen
    // columns, and first is negative when there is a left margin.
    int32_t left = std::clamp(wide_margin_left, 0, 128), right = std::clamp(wide_margin_right, 0, 128);
    int32_t first = -left, last = 255 + right, width = 256 + left + right;
    uint32_t backdrop = colour_of(0);
    for (int32_t p = 0; p < width * 240; ++p) pixels[p] = backdrop;

    if (ppu.mask & 0x08) {
        ppu_set_vram_addr(ppu.temp_addr & 0x3FFF);
        if (ppu.scroll_after_addr == 1) ppu_scroll_from_temp();
        ppu_frame_scroll_copy();
        int32_t split_line = 240;
        bool split_on = false;
        if (ppu.split_seen) {
            split_hold = 6;
            split_line = std::min(240, (oam[0] + 15) & ~7);
            split_line_memo = split_line;
            split_on = split_line <= 239;
        } else if (split_hold >= 1) {
            split_hold -= 1;
            split_line = split_line_memo;
            split_on = split_line <= 239;
        }
        int32_t m = mapper_mirroring();
        bool attribute_mode = false, j_set = false;
        int32_t fine_row = 0, coarse_row = 0, table_row = 0, j = 0;
        bool previous_d = false;
        int32_t previous_y = 0, previous_t = 0;
        for (int32_t i = 0; i < 240; ++i) {
            // The MMC3 counter clocks once per line. When it fires, the interrupt's frame is
            // pushed and its code runs before the line is drawn, and a changed VRAM address
            // becomes the scroll for this line and later ones.
            if (mmc3_clock_scanline()) {
                push_interrupt_frame();
                uint16_t before = ppu.vram_addr;
                irq_enter();
                if (ppu.vram_addr != before) ppu_scroll_from_cur();
                irq_line = i;
                irq_taken_this_frame = 1;
            }
            // Lines above the split line draw with the split's control and scroll registers; the
            // rest use the playfield's.
            bool d = split_on && i < split_line;
            int32_t c = d ? ppu.split_ctrl : ppu.ctrl;
            int32_t x_scroll = d ? ppu.split_scroll_x : ppu.scroll_x;
            int32_t y = d ? ppu.split_scroll_y : ppu.scroll_y;
            int32_t pattern_table = (c & 0x10) ? 0x1000 : 0;
            // h is the horizontal position across the 512-pixel pair of tables: control bit 0
            // selects the right table, so bit 0 set with scroll 10 gives 266. t is control bit 1,
            // which selects the lower table.
            int32_t h = (c & 1) * 256 + x_scroll;
            int32_t t = (c >> 1) & 1;
            // Row state is worked out again only on the first line, or where the register set, its
            // Y or its table changes; on other lines the rows simply advance.
            if (i == 0 || d != previous_d || y != previous_y || t != previous_t) {
                // A Y of 240 to 255 starts on tile row 30 or 31, where attribute bytes are read as
                // tiles, and then advances on its own counters below.
                attribute_mode = y >= 240;
                if (attribute_mode) {
                    coarse_row = y >> 3;
                    fine_row = y & 7;
                    table_row = t;
                }
                // The line counter j restarts only when Y or the table actually changes. A split
                // whose Y and table equal the playfield's therefore keeps counting across the
                // switch.
                if (!j_set || y != previous_y || t != previous_t) {
                    j = y + 240 * t;
                    j_set = true;
                }
            }
            if (!attribute_mode) {
                // j counts lines through both tables and wraps once at 480. Y 100 in the lower
                // table gives j 340, which is fine row 4, coarse row 12, table row 1.
                int32_t e = j >= 480 ? j - 480 : j;
                fine_row = e % 8;
                coarse_row = (e / 8) % 30;
                table_row = e >= 240 ? 1 : 0;
            }
            for (int32_t x = first; x <= last; ++x) {
                // When mask bit 1 is clear, columns 0 to 7 keep the backdrop.
                if (x >= 0 && x <= 7 && !(ppu.mask & 0x02)) continue;
                int32_t p = h + x;
                int32_t column = (p >> 3) & 31;
                // Bit 8 of p picks the left or right quadrant and table_row the upper or lower
                // one; the index wraps within the 4 KiB of nametable RAM.
                int32_t base = table_base(((p >> 8) & 1) + 2 * table_row, m);
                int32_t tile = nametable_ram[(base + coarse_row * 32 + column) & 0xFFF];
                int32_t colour = pattern_bit_pair(tile * 16 + pattern_table + fine_row, 7 - (p & 7));
                if (colour == 0) continue;
                int32_t attribute =
                    nametable_ram[(base + 0x3C0 + (coarse_row / 4) * 8 + (column >> 2)) & 0xFFF];
                // Each attribute byte covers 4x4 tiles as four 2x2 quarters. Coarse row 6 with
                // column 5 gives a shift of (2 + 0) * 2 = 4, so bits 4 and 5 are used.
                int32_t palette = (attribute >> (((coarse_row & 2) + ((column >> 1) & 1)) * 2)) & 3;
                pixels[i * width + (x - first)] = colour_of(palette * 4 + colour);
            }
            if (!attribute_mode) {
                j += 1;
            } else if (++fine_row == 8) {
                fine_row = 0;
                if (coarse_row == 29) {
                    coarse_row = 0;
                    table_row ^= 1;
                } else if (coarse_row == 31) {
                    coarse_row = 0;
                } else {
                    coarse_row += 1;
                }
            }
            previous_d = d;
            previous_y = y;
            previous_t = t;
        }
    }

    if (!(ppu.mask & 0x10)) return;
    // Sprites are drawn from 63 down to 0, so where two overlap the lower-numbered one lands last
    // and wins.
    for (int32_t n = 63; n >= 0; --n) {
        int32_t y = oam[4 * n];
        if (y >= 239) continue;
        int32_t tile = oam[4 * n + 1], attributes = oam[4 * n + 2];
        // With wide sprites the X comes from the 16-bit table and may lie far off screen; each
        // pixel is clipped to first..last.
        int32_t x0 = wide_sprites ? sprite_x_wide[n] : oam[4 * n + 3];
        int32_t height = 8, pattern_table = (ppu.ctrl & 0x08) ? 0x1000 : 0;
        // Control bit 5 selects 8x16 sprites: tile bit 0 picks the pattern table, the even tile is
        // the top half and its odd neighbour supplies rows 8 to 15.
        if (ppu.ctrl & 0x20) {
            height = 16;
            pattern_table = (tile & 1) * 0x1000;
            tile &= 0xFE;
        }
        bool behind = attributes & 0x20;
        for (int32_t r = 0; r < height; ++r) {
            int32_t line = y + 1 + r;
            if (line > 239) break;
            // Attribute bit 7 flips the sprite vertically over its whole height; bit 6 flips it
            // horizontally by reading the pattern bits from the other end.
            int32_t row = (attributes & 0x80) ? height - 1 - r : r;
            int32_t addr = pattern_table + (tile + (row > 7 ? 1 : 0)) * 16 + (row & 7);
            for (int32_t k = 0; k < 8; ++k) {
                int32_t x = x0 + k;
                if (x < first || x > last) continue;
                int32_t colour = pattern_bit_pair(addr, (attributes & 0x40) ? k : 7 - k);
                if (colour == 0) continue;
                // Mask bit 2 clear hides sprite pixels in columns 0 to 7.
                if (x >= 0 && x <= 7 && !(ppu.mask & 0x04)) continue;
                uint32_t value = colour_of(0x10 + 4 * (attributes & 3) + colour);
                uint32_t& pixel = pixels[line * width + (x - first)];
                // Sprite 0 can hit only in columns 8 to 254, or also in 0 to 7 when the
                // background's left edge is shown.
                bool hit_column = (x >= 8 && x <= 254) || (x >= 0 && x <= 7 && (ppu.mask & 0x02));
                // The hit test looks at the colour already in the buffer. A background pixel whose
                // colour equals the backdrop's counts as empty, while a pixel set earlier in this
                // loop by a higher-numbered sprite counts as drawn. A hitting sprite that is
                // behind the background leaves the pixel as it is.
                if (n == 0 && (ppu.mask & 0x18) == 0x18 && hit_column && pixel != backdrop) {
                    ppu.status |= 0x40;
                    if (!behind) pixel = value;
                    continue;
                }
                // A sprite with priority bit 5 set shows only where the pixel still holds the
                // backdrop colour.
                if (!behind || pixel == backdrop) pixel = value;
            }
        }
    }
}

// ---- Random states ---------------------------------------------------------------------------

// Everything the renderer reads or writes, so that both renderers start from the same state.
struct Snapshot {
    PpuRegisters registers;
    PpuDiagnostics diagnostics;
    uint8_t nametables[4096], palettes[32], sprites[256], patterns[8192];
    // Split hold and line, margins, the wide-sprite flag and the interrupt bookkeeping, in the
    // order take copies their globals.
    int32_t hold, memo, margin_left, margin_right, wide, irq_taken, irq_at;
    int16_t wide_x[64];
    CpuState cpu_state;
    uint8_t ram[2048];
    MapperState mapper;
    uint32_t cycles;
    std::vector<uint32_t> pixels;

    // Copies every global the two renderers read or write, including the CPU state, work RAM and
    // mapper state that an interrupt touches, and the whole frame buffer.
    void take() {
        registers = ppu;
        diagnostics = ppu_diagnostics;
        std::memcpy(nametables, nametable_ram, sizeof nametables);
        std::memcpy(palettes, palette_ram, sizeof palettes);
        std::memcpy(sprites, oam, sizeof sprites);
        std::memcpy(patterns, chr_memory, sizeof patterns);
        hold = split_hold, memo = split_line_memo;
        margin_left = wide_margin_left, margin_right = wide_margin_right;
        wide = wide_sprites, irq_taken = irq_taken_this_frame, irq_at = irq_line;
        std::memcpy(wide_x, sprite_x_wide, sizeof wide_x);
        cpu_state = cpu;
        std::memcpy(ram, work_ram, sizeof ram);
        mapper_save(&mapper);
        cycles = frame_cycles;
        pixels.assign(frame_buffer, frame_buffer + FRAME_BUFFER_PIXELS);
    }
    // Restores exactly what take copied, so the second renderer starts from the same state the
    // first one did.
    void put() const {
        ppu = registers;
        ppu_diagnostics = diagnostics;
        std::memcpy(nametable_ram, nametables, sizeof nametables);
        std::memcpy(palette_ram, palettes, sizeof palettes);
        std::memcpy(oam, sprites, sizeof sprites);
        std::memcpy(chr_memory, patterns, sizeof patterns);
        split_hold = hold, split_line_memo = memo;
        wide_margin_left = margin_left, wide_margin_right = margin_right;
        wide_sprites = wide, irq_taken_this_frame = irq_taken, irq_line = irq_at;
        std::memcpy(sprite_x_wide, wide_x, sizeof wide_x);
        cpu = cpu_state;
        std::memcpy(work_ram, ram, sizeof ram);
        mapper_restore(&mapper);
        frame_cycles = cycles;
        std::copy(pixels.begin(), pixels.end(), frame_buffer);
    }
};

// Returns an empty string when everything compared matches. Otherwise it reports the first
// differing pixel alone, or, when the pictures are equal, one line for each other piece that
// differs.
std::string describe_difference(const Snapshot& expected, const Snapshot& actual) {
    std::ostringstream out;
    int32_t left = std::clamp(expected.margin_left, 0, 128);
    int32_t width = 256 + left + std::clamp(expected.margin_right, 0, 128);
    for (size_t p = 0; expected.pixels != actual.pixels && p < expected.pixels.size(); ++p) {
        if (expected.pixels[p] != actual.pixels[p]) {
            out << "pixel " << p << " (line " << p / size_t(width) << ", column "
                << int32_t(p % size_t(width)) - left << "): " << std::hex << expected.pixels[p]
                << " expected, " << actual.pixels[p] << "\n";
            return out.str();
        }
    }
    const PpuRegisters &e = expected.registers, &a = actual.registers;
    if (e.status != a.status) out << "status " << int(e.status) << " expected, " << int(a.status) << "\n";
    if (e.ctrl != a.ctrl || e.scroll_x != a.scroll_x || e.scroll_y != a.scroll_y ||
        e.vram_addr != a.vram_addr)
        out << "ctrl, scroll or address differ\n";
    if (expected.hold != actual.hold || expected.memo != actual.memo) out << "split hold or line differ\n";
    if (expected.irq_taken != actual.irq_taken || expected.irq_at != actual.irq_at)
        out << "interrupt bookkeeping differs\n";
    // An interrupt pushes onto the stack in work RAM, so the stack pointer and all 2 KiB are
    // compared together.
    if (expected.cpu_state.s != actual.cpu_state.s || std::memcmp(expected.ram, actual.ram, 2048) != 0)
        out << "stack differs\n";
    if (std::memcmp(expected.palettes, actual.palettes, 32) != 0 ||
        std::memcmp(expected.nametables, actual.nametables, 4096) != 0)
        out << "palettes or tables differ\n";
    return out.str();
}

// Random state generator seeded per state, so each state, and any failure in it, reproduces.
struct Scene {
    std::mt19937_64 random;
    explicit Scene(uint64_t seed) : random(seed) {}
    uint32_t below(uint32_t n) { return uint32_t(random() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint8_t byte() { return uint8_t(random()); }

    // Pattern bytes with many empty and full rows, so that transparency and overlaps are common.
    uint8_t pattern_byte() {
        // Rows come out 30 % empty, 10 % full, 20 % sparse (the AND of two bytes) and 40 % random.
        uint32_t kind = below(10);
        if (kind < 3) return 0x00;
        if (kind < 4) return 0xFF;
        if (kind < 6) return uint8_t(byte() & byte());
        return byte();
    }

    void fill() {
        for (uint8_t& b : nametable_ram) b = byte();
        for (uint8_t& b : chr_memory) b = pattern_byte();
        for (uint8_t& b : palette_ram) b = byte();
        // Some colours equal to the backdrop, some with the same raw colour by another number.
        for (int k = 0; k < 6; ++k) palette_ram[below(32)] = uint8_t(palette_ram[0] + (chance(50) ? 0x40 : 0));
        for (int n = 0; n < 64; ++n) {
            uint32_t kind = below(10);
            // Two sprites in ten get a Y of 225 to 255, partly cut at the bottom or hidden. X
            // lands in 0..7 or in 248..255 one time in ten each, at the clipped left edge or
            // crossing the right.
            oam[4 * n] = kind < 2 ? uint8_t(225 + below(31)) : byte();  // many at the bottom edge
            oam[4 * n + 1] = byte();
            oam[4 * n + 2] = byte();
            oam[4 * n + 3] = kind == 9 ? uint8_t(below(8)) : kind == 8 ? uint8_t(248 + below(8)) : byte();
        }
        ppu.ctrl = byte();
        // Nine frames in ten turn on both background and sprites; the rest may draw neither.
        ppu.mask = chance(90) ? uint8_t(byte() | 0x18) : byte();
        ppu.status = byte();
        ppu.scroll_x = byte();
        // A quarter of the Y scrolls are 240 to 255, the attribute-row case.
        ppu.scroll_y = chance(25) ? uint8_t(240 + below(16)) : byte();
        ppu.temp_addr = uint16_t(random() & 0x7FFF);
        ppu.fine_x = uint8_t(below(8));
        ppu.scroll_after_addr = chance(20) ? 1 : 0;
        ppu.cur_addr = uint16_t(random() & 0x3FFF);
        ppu.vram_addr = uint16_t(random());
        ppu.split_seen = chance(50) ? 1 : 0;
        ppu.split_ctrl = byte();
        ppu.split_scroll_x = byte();
        ppu.split_scroll_y = chance(20) ? uint8_t(240 + below(16)) : byte();
        if (chance(30)) {  // the split's scroll equals the playfield's: the line counter runs on
            ppu.split_scroll_y = ppu.scroll_y;
            ppu.split_ctrl = uint8_t((ppu.split_ctrl & ~2) | (ppu.ctrl & 2));
        }
        // A random hold and line mean a frame without a sighting may still draw a leftover split.
        split_hold = int32_t(below(8));
        split_line_memo = int32_t(below(241));
        if (chance(15)) {
            // Margins from -10 to 139 exercise the clamp at both ends.
            wide_margin_left = int32_t(below(150)) - 10;
            wide_margin_right = int32_t(below(150)) - 10;
        }
        if (chance(15)) {
            wide_sprites = 1;
            // Wide X values run from -300 to 599, so most of them are off screen on one side.
            for (int16_t& x : sprite_x_wide) x = int16_t(int32_t(below(900)) - 300);
        }
        // Random buffer contents expose any pixel a renderer fails to write.
        for (int32_t p = 0; p < FRAME_BUFFER_PIXELS; ++p) frame_buffer[p] = uint32_t(random());
    }

    // Between frames: the game moves things and the poll reports the split or not.
    void next_frame() {
        // The split is seen in 40 % of frames, so the hold's countdown gets used. Single bits of
        // control and mask each flip one time in five.
        ppu.split_seen = chance(40) ? 1 : 0;
        ppu.scroll_x = byte();
        if (chance(50)) ppu.scroll_y = byte();
        for (int k = 0; k < 20; ++k) oam[below(256)] = byte();
        if (chance(20)) ppu.ctrl ^= uint8_t(1 << below(8));
        if (chance(20)) ppu.mask ^= uint8_t(1 << below(5));
    }
};

// The scanline interrupt's code, stood in by the trap hook: a few random changes to what the
// renderer reads. Both renderers get the same changes from the same seed.
std::mt19937_64 interrupt_random;
void interrupt_changes(const char*) {
    // Five equally likely changes. Two writes to $2006 set the VRAM address, which the renderer
    // then takes as its scroll.
    switch (interrupt_random() % 5) {
    case 0:
        ppu_write_register(0x2006, uint8_t(interrupt_random()));
        ppu_write_register(0x2006, uint8_t(interrupt_random()));
        break;
    case 1: palette_ram[interrupt_random() % 32] = uint8_t(interrupt_random()); break;
    case 2: nametable_ram[interrupt_random() % 4096] = uint8_t(interrupt_random()); break;
    case 3: chr_memory[interrupt_random() % 8192] = uint8_t(interrupt_random()); break;
    // Toggles the background's left-edge clip.
    default: ppu.mask ^= 0x02; break;
    }
}

std::vector<uint8_t> mmc3_prg(2 * 0x4000, 0xEA);

// 15 % of states use MMC3: $A000 sets mirroring, $C000 the reload value (1 to 40 lines), $C001
// requests a reload and $E001 enables the interrupt. The other states restore a bare state with
// mapper 1 and one of four mirrorings.
void set_up_mapper(Scene& scene) {
    if (scene.chance(15)) {  // MMC3 with scanline interrupts every few lines
        ASSERT_TRUE(mapper_init(mmc3_prg.data(), 2, 4, 0));
        mapper_write(0xA000, uint8_t(scene.below(2)));
        mapper_write(0xC000, uint8_t(1 + scene.below(40)));
        mapper_write(0xC001, 0);
        mapper_write(0xE001, 0);
        cpu.s = scene.byte();
        cpu.i = uint8_t(scene.below(2));
    } else {
        MapperState state{};
        state.mapper = 1;
        state.mirroring = int32_t(scene.below(4));
        mapper_restore(&state);
    }
}

TEST(RenderDifferential, TileRowRendererDrawsWhatThePerPixelReferenceDraws) {
    constexpr int STATES = 200, FRAMES = 3;
    int drawn = 0, with_interrupts = 0, with_hit = 0, with_split = 0;
    static Snapshot start, expected, actual;  // large: kept for all states
    for (int s = 0; s < STATES; ++s) {
        SCOPED_TRACE("state " + std::to_string(s));
        reset_runtime_for_test();
        // BRK is trapped, and the trap hook stands in for the interrupt's code.
        brk_policy_setting = BRK_TRAP;
        trap_hook_observer = interrupt_changes;
        Scene scene(0xC0DE0000u + uint64_t(s));
        set_up_mapper(scene);
        last_brk_key = uint32_t(prg_bank) << 16 | 0xFFF2;  // the interrupt code's BRK, as if reported
        scene.fill();
        for (int f = 0; f < FRAMES; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            start.take();
            // Both renderers get the same interrupt seed, so interrupt_changes makes the same
            // changes in the same order as long as both take the same interrupts.
            interrupt_random.seed(uint64_t(s) * 31 + uint64_t(f));
            reference_render(frame_buffer);
            expected.take();

            start.put();
            interrupt_random.seed(uint64_t(s) * 31 + uint64_t(f));
            ppu_render_frame(frame_buffer);
            actual.take();
            std::string difference = describe_difference(expected, actual);
            ASSERT_EQ(difference, "");

            // These counters feed the final checks, which show that the random states cover
            // drawing, interrupts, hits and splits.
            drawn += (ppu.mask & 0x18) != 0;
            with_interrupts += irq_taken_this_frame;
            // Only a hit bit set during this frame counts, because the starting status is random.
            with_hit += (ppu.status & 0x40) && !(start.registers.status & 0x40);
            with_split += ppu.split_seen || start.hold > 0;
            // The next frame continues from the real renderer's state, not the reference's.
            scene.next_frame();
        }
    }
    // The hook is a global; clearing it keeps later tests from running interrupt_changes.
    trap_hook_observer = nullptr;
    // The states reach what they are meant to reach.
    EXPECT_GT(drawn, STATES * FRAMES * 8 / 10);
    // Out of 600 frames the checks require more than 480 drawn, 30 with an interrupt, 60 with a
    // new hit and 150 with a split.
    EXPECT_GT(with_interrupts, STATES * FRAMES / 20);
    EXPECT_GT(with_hit, STATES * FRAMES / 10);
    EXPECT_GT(with_split, STATES * FRAMES / 4);
}

}  // namespace
