// PPU registers: the shared latch, buffered $2007 reads, increments, nametable and palette
// mirroring, OAM, the $2002 sprite-0 poll heuristic and the developer traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bus.h"
#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "stand_ins.h"
#include "trace.h"

namespace {

// Switches nametable mirroring by restoring a mapper state with mapper 1 and the given mode; every
// other field is zero.
void set_mirroring(int32_t mode) {
    MapperState state{};
    state.mapper = 1;
    state.mirroring = mode;
    mapper_restore(&state);
}

// Shorthands for CPU accesses to the PPU registers.
void w(uint16_t reg, uint8_t value) { ppu_write_register(reg, value); }
uint8_t r(uint16_t reg) { return ppu_read_register(reg); }
// Sets the VRAM address with two $2006 writes, high byte first; the shared latch must be at its
// first byte.
void set_address(uint16_t addr) {
    w(0x2006, uint8_t(addr >> 8));
    w(0x2006, uint8_t(addr));
}

// Rewinds and reads the whole trace file as text.
std::string read_all(FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

class PpuRegisters_ : public ::testing::Test {
protected:
    // Each test starts from reset state with vertical mirroring, under which $2000 and $2800 share
    // the first 1 KB of nametable_ram.
    void SetUp() override {
        reset_runtime_for_test();
        set_mirroring(MIRROR_VERTICAL);
    }
};

// ---- $2006 / $2007 ----------------------------------------------------------------------------

TEST_F(PpuRegisters_, AddressWriteClearsTheReadBufferAndReadsAreBuffered) {
    // Under vertical mirroring $2108 maps to offset $108.
    nametable_ram[0x108] = 0x5A;
    nametable_ram[0x109] = 0x5B;
    // A stale buffer value that the address writes must discard.
    ppu.read_buffer = 0x77;
    set_address(0x2108);
    EXPECT_EQ(ppu.vram_addr, 0x2108);
    EXPECT_EQ(r(0x2007), 0x00);  // the $2006 writes emptied the buffer
    EXPECT_EQ(r(0x2007), 0x5A);
    EXPECT_EQ(r(0x2007), 0x5B);
    // Three reads stepped the address by one each.
    EXPECT_EQ(ppu.vram_addr, 0x210B);
}

TEST_F(PpuRegisters_, AddressLatchCases) {
    // vram_addr follows every write, while cur_addr changes only when a pair completes. After
    // $3F,$10,$23 the third write starts a new pair, so vram_addr is $2300 while cur_addr keeps
    // $3F10; $7F,$00 gives $3F00 because the pair keeps only six bits of the high byte.
    struct Case {
        std::vector<uint8_t> writes;
        uint16_t vram_addr, cur_addr;
        int32_t latch;
    } cases[] = {
        {{0x21, 0x08}, 0x2108, 0x2108, 0},
        {{0xFF, 0xFF}, 0x3FFF, 0x3FFF, 0},  // the high byte loses its top two bits on the pair
        {{0xFF}, 0xFF00, 0x0000, 1},        // a lone first byte is kept whole
        {{0x3F, 0x10, 0x23}, 0x2300, 0x3F10, 1},
        {{0x7F, 0x00}, 0x3F00, 0x3F00, 0},
    };
    for (const Case& c : cases) {
        // Reset before each case so the latch starts at the first byte.
        reset_runtime_for_test();
        for (uint8_t v : c.writes) w(0x2006, v);
        EXPECT_EQ(ppu.vram_addr, c.vram_addr) << c.writes.size();
        EXPECT_EQ(ppu.cur_addr, c.cur_addr);
        EXPECT_EQ(ppu.write_latch, c.latch);
    }
}

TEST_F(PpuRegisters_, AccessBetweenTheTwoAddressBytesUsesFourteenBits) {
    // Leaves vram_addr at $FF00 with the latch waiting for the low byte.
    w(0x2006, 0xFF);
    w(0x2007, 0x21);  // $FF00 & $3FFF = $3F00: the backdrop entry
    EXPECT_EQ(palette_ram[0], 0x21);
    // The step works on the full 16-bit value; only the memory access is masked.
    EXPECT_EQ(ppu.vram_addr, 0xFF01);
    w(0x2006, 0xFF);  // second byte
    // The completed pair yields $3FFF: six bits of the high byte, then the second byte.
    EXPECT_EQ(ppu.vram_addr, 0x3FFF);
}

TEST_F(PpuRegisters_, IncrementByOneOr32AlsoForPaletteAndIgnoredWrites) {
    // ctrl bit 2 ($04) picks a step of 32 instead of 1. The step applies to reads and writes
    // alike, to palette addresses, and to CHR ROM writes that change nothing.
    struct Case {
        uint8_t ctrl;
        uint16_t start;
        bool read;
        int32_t chr_rom;
        uint16_t after;
    } cases[] = {
        {0x00, 0x2000, false, 0, 0x2001}, {0x04, 0x2000, false, 0, 0x2020},
        {0x04, 0x3F00, false, 0, 0x3F20}, {0x04, 0x3F00, true, 0, 0x3F20},
        {0x00, 0x3FFF, true, 0, 0x4000},   // unmasked
        {0x04, 0x0100, false, 1, 0x0120},  // a dropped CHR ROM write still advances
        {0x00, 0x0010, true, 0, 0x0011},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        // Each case sets its own CHR ROM flag after the reset.
        chr_is_rom = c.chr_rom;
        w(0x2000, c.ctrl);
        set_address(c.start);
        if (c.read) {
            r(0x2007);
        } else {
            w(0x2007, 0x44);
        }
        EXPECT_EQ(ppu.vram_addr, c.after) << std::hex << c.start;
    }
    ppu.vram_addr = 0xFFFF;
    w(0x2000, 0);
    w(0x2007, 0x01);
    EXPECT_EQ(ppu.vram_addr, 0x0000);  // 16-bit wrap
}

TEST_F(PpuRegisters_, NametableMirroringInEveryMode) {
    // Offsets into the 2 KB nametable_ram. Single-screen modes fold all four tables into one 1 KB
    // half; vertical pairs $2000/$2800 and $2400/$2C00; horizontal pairs $2000/$2400 and
    // $2800/$2C00. $3000-$3EFF repeat $2000-$2EFF, so $3EFF acts as $2EFF and lands at $400 + $2FF
    // = $6FF.
    struct Case {
        int32_t mode;
        uint16_t addr;
        uint16_t offset;
    } cases[] = {
        {MIRROR_SINGLE_0, 0x2000, 0x000},
        {MIRROR_SINGLE_0, 0x2400, 0x000},
        {MIRROR_SINGLE_0, 0x2C05, 0x005},
        {MIRROR_SINGLE_1, 0x2000, 0x400},
        {MIRROR_SINGLE_1, 0x2BFF, 0x7FF},
        {MIRROR_VERTICAL, 0x2000, 0x000},
        {MIRROR_VERTICAL, 0x2400, 0x400},
        {MIRROR_VERTICAL, 0x2800, 0x000},
        {MIRROR_VERTICAL, 0x2C10, 0x410},
        {MIRROR_HORIZONTAL, 0x2000, 0x000},
        {MIRROR_HORIZONTAL, 0x2400, 0x000},
        {MIRROR_HORIZONTAL, 0x2800, 0x400},
        {MIRROR_HORIZONTAL, 0x2FFF, 0x7FF},
        {MIRROR_HORIZONTAL, 0x3000, 0x000},
        {MIRROR_HORIZONTAL, 0x3800, 0x400},
        {MIRROR_HORIZONTAL, 0x3EFF, 0x6FF},
        {7, 0x2400, 0x400},
        {7, 0x2800, 0x000},  // unknown modes mirror vertically
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        set_mirroring(c.mode);
        // The pure offset function is checked first, then the same address through $2006 and
        // $2007.
        EXPECT_EQ(ppu_nametable_offset(c.addr, c.mode), c.offset)
            << c.mode << " " << std::hex << c.addr;
        set_address(c.addr);
        w(0x2007, 0xC3);
        EXPECT_EQ(nametable_ram[c.offset], 0xC3) << c.mode << " " << std::hex << c.addr;
        // The reset cleared nametable_ram, so exactly one byte may change; a write that reached
        // another table would show up here.
        int nonzero = 0;
        for (uint8_t b : nametable_ram) nonzero += b != 0;
        EXPECT_EQ(nonzero, 1);
        set_address(c.addr);
        // The buffered read must fetch from the same mirrored offset.
        r(0x2007);
        EXPECT_EQ(ppu.read_buffer, 0xC3) << c.mode << " " << std::hex << c.addr;
    }
}

TEST_F(PpuRegisters_, PaletteMirrorsAndUnbufferedReads) {
    // Entries $10, $14, $18 and $1C fold onto $00, $04, $08 and $0C, while the other sprite
    // entries keep their own index. The 32 entries repeat up to $3FFF, and the address is first
    // cut to 14 bits, so $7F04 acts as $3F04.
    struct Case {
        uint16_t addr;
        uint8_t index;
    } cases[] = {
        {0x3F00, 0x00}, {0x3F10, 0x00}, {0x3F14, 0x04}, {0x3F18, 0x08},
        {0x3F1C, 0x0C}, {0x3F11, 0x11}, {0x3F1F, 0x1F}, {0x3F20, 0x00},
        {0x3F30, 0x00}, {0x3F35, 0x15}, {0x3FFC, 0x0C}, {0x7F04, 0x04},
    };
    for (const Case& c : cases) {
        reset_runtime_for_test();
        set_address(c.addr);
        w(0x2007, 0x0F);
        EXPECT_EQ(palette_ram[c.index], 0x0F) << std::hex << c.addr;
        // The index function must agree with where the write landed.
        EXPECT_EQ(ppu_palette_index(c.addr), c.index);
        set_address(c.addr);
        EXPECT_EQ(r(0x2007), 0x0F);  // at once, without the buffer
    }
}

TEST_F(PpuRegisters_, PaletteReadFillsTheBufferFromTheTableUnderIt) {
    nametable_ram[0x305] = 0x11;  // first table
    nametable_ram[0x705] = 0x22;  // second table
    // Reading a palette address refills the buffer from the nametable byte beneath it, here $2F05,
    // so the result depends on mirroring: vertical and horizontal both put $2C00 in the second
    // table.
    struct Case {
        int32_t mode;
        uint8_t buffered;
    } cases[] = {{MIRROR_SINGLE_0, 0x11},
                 {MIRROR_SINGLE_1, 0x22},
                 {MIRROR_VERTICAL, 0x22},
                 {MIRROR_HORIZONTAL, 0x22}};
    // No reset between cases: only the mirroring changes, so both bytes stay in place.
    for (const Case& c : cases) {
        set_mirroring(c.mode);
        set_address(0x3F05);
        r(0x2007);
        EXPECT_EQ(ppu.read_buffer, c.buffered) << c.mode;
    }
}

TEST_F(PpuRegisters_, PatternMemoryWritesAndBufferedReads) {
    // With CHR RAM, pattern-table writes land in chr_memory, and reads go through the buffer like
    // nametable reads.
    set_address(0x1234);
    w(0x2007, 0xAB);
    EXPECT_EQ(chr_memory[0x1234], 0xAB);
    set_address(0x1234);
    EXPECT_EQ(r(0x2007), 0x00);
    EXPECT_EQ(r(0x2007), 0xAB);

    // Once CHR is marked as ROM, later writes are dropped.
    chr_is_rom = 1;
    set_address(0x1234);
    w(0x2007, 0xCD);
    EXPECT_EQ(chr_memory[0x1234], 0xAB);  // ROM keeps its byte
}

// ---- $2000 / $2005: the internal scroll latch ---------------------------------------------------

TEST_F(PpuRegisters_, ScrollWritesFillTheInternalLatch) {
    // Nametable select 3 from $2000 goes into temp_addr bits 10-11.
    w(0x2000, 0x03);
    w(0x2005, 0x7D);  // x = 125: coarse 15, fine 5
    EXPECT_EQ(ppu.write_latch, 1);
    w(0x2005, 0x5E);  // y = 94: coarse 11, fine 6
    EXPECT_EQ(ppu.write_latch, 0);
    EXPECT_EQ(ppu.scroll_x, 0x7D);
    EXPECT_EQ(ppu.scroll_y, 0x5E);
    EXPECT_EQ(ppu.fine_x, 5);
    // Fine Y 6 << 12 = $6000, nametable 3 << 10 = $0C00, coarse Y 11 << 5 = $160, coarse X 15 =
    // $0F: together $6D6F.
    EXPECT_EQ(ppu.temp_addr, 0x6D6F);
    // Set by the $2005 pair and cleared again by a later $2006 pair.
    EXPECT_EQ(ppu.scroll_after_addr, 1);

    // The latch turns back into the scroll bytes, nametable bits excepted.
    ppu.scroll_x = ppu.scroll_y = 0;
    // Rebuilds scroll_x and scroll_y from temp_addr plus fine_x.
    ppu_scroll_from_temp();
    EXPECT_EQ(ppu.scroll_x, 0x7D);
    EXPECT_EQ(ppu.scroll_y, 0x5E);
    ScrollCopy copy = ppu_get_temp_copy();
    EXPECT_EQ(copy.temp_addr, 0x6D6F);
    EXPECT_EQ(copy.scroll_x, 0x7D);

    // A $2006 pair overwrites temp_addr and copies it into cur_addr.
    w(0x2006, 0x04);
    w(0x2006, 0x20);
    EXPECT_EQ(ppu.scroll_after_addr, 0);
    EXPECT_EQ(ppu.temp_addr, 0x0420);
    EXPECT_EQ(ppu.cur_addr, 0x0420);
    ppu.ctrl = 0xF0;
    // $0420 holds coarse Y 1 (bits 5-9), coarse X 0, fine Y 0 and nametable 1 (bits 10-11); the
    // nametable replaces ctrl's low two bits, turning $F0 into $F1.
    ppu_scroll_from_cur();
    EXPECT_EQ(ppu.scroll_y, 8);  // coarse Y 1
    EXPECT_EQ(ppu.ctrl, 0xF1);   // nametable bits from the address
}

TEST_F(PpuRegisters_, ScrollWriteLogIsARingOf64) {
    // Each record keeps the host frame of its write.
    host_frame = 9;
    w(0x2005, 0x10);
    w(0x2005, 0x20);
    int32_t count, next;
    ppu_scroll_log_info(&count, &next);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(next, 2);
    const ScrollWriteRecord* log = ppu_scroll_log();
    EXPECT_EQ(log[0].value, 0x10);
    // Each record keeps the latch as it was before the write: 0 for the first byte, 1 for the
    // second.
    EXPECT_EQ(log[0].latch, 0);
    EXPECT_EQ(log[1].value, 0x20);
    EXPECT_EQ(log[1].latch, 1);
    EXPECT_EQ(log[1].host_frame, 9u);
    // 70 writes in all: count stops at 64 and next is 70 mod 64 = 6; slot 5 holds the 70th write,
    // whose value is 67.
    for (int i = 0; i < 68; ++i) w(0x2005, uint8_t(i));
    ppu_scroll_log_info(&count, &next);
    EXPECT_EQ(count, 64);
    EXPECT_EQ(next, 6);
    EXPECT_EQ(log[5].value, 67);
}

// ---- OAM ----------------------------------------------------------------------------------------

TEST_F(PpuRegisters_, OamDataWritesAdvanceAndWrapReadsDoNot) {
    // $2004 writes store at oam_addr and step it with an 8-bit wrap: $FE, $FF, then $00, leaving
    // $01.
    w(0x2003, 0xFE);
    w(0x2004, 0x01);
    w(0x2004, 0x02);
    w(0x2004, 0x03);
    EXPECT_EQ(oam[0xFE], 0x01);
    EXPECT_EQ(oam[0xFF], 0x02);
    EXPECT_EQ(oam[0x00], 0x03);
    EXPECT_EQ(ppu.oam_addr, 0x01);
    w(0x2003, 0xFF);
    // Reads return the byte at oam_addr without stepping it.
    EXPECT_EQ(r(0x2004), 0x02);
    EXPECT_EQ(r(0x2004), 0x02);
    EXPECT_EQ(ppu.oam_addr, 0xFF);

    // With wide_sprites on, a write to a sprite's X byte (offset 3 of each 4-byte entry, so $07
    // for sprite 1) is also copied into sprite_x_wide.
    wide_sprites = 1;
    w(0x2003, 0x07);  // X byte of sprite 1
    w(0x2004, 0x99);
    EXPECT_EQ(sprite_x_wide[1], 0x99);
}

// ---- $2002 --------------------------------------------------------------------------------------

TEST_F(PpuRegisters_, StatusReadClearsVblankAndTheSharedLatch) {
    // Vblank is set, and a lone $2006 byte leaves the latch halfway.
    ppu.status = 0x80;
    w(0x2006, 0x3F);  // first byte only
    EXPECT_EQ(r(0x2002) & 0x80, 0x80);
    // The first status read returned bit 7 and cleared it; it also reset the latch, so the next
    // pair starts at its first byte.
    EXPECT_EQ(r(0x2002) & 0x80, 0x00);
    EXPECT_EQ(ppu.write_latch, 0);
    set_address(0x2345);
    EXPECT_EQ(ppu.vram_addr, 0x2345);
}

TEST_F(PpuRegisters_, ThirdPollReportsTheHitAndCapturesTheScroll) {
    // ctrl $3B; split_ctrl keeps it without the low two nametable bits, giving $38.
    w(0x2000, 0x3B);
    w(0x2005, 0x12);
    w(0x2005, 0x34);
    // Of three status reads in a row, only the third reports a sprite-0 hit and captures the
    // scroll bytes and ctrl.
    EXPECT_EQ(r(0x2002) & 0x40, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);
    EXPECT_EQ(ppu.split_scroll_x, 0x12);
    EXPECT_EQ(ppu.split_scroll_y, 0x34);
    EXPECT_EQ(ppu.split_ctrl, 0x38);
    EXPECT_EQ(ppu.split_seen, 0);  // rendering is off: sprite 0 meets nothing
    // After the report the count starts over, so the fourth read reports nothing.
    EXPECT_EQ(r(0x2002) & 0x40, 0);
    EXPECT_EQ(ppu.split_seen, 1);
    EXPECT_EQ(ppu.poll_count, 0);
}

TEST_F(PpuRegisters_, ThirdPollSeesTheSplitWhenSpriteZeroTouchesTheBackground) {
    // Every row of tile 1's low plane is set, so all its pixels are opaque.
    for (int row = 0; row < 8; ++row) chr_memory[0x10 + row] = 0xFF;  // tile 1 solid
    std::fill(nametable_ram, nametable_ram + 0x3C0, uint8_t(1));
    // Sprite 0 at Y 30, tile 1, X 100 lies over solid background tiles.
    oam[0] = 30;
    oam[1] = 1;
    oam[3] = 100;
    // Mask bits 3 and 4 show background and sprites, so the overlap counts.
    ppu.mask = 0x18;
    r(0x2002);
    r(0x2002);
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);
    EXPECT_EQ(ppu.split_seen, 1);
}

TEST_F(PpuRegisters_, AnyRegisterWriteRestartsThePollCount) {
    // A write to any of these registers restarts the count, so three more reads are needed after
    // it.
    for (uint16_t reg : {0x2005, 0x2002, 0x2001}) {
        reset_runtime_for_test();
        EXPECT_EQ(r(0x2002) & 0x40, 0);
        EXPECT_EQ(r(0x2002) & 0x40, 0);
        w(reg, 0);
        EXPECT_EQ(r(0x2002) & 0x40, 0) << reg;
        EXPECT_EQ(r(0x2002) & 0x40, 0) << reg;
        EXPECT_EQ(r(0x2002) & 0x40, 0x40) << reg;
    }
    // Outside $2000-$2007 nothing happens, not even the reset.
    reset_runtime_for_test();
    r(0x2002);
    r(0x2002);
    ppu_write_register(0x2008, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);

    // With the light gun inside the NMI handler, writes leave the count alone.
    reset_runtime_for_test();
    light_gun_active = 1;
    vblank_depth = 2;
    r(0x2002);
    r(0x2002);
    w(0x2005, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);
}

TEST_F(PpuRegisters_, LineBasedVariantWaitsForTheLine) {
    ppu.sprite0_poll_mode = 0;
    ppu.sprite0_hit_line = 100;
    ppu.scroll_x = 0x44;
    frame_cycles = 99 * 341 / 3;  // scanline 99
    EXPECT_EQ(r(0x2002) & 0x40, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0);
    EXPECT_EQ(r(0x2002) & 0x40, 0);  // no counting here
    frame_cycles = 100 * 341 / 3 + 1;
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);
    EXPECT_EQ(ppu.split_seen, 1);
    EXPECT_EQ(ppu.split_scroll_x, 0x44);
    ppu.scroll_x = 0x55;
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);  // still reported, but the capture stays
    EXPECT_EQ(ppu.split_scroll_x, 0x44);

    ppu.sprite0_hit_line = 240;  // no line: the count decides
    // Clears the hit bit reported earlier, so the count's own report is seen.
    ppu.status = 0;
    r(0x2002);
    r(0x2002);
    EXPECT_EQ(r(0x2002) & 0x40, 0x40);
}

// ---- Accessors ----------------------------------------------------------------------------------

TEST_F(PpuRegisters_, SplitListHoldsEightPerFrame) {
    host_frame = 5;
    // Each call returns the slot it used, up to 8 per frame.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ppu_note_split(100 + i), i);
    // A ninth note returns 8 but is not stored; the count stays at 8.
    EXPECT_EQ(ppu_note_split(200), 8);
    int32_t values[8], count;
    uint64_t frame;
    ppu_get_splits(values, &count, &frame);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(frame, 5u);
    EXPECT_EQ(values[7], 107);
    host_frame = 6;
    EXPECT_EQ(ppu_note_split(300), 0);  // a new frame empties the list
    ppu_get_splits(values, &count, &frame);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(values[0], 300);
}

TEST_F(PpuRegisters_, ScrollStateRoundTrip) {
    // x $0B has fine X 3; y is $16.
    w(0x2005, 0x0B);
    w(0x2005, 0x16);
    ppu_scroll_from_temp();
    ppu_frame_scroll_copy();
    PpuScrollState saved;
    ppu_get_scroll_state(&saved);
    // A $2006 pair changes temp_addr and clears scroll_after_addr; restoring the saved state must
    // bring both back.
    w(0x2006, 0x12);
    w(0x2006, 0x34);
    ppu_set_scroll_state(&saved);
    EXPECT_EQ(ppu_get_temp_addr(), saved.temp_addr);
    EXPECT_EQ(ppu_get_fine_x(), 3);
    EXPECT_EQ(ppu_get_scroll_after_addr(), 1);
    EXPECT_EQ(ppu_get_frame_copy().scroll_y, 0x16);
}

// ---- Graphics-asset override hook points --------------------------------------------------------

struct HookRecord {
    std::vector<uint16_t> addresses;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    int32_t active = 1;
};
// The hooks read this global, so the lambdas need no captures.
HookRecord hook_record;

TEST_F(PpuRegisters_, OverrideHearsAddressesAndPatternWritesOnlyWhileActive) {
    hook_record = HookRecord{};
    // Installs hooks for being active, for completed $2006 addresses and for pattern-table writes.
    chr_override_hooks.active = [] { return hook_record.active; };
    chr_override_hooks.on_ppuaddr = [](uint16_t a) { hook_record.addresses.push_back(a); };
    chr_override_hooks.on_chr_write = [](uint16_t a, uint8_t v) {
        hook_record.writes.push_back({a, v});
    };

    w(0x2006, 0x50);  // a first byte is not an address yet
    EXPECT_TRUE(hook_record.addresses.empty());
    // $50 cut to six bits is $10, so the pair completes the address $1010.
    w(0x2006, 0x10);
    w(0x2007, 0xAA);
    w(0x2007, 0xBB);
    set_address(0x2000);
    w(0x2007, 0xCC);  // nametable: not reported
    ASSERT_EQ(hook_record.addresses.size(), 2u);
    EXPECT_EQ(hook_record.addresses[0], 0x1010);
    EXPECT_EQ(hook_record.addresses[1], 0x2000);
    ASSERT_EQ(hook_record.writes.size(), 2u);
    // The second write went to $1011 because the address stepped by one.
    EXPECT_EQ(hook_record.writes[1], (std::pair<uint16_t, uint8_t>{0x1011, 0xBB}));

    // While inactive nothing is reported, but the write still reaches chr_memory.
    hook_record.active = 0;
    set_address(0x0000);
    w(0x2007, 0x01);
    EXPECT_EQ(hook_record.addresses.size(), 2u);
    EXPECT_EQ(hook_record.writes.size(), 2u);
    EXPECT_EQ(chr_memory[0], 0x01);
}

// ---- Trace file and developer prints ------------------------------------------------------------

class PpuTraces : public PpuRegisters_ {
protected:
    // Each trace test gets its own temporary trace file.
    void SetUp() override {
        PpuRegisters_::SetUp();
        ppu_trace_file = std::tmpfile();
        ASSERT_NE(ppu_trace_file, nullptr);
    }
    void TearDown() override {
        // Clears the global after closing, so no later test writes to a closed file.
        std::fclose(ppu_trace_file);
        ppu_trace_file = nullptr;
    }
};

TEST_F(PpuTraces, WritesAreTracedWithTheLabelForControl) {
    host_frame = 42;
    w(0x2000, 0x80);  // depth 0: no label
    trace_enter("func_E484");
    w(0x2000, 0x90);
    w(0x2001, 0x1E);
    // Clears the top entry to check the unnamed case.
    trace_stack[0] = nullptr;
    w(0x2000, 0x10);
    ppu_write_register(0x2010, 0x01);  // traced, then ignored
    // Each line holds W, the register, the value, a label and the host frame. Only $2000 writes
    // show the top of the trace stack; other registers and depth 0 show PC=?, and a null stack
    // entry shows ?.
    EXPECT_EQ(read_all(ppu_trace_file),
              "W,$2000,$80,PC=?,F=42\n"
              "W,$2000,$90,func_E484,F=42\n"
              "W,$2001,$1E,PC=?,F=42\n"
              "W,$2000,$10,?,F=42\n"
              "W,$2010,$01,PC=?,F=42\n");
}

TEST_F(PpuTraces, TheTraceStopsAfter50000Lines) {
    // 50,001 writes at one line each, but only 50,000 lines are kept.
    for (int i = 0; i < 50001; ++i) w(0x2001, 0);
    std::string text = read_all(ppu_trace_file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50000);
}

TEST_F(PpuTraces, AddressPrintsInFrames192To196AtMost30) {
    // Frame 191 lies outside the window, so the first byte prints nothing.
    host_frame = 191;
    testing::internal::CaptureStderr();
    w(0x2006, 0x20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    host_frame = 192;
    // Values the print reports: vblank depth, PRG bank and three work RAM bytes.
    vblank_depth = 2;
    prg_bank = 5;
    work_ram[0x1D] = 0xD1;
    work_ram[0x1C] = 0xC1;
    work_ram[0x1B] = 0xB1;
    testing::internal::CaptureStderr();
    w(0x2006, 0x34);  // second byte: the address before it is $2000
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[PPU2006] f=192 val=$34 ppuaddr=$2000 latch=1 vblank=2 bank=5 ram1D=$D1 ram1C=$C1 "
              "ram1B=$B1\n");

    testing::internal::CaptureStderr();
    // Forty writes give only 29 lines; with the earlier print that makes 30.
    for (int i = 0; i < 40; ++i) w(0x2006, 0);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);
}

TEST_F(PpuTraces, BackdropTrapPrintsTheStack) {
    host_frame = 7;
    // cpu.s is printed as S, and ctrl $04 appears in the banner as well.
    cpu.s = 0xF3;
    w(0x2000, 0x04);
    // Fourteen labels; the banner lists them from the top, [13] down to [2], twelve lines in all.
    for (const char* label :
         {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12", "a13"}) {
        trace_enter(label);
    }
    set_address(0x3F10);  // mirror of the backdrop entry
    testing::internal::CaptureStderr();
    w(0x2007, 0xBA);
    w(0x2000, 0x00);
    set_address(0x3F00);
    w(0x2007, 0xBA);  // already $BA: silent
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "\n!!! PAL[0] = $BA at frame 7, ppuaddr=$3F10, val=$BA, S=$F3, ctrl=$04 !!!\n"
              "  [13] a13\n  [12] a12\n  [11] a11\n  [10] a10\n  [9] a9\n  [8] a8\n"
              "  [7] a7\n  [6] a6\n  [5] a5\n  [4] a4\n  [3] a3\n  [2] a2\n");
}

TEST_F(PpuTraces, PatternWriteTrapOncePerRunInFrames190To210) {
    // Frame 189 lies outside the 190-210 window, so the write is silent.
    host_frame = 189;
    set_address(0x0000);
    testing::internal::CaptureStderr();
    w(0x2007, 0x01);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    host_frame = 200;
    prg_bank = 3;
    for (int i = 0; i < 16; ++i) work_ram[i] = uint8_t(0xA0 + i);
    work_ram[0] = 0xFA;  // pointer $07FA: six RAM bytes, then the mirror reads $FF
    work_ram[1] = 0x07;
    // The two ends of the six RAM bytes the dump shows, $07FA and $07FF.
    work_ram[0x7FA] = 0x11;
    work_ram[0x7FF] = 0x66;
    // $1A and $5A appear in the single-byte line.
    work_ram[0x1A] = 0x1A;
    work_ram[0x5A] = 0x5A;
    trace_enter("func_C000");
    // A null label is shown as ?.
    trace_enter(nullptr);
    set_address(0x1FF0);
    testing::internal::CaptureStderr();
    w(0x2007, 0x77);
    // The second write is silent because the trap fires once per run.
    w(0x2007, 0x78);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "\n=== CHR WRITE TRAP ===\n"
              "frame=200 ppuaddr=$1FF0 mapped_a=$1FF0 val=$77\n"
              "ctrl=$00 latch=0 vblank_depth=0\n"
              "bank=3\n"
              "ZP $00-$0F: FA 07 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\n"
              "$1A=1A $1B=00 $1C=00 $1D=00 $1E=00 $5A=5A\n"
              "($00/$01) ptr=$07FA, data: 11 00 00 00 00 66 FF FF FF FF FF FF FF FF FF FF\n"
              "Corvex stack (top=2):\n"
              "  [1] ?\n"
              "  [0] func_C000\n"
              "=== END CHR WRITE TRAP ===\n\n");
    EXPECT_EQ(chr_memory[0x1FF0], 0x77);  // the write itself goes ahead
}

TEST_F(PpuTraces, PatternWriteTrapDumpsCartridgeRamAndWrapsAt64K) {
    // 210 is the last frame inside the window.
    host_frame = 210;
    // Pointer $FFF8: the dump wraps past $FFFF to $0000, whose first two bytes are the pointer
    // itself, F8 FF.
    work_ram[0] = 0xF8;
    work_ram[1] = 0xFF;  // $FFF8: eight unmapped bytes, then $0000-$0007
    set_address(0x0000);
    testing::internal::CaptureStderr();
    w(0x2007, 0x01);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("ptr=$FFF8, data: FF FF FF FF FF FF FF FF F8 FF 00 00 00 00 00 00\n"),
              std::string::npos)
        << text;

    // Rearms the trap, which already fired once in this test.
    ppu_diagnostics.chr_trap_done = 0;
    work_ram[0] = 0xFC;
    work_ram[1] = 0x7F;
    // cart_ram index $1FFC shows at $7FFC; the four bytes up to $7FFF come from cartridge RAM, and
    // the next byte reads FF.
    cart_ram[0x1FFC] = 0x42;
    set_address(0x0000);
    testing::internal::CaptureStderr();
    w(0x2007, 0x01);
    text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("ptr=$7FFC, data: 42 00 00 00 FF"), std::string::npos) << text;
}

}  // namespace
