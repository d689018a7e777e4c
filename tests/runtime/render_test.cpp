// The frame renderer, the sprite-0 line and the OAM debug view, on synthetic PPU state.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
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

namespace {

void set_mirroring(int32_t mode) {
    MapperState state{};
    state.mapper = 1;
    state.mirroring = mode;
    mapper_restore(&state);
}

uint32_t colour(int32_t index) { return raw_palette[index]; }

// Colours of the scene: distinct raw entries, none equal to another.
constexpr uint8_t BACKDROP = 0x0F;   // $000000
constexpr uint8_t BG_TABLE0 = 0x16;  // background palette 0, colour 1
constexpr uint8_t BG_TABLE1 = 0x2A;  // background palette 3, colour 1
constexpr uint8_t SPRITE_C1 = 0x12;  // sprite palette 0
constexpr uint8_t SPRITE_C2 = 0x27;
constexpr uint8_t SPRITE_C3 = 0x30;
constexpr uint8_t SPRITE_P1 = 0x1A;  // sprite palette 1, colour 1

// A playfield whose every background line tells where it came from: in both 1 KB tables, row
// R holds tile R, and row f of tile R has the low pattern byte R * 8 + f + 1, so the eight
// pixels of a tile spell the line number within the table (plus one) in binary, pixel 0 the
// top bit. Table 0 is painted with palette 0, table 1 with palette 3.
class Render : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_for_test();
        set_mirroring(MIRROR_HORIZONTAL);
        for (int tile = 0; tile < 30; ++tile) {
            for (int f = 0; f < 8; ++f) chr_memory[tile * 16 + f] = uint8_t(tile * 8 + f + 1);
        }
        for (int row = 0; row < 30; ++row) {
            for (int c = 0; c < 32; ++c) {
                nametable_ram[row * 32 + c] = uint8_t(row);
                nametable_ram[0x400 + row * 32 + c] = uint8_t(row);
            }
        }
        std::memset(nametable_ram + 0x3C0, 0x00, 64);
        std::memset(nametable_ram + 0x7C0, 0xFF, 64);
        palette_ram[0] = BACKDROP;
        palette_ram[1] = BG_TABLE0;
        palette_ram[13] = BG_TABLE1;
        palette_ram[0x11] = SPRITE_C1;
        palette_ram[0x12] = SPRITE_C2;
        palette_ram[0x13] = SPRITE_C3;
        palette_ram[0x15] = SPRITE_P1;
        ppu.mask = 0x1E;
        hide_all_sprites();
    }

    static void hide_all_sprites() {
        for (int n = 0; n < 64; ++n) oam[4 * n] = 0xF0;
    }

    static uint32_t pixel(int x, int y) { return frame_buffer[y * 256 + x]; }

    // Reads the 8 pixels from column x of screen line y: {table 0/1 or -1 when blank, value}.
    static std::pair<int, int> decode(int x, int y) {
        int value = 0, table = -1;
        for (int k = 0; k < 8; ++k) {
            uint32_t p = pixel(x + k, y);
            value <<= 1;
            if (p == colour(BACKDROP)) continue;
            value |= 1;
            int t = p == colour(BG_TABLE0) ? 0 : p == colour(BG_TABLE1) ? 1 : 9;
            if (table == -1) table = t;
            if (table != t) table = 9;
        }
        return {table, value};
    }

    // The table and line number within it shown on screen line y, read at columns 8-15.
    static std::pair<int, int> line_source(int y) {
        auto [table, value] = decode(8, y);
        return {table, value - 1};
    }

    // Tile 0x40 of pattern table $0000: a sprite tile whose pixel (row, column) tells both.
    static void make_marker_sprite_tile() {
        // Row 0: colour 1 in column 0, colour 2 in column 7; row 7: colour 3 in column 0.
        chr_memory[0x400 + 0] = 0x80;
        chr_memory[0x400 + 8] = 0x01;
        chr_memory[0x400 + 7] = 0x80;
        chr_memory[0x400 + 15] = 0x80;
    }

    static void place_sprite(int n, int y, int tile, int attributes, int x) {
        oam[4 * n] = uint8_t(y);
        oam[4 * n + 1] = uint8_t(tile);
        oam[4 * n + 2] = uint8_t(attributes);
        oam[4 * n + 3] = uint8_t(x);
    }

    static void blank_background() {
        std::memset(nametable_ram, 0xFF, 0x3C0);
        std::memset(nametable_ram + 0x400, 0xFF, 0x3C0);  // tile 255 is empty
    }
};

// ---- Whole frame --------------------------------------------------------------------------------

TEST_F(Render, RenderingOffKeepsThePreviousPicture) {
    for (int p = 0; p < 256 * 240; ++p) frame_buffer[p] = 0xFF123456u + uint32_t(p);
    ppu.mask = 0x06;
    irq_line = 5;
    ppu_render_frame(frame_buffer);
    for (int p = 0; p < 256 * 240; ++p) ASSERT_EQ(frame_buffer[p], 0xFF123456u + uint32_t(p)) << p;
    EXPECT_EQ(irq_line, -1);
}

TEST_F(Render, UnscrolledPlayfieldShowsEveryLineOfTheFirstTable) {
    ppu_render_frame(frame_buffer);
    for (int y = 0; y < 240; ++y) {
        ASSERT_EQ(line_source(y), std::make_pair(0, y)) << y;
        EXPECT_EQ(decode(248, y), decode(8, y));
    }
}

TEST_F(Render, VerticalScrollRunsIntoTheTableBelow) {
    struct Case {
        uint8_t ctrl, scroll_y;
        int line;
        std::pair<int, int> source;
    } cases[] = {
        {0x00, 16, 0, {0, 16}}, {0x00, 16, 223, {0, 239}}, {0x00, 16, 224, {1, 0}},
        {0x02, 0, 0, {1, 0}},   {0x02, 100, 140, {0, 0}},  {0x02, 100, 139, {1, 239}},
        {0x00, 239, 1, {1, 0}},
    };
    for (const Case& c : cases) {
        ppu.ctrl = c.ctrl;
        ppu.scroll_y = c.scroll_y;
        ppu_render_frame(frame_buffer);
        EXPECT_EQ(line_source(c.line), c.source)
            << int(c.ctrl) << " " << int(c.scroll_y) << " " << c.line;
    }
}

TEST_F(Render, ScrollIntoTheAttributeRowsDrawsThemAsTiles) {
    // Row 31 of table 0 is attribute bytes $3E0-$3FF; make its first four tile 3 (lines 25-32).
    std::memset(nametable_ram + 0x3E0, 3, 4);
    ppu.scroll_y = 248;
    ppu_render_frame(frame_buffer);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(line_source(y), std::make_pair(0, 24 + y)) << y;
    // Then row 0 of the same table, not of the table below.
    for (int y = 8; y < 16; ++y) EXPECT_EQ(line_source(y), std::make_pair(0, y - 8)) << y;
    EXPECT_EQ(line_source(239), std::make_pair(0, 231));
}

TEST_F(Render, HorizontalFineScrollAndTheNeighbourTable) {
    set_mirroring(MIRROR_VERTICAL);
    ppu.scroll_x = 3;
    ppu_render_frame(frame_buffer);
    // Columns 13-20 show the pixels 16-23 of line 10: tile 1, row 2 → value 11.
    EXPECT_EQ(decode(13, 10), std::make_pair(0, 11));
    // The right edge continues into the second table from column 256 - 3 = 253. Line 130
    // spells 131, %10000011: the first and last pixel of each tile are set.
    EXPECT_EQ(pixel(252, 130), colour(BG_TABLE0));
    EXPECT_EQ(pixel(253, 130), colour(BG_TABLE1));
    ppu.ctrl = 0x01;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(decode(13, 10), std::make_pair(1, 11));
    EXPECT_EQ(pixel(252, 130), colour(BG_TABLE1));
    EXPECT_EQ(pixel(253, 130), colour(BG_TABLE0));
}

TEST_F(Render, AttributeQuadrantsChooseThePalette) {
    for (int i = 0; i < 8; ++i) chr_memory[0x200 + i] = 0xFF;  // tile $20: solid colour 1
    std::memset(nametable_ram, 0x20, 0x3C0);
    nametable_ram[0x3C0 + 1 * 8 + 2] = 0xE4;  // rows 4-7, columns 8-11: quadrants 0,1,2,3
    palette_ram[5] = 0x21;
    palette_ram[9] = 0x22;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(64, 32), colour(BG_TABLE0));  // row 4, column 8: top left, palette 0
    EXPECT_EQ(pixel(87, 47), colour(0x21));       // row 5, column 10: top right, palette 1
    EXPECT_EQ(pixel(64, 48), colour(0x22));       // row 6, column 8: bottom left, palette 2
    EXPECT_EQ(pixel(95, 63), colour(BG_TABLE1));  // row 7, column 11: bottom right, palette 3
    EXPECT_EQ(pixel(96, 32), colour(BG_TABLE0));  // column 12: the next attribute byte
}

TEST_F(Render, BackgroundPatternTableFromControl) {
    for (int i = 0; i < 16; ++i)
        chr_memory[0x1000 + i] = i < 8 ? 0x00 : 0xFF;  // $1000 tile 0: colour 2
    palette_ram[2] = 0x2C;
    ppu.ctrl = 0x10;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(100, 3), colour(0x2C));
}

TEST_F(Render, LeftColumnMasks) {
    make_marker_sprite_tile();
    place_sprite(1, 99, 0x40, 0, 0);  // column 0 of line 100: colour 1
    place_sprite(2, 99, 0x40, 0, 8);
    struct Case {
        uint8_t mask;
        bool background, sprite;
    } cases[] = {
        {0x1E, true, true}, {0x1C, false, true}, {0x1A, true, false}, {0x18, false, false}};
    for (const Case& c : cases) {
        ppu.mask = c.mask;
        ppu_render_frame(frame_buffer);
        // Line 50 holds value 51 = %00110011: pixel 2 is set.
        EXPECT_EQ(pixel(2, 50), c.background ? colour(BG_TABLE0) : colour(BACKDROP)) << int(c.mask);
        EXPECT_EQ(pixel(10, 50), colour(BG_TABLE0));
        EXPECT_EQ(pixel(0, 100),
                  c.sprite ? colour(SPRITE_C1) : colour(BACKDROP));  // background pixel 0 is clear
        EXPECT_EQ(pixel(8, 100), colour(SPRITE_C1));
    }
}

// ---- Sprites ------------------------------------------------------------------------------------

TEST_F(Render, SpriteFlips) {
    blank_background();
    make_marker_sprite_tile();
    struct Case {
        uint8_t attributes;
        int top_left, top_right, bottom_left, bottom_right;  // colours at the corners
    } cases[] = {
        {0x00, 1, 2, 3, 0},
        {0x40, 2, 1, 0, 3},
        {0x80, 3, 0, 1, 2},
        {0xC0, 0, 3, 2, 1},
    };
    const uint32_t by_colour[4] = {colour(BACKDROP), colour(SPRITE_C1), colour(SPRITE_C2),
                                   colour(SPRITE_C3)};
    for (const Case& c : cases) {
        place_sprite(5, 49, 0x40, c.attributes, 100);  // lines 50-57, columns 100-107
        ppu_render_frame(frame_buffer);
        EXPECT_EQ(pixel(100, 50), by_colour[c.top_left]) << int(c.attributes);
        EXPECT_EQ(pixel(107, 50), by_colour[c.top_right]) << int(c.attributes);
        EXPECT_EQ(pixel(100, 57), by_colour[c.bottom_left]) << int(c.attributes);
        EXPECT_EQ(pixel(107, 57), by_colour[c.bottom_right]) << int(c.attributes);
        EXPECT_EQ(pixel(100, 49), colour(BACKDROP));
        EXPECT_EQ(pixel(100, 58), colour(BACKDROP));
    }
}

TEST_F(Render, TallSpritesTakeTheTableFromTheTileNumber) {
    blank_background();
    // Tiles $1000 + $42/$43: the top half colour 1 in column 0, the bottom half colour 2 in
    // column 7.
    chr_memory[0x1420] = 0x80;
    chr_memory[0x1430 + 8 + 7] = 0x01;
    ppu.ctrl = 0x28;  // 8x16; the 8x8 table bit is ignored
    place_sprite(3, 19, 0x43, 0, 40);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(40, 20), colour(SPRITE_C1));
    EXPECT_EQ(pixel(47, 35), colour(SPRITE_C2));
    place_sprite(3, 19, 0x43, 0x80, 40);  // the flip swaps the halves too
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(40, 35), colour(SPRITE_C1));
    EXPECT_EQ(pixel(47, 20), colour(SPRITE_C2));
    // An even tile number reads table $0000.
    chr_memory[0x0420] = 0x80;
    place_sprite(3, 19, 0x42, 0, 40);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(40, 20), colour(SPRITE_C1));
    chr_memory[0x0420] = 0x00;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(40, 20), colour(BACKDROP));
}

TEST_F(Render, PriorityAndSpriteOrder) {
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;  // tile $41: solid colour 1
    // Line 100 holds value 101 = %01100101: pixels 0 and 3 are backdrop, 1 opaque.
    place_sprite(10, 99, 0x41, 0x20, 16);  // behind
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(16, 100), colour(SPRITE_C1));  // over backdrop: shown
    EXPECT_EQ(pixel(17, 100), colour(BG_TABLE0));  // over background: hidden

    // A background pixel painted in the backdrop colour counts as transparent.
    palette_ram[1] = BACKDROP;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(17, 100), colour(SPRITE_C1));
    palette_ram[1] = BG_TABLE0;

    // Lower numbers lie on top, and sprites drawn before count as background for a later one
    // behind it.
    place_sprite(4, 99, 0x41, 0x01, 16);  // palette 1, in front
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(17, 100), colour(SPRITE_P1));
    place_sprite(12, 99, 0x41, 0x00, 20);  // drawn before 10
    place_sprite(10, 99, 0x41, 0x21, 16);  // behind, palette 1, over 12's pixels
    place_sprite(4, 0xF0, 0, 0, 0);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(20, 100), colour(SPRITE_C1));  // 12 is not backdrop: 10 stays behind it
}

TEST_F(Render, SpritesAtTheBottomAndRightEdges) {
    blank_background();
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;
    place_sprite(1, 238, 0x41, 0, 252);
    place_sprite(2, 239, 0x41, 0, 100);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(252, 239), colour(SPRITE_C1));
    EXPECT_EQ(pixel(255, 239), colour(SPRITE_C1));
    EXPECT_EQ(pixel(0, 239), colour(BACKDROP));  // no wrap to the left edge
    for (int x = 100; x < 108; ++x) EXPECT_EQ(pixel(x, 239), colour(BACKDROP));
}

TEST_F(Render, SixtyFourSpritesOnOneLineAreAllDrawn) {
    blank_background();
    chr_memory[0x410] = 0x80;  // tile $41: one pixel
    for (int n = 0; n < 64; ++n) place_sprite(n, 59, 0x41, 0, 4 * n);
    ppu.ctrl = 0;
    ppu_render_frame(frame_buffer);
    for (int n = 0; n < 64; ++n) EXPECT_EQ(pixel(4 * n, 60), colour(SPRITE_C1)) << n;
}

TEST_F(Render, SpriteZeroHitFlag) {
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;
    // Line 100 (value 101, %01100101): columns with the pixel opaque at 8k + 1, 8k + 2, 8k + 5, 8k
    // + 7.
    struct Case {
        uint8_t mask;
        int x;
        uint8_t attributes;
        bool hit;
    } cases[] = {
        {0x1E, 100, 0, true},  {0x1E, 247, 0, true},
        {0x1E, 255, 0, false},  // only column 255 overlaps
        {0x1E, 0, 0, true},    {0x1C, 0, 0, false},
        {0x1A, 0, 0, false},   {0x10, 100, 0, false},
        {0x08, 100, 0, false}, {0x1E, 100, 0x20, true},
    };
    for (const Case& c : cases) {
        SetUp();
        for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;
        place_sprite(0, 99, 0x41, c.attributes, c.x);
        ppu.mask = c.mask;
        ppu_render_frame(frame_buffer);
        EXPECT_EQ((ppu.status & 0x40) != 0, c.hit) << int(c.mask) << " x=" << c.x;
    }
    // Behind the background, sprite 0 still reports the hit but stays hidden where it hits.
    EXPECT_EQ(pixel(101, 100), colour(BG_TABLE0));
    EXPECT_EQ(pixel(100, 100), colour(SPRITE_C1));
}

TEST_F(Render, SpriteZeroInColumn255SetsNoHit) {
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;
    // Column 255 of line 100 is pixel 7 of value 101: opaque. Sprite 0 at x = 255 covers only it.
    place_sprite(0, 99, 0x41, 0, 255);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(ppu.status & 0x40, 0);
    EXPECT_EQ(pixel(255, 100), colour(SPRITE_C1));
    place_sprite(0, 99, 0x41, 0, 254);
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(ppu.status & 0x40, 0x40);
}

// ---- Status-bar split ---------------------------------------------------------------------------

TEST_F(Render, SplitAtTheRowBelowSpriteZero) {
    place_sprite(0, 39, 0xFF, 0, 200);  // an empty sprite 0
    // The status bar: table 0 from its top. The playfield: table 1 (horizontal mirroring), line
    // 100.
    ppu.split_seen = 1;
    ppu.split_ctrl = 0x00;
    ppu.split_scroll_y = 0;
    ppu.ctrl = 0x02;
    ppu.scroll_y = 100;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(line_source(0), std::make_pair(0, 0));
    EXPECT_EQ(line_source(47), std::make_pair(0, 47));
    EXPECT_EQ(line_source(48), std::make_pair(1, 100));  // restarts at the playfield's scroll
    EXPECT_EQ(line_source(49), std::make_pair(1, 101));
    EXPECT_EQ(split_line_memo, 48);
    EXPECT_EQ(split_hold, 6);

    // With equal scroll and nametable bit the line counter runs on through the split.
    ppu.ctrl = 0x00;
    ppu.scroll_y = 0;
    ppu.split_scroll_x = 8;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(line_source(48), std::make_pair(0, 48));
    EXPECT_EQ(decode(0, 47), std::make_pair(0, 48));  // the split's own x scroll above
}

TEST_F(Render, SplitUsesTheCapturedPatternTable) {
    for (int i = 0; i < 16; ++i)
        chr_memory[0x1000 + i] = i < 8 ? 0x00 : 0xFF;  // $1000 tile 0: colour 2
    palette_ram[2] = 0x2C;
    place_sprite(0, 39, 0xFF, 0, 200);  // an empty sprite 0
    ppu.split_seen = 1;
    ppu.split_ctrl = 0x10;
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(pixel(100, 3), colour(0x2C));
    EXPECT_EQ(line_source(48), std::make_pair(0, 48));
}

TEST_F(Render, NoSplitForSpriteZeroLowOnScreenButTheHoldRestarts) {
    for (int y0 : {225, 240, 255}) {
        place_sprite(0, y0, 0xFF, 0, 200);
        split_hold = 0;
        ppu.split_seen = 1;
        ppu.split_ctrl = 0x02;  // would show table 1
        ppu_render_frame(frame_buffer);
        EXPECT_EQ(line_source(0), std::make_pair(0, 0)) << y0;
        EXPECT_EQ(split_hold, 6);
        EXPECT_EQ(split_line_memo, 240);
    }
    oam[0] = 224;  // the last Y with a split: line 232
    ppu_render_frame(frame_buffer);
    EXPECT_EQ(line_source(231), std::make_pair(1, 231));
    EXPECT_EQ(line_source(232), std::make_pair(0, 0));  // the playfield starts at its own scroll
}

TEST_F(Render, SplitIsHeldForSixFramesWithoutAReport) {
    place_sprite(0, 39, 0xFF, 0, 200);  // an empty sprite 0
    ppu.split_ctrl = 0x02;              // the status bar shows table 1
    std::vector<bool> drawn;
    for (int frame = 0; frame < 9; ++frame) {
        ppu.split_seen = frame == 0 ? 1 : 0;
        ppu_render_frame(frame_buffer);
        drawn.push_back(line_source(0).first == 1);
    }
    // The reporting frame, then six frames on the hold.
    EXPECT_EQ(drawn, (std::vector<bool>{true, true, true, true, true, true, true, false, false}));
}

// ---- MMC3 scanline interrupt --------------------------------------------------------------------

TEST_F(Render, ScanlineInterruptCanMoveTheScroll) {
    std::vector<uint8_t> prg(2 * 0x4000, 0xEA);
    ASSERT_TRUE(mapper_init(prg.data(), 2, 4, 0));  // horizontal mirroring
    mapper_write(0xC000, 10);
    mapper_write(0xC001, 0);
    mapper_write(0xE001, 0);
    // The game's interrupt code, stood in by the trap hook: it points the PPU at coarse row 20.
    brk_policy_setting = BRK_TRAP;
    trap_hook_observer = [](const char*) {
        ppu_write_register(0x2006, 0x02);
        ppu_write_register(0x2006, 0x80);
    };
    cpu.s = 0xFD;
    cpu.i = 1;
    ppu_render_frame(frame_buffer);
    trap_hook_observer = nullptr;

    EXPECT_EQ(irq_taken_this_frame, 1);
    EXPECT_EQ(irq_line, 230);                  // every 11th line from line 10
    EXPECT_EQ(cpu.s, uint8_t(0xFD - 3 * 21));  // nothing pops the frames
    EXPECT_EQ(work_ram[0x1FB], 0x24);          // P of the first frame: i set, bit 5
    EXPECT_EQ(line_source(9), std::make_pair(0, 9));
    EXPECT_EQ(line_source(10), std::make_pair(0, 160));
    EXPECT_EQ(line_source(11), std::make_pair(0, 161));
}

// ---- Sprite-0 line ------------------------------------------------------------------------------

TEST_F(Render, SpriteZeroLine) {
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;  // tile $41 solid
    chr_memory[0x420 + 5] = 0x01;  // tile $42: one pixel, row 5 column 7
    blank_background();
    nametable_ram[5 * 32 + 12] = 0x41;  // opaque background at lines 40-47, columns 96-103
    struct Case {
        uint8_t mask, ctrl, scroll_y;
        int y, tile, attributes, x;
        int32_t line;
    } cases[] = {
        {0x1E, 0, 0, 35, 0x41, 0, 90, 40},      // meets the block's top row
        {0x1E, 0, 0, 41, 0x41, 0, 100, 42},     // starts inside it
        {0x1E, 0, 0, 30, 0x42, 0, 96, 240},     // its only pixel is at line 36
        {0x1E, 0, 0, 38, 0x42, 0, 89, 44},      // pixel at line 44, column 96
        {0x1E, 0, 0, 38, 0x42, 0x40, 96, 44},   // flipped: column 96 from k = 0
        {0x1E, 0, 0, 37, 0x42, 0x80, 89, 40},   // vertical flip: pattern row 5 is sprite row 2
        {0x10, 0, 0, 30, 0x41, 0, 90, 240},     // background off
        {0x1E, 0, 0, 239, 0x41, 0, 90, 240},    // Y above 238
        {0x1E, 0, 8, 30, 0x41, 0, 90, 32},      // the current scroll moves the block up
        {0x1E, 0x02, 0, 35, 0x41, 0, 90, 240},  // the table below is blank
    };
    for (const Case& c : cases) {
        ppu.mask = c.mask;
        ppu.ctrl = c.ctrl;
        ppu.scroll_y = c.scroll_y;
        place_sprite(0, c.y, c.tile, c.attributes, c.x);
        EXPECT_EQ(ppu_sprite0_line(), c.line) << c.y << " " << c.x << " " << int(c.attributes);
    }
}

TEST_F(Render, SpriteZeroLineAtTheEdgesAndIgnoresTheSplit) {
    for (int i = 0; i < 8; ++i) chr_memory[0x410 + i] = 0xFF;
    blank_background();
    nametable_ram[5 * 32 + 0] = 0x41;   // lines 40-47, columns 0-7
    nametable_ram[5 * 32 + 31] = 0x41;  // lines 40-47, columns 248-255
    place_sprite(0, 39, 0x41, 0, 255);
    ppu.mask = 0x1E;
    EXPECT_EQ(ppu_sprite0_line(), 240);  // column 255 never counts
    place_sprite(0, 39, 0x41, 0, 254);
    EXPECT_EQ(ppu_sprite0_line(), 40);
    place_sprite(0, 39, 0x41, 0, 0);
    EXPECT_EQ(ppu_sprite0_line(), 40);
    for (uint8_t mask : {0x1C, 0x1A, 0x18}) {
        ppu.mask = mask;
        EXPECT_EQ(ppu_sprite0_line(), 240) << int(mask);
    }
    ppu.mask = 0x1E;
    ppu.split_scroll_y = 8;
    ppu.split_ctrl = 0x02;
    EXPECT_EQ(ppu_sprite0_line(), 40);
}

// ---- Wide margins -------------------------------------------------------------------------------

TEST_F(Render, RightMarginWidensTheRows) {
    set_mirroring(MIRROR_VERTICAL);
    wide_margin_right = 8;
    ppu_render_frame(frame_buffer);
    // Rows are 264 pixels; columns 256-263 come from the second table. Line 10 spells 11,
    // %00001011: pixel 4 is set, pixel 3 clear.
    EXPECT_EQ(frame_buffer[10 * 264 + 8 + 4], colour(BG_TABLE0));
    EXPECT_EQ(frame_buffer[10 * 264 + 256 + 4], colour(BG_TABLE1));
    EXPECT_EQ(frame_buffer[10 * 264 + 256 + 3], colour(BACKDROP));
    EXPECT_EQ(frame_buffer[11 * 264 + 0 + 4], colour(BG_TABLE0));  // the next row starts 264 on
    wide_margin_right = 1000;  // bounded: the buffer is never overrun
    ppu_render_frame(frame_buffer);
}

// ---- OAM debug view -----------------------------------------------------------------------------

TEST_F(Render, OamDebugViewCells) {
    make_marker_sprite_tile();
    std::vector<uint32_t> view(256 * 256, 0);
    place_sprite(0, 10, 0x40, 0x01, 0);    // visible, palette 1
    place_sprite(9, 10, 0x40, 0x20, 0);    // behind: yellow border
    place_sprite(10, 240, 0x40, 0x40, 0);  // hidden, flipped
    palette_ram[0x16] = 0x2A;
    oam_debug_render(view.data());
    auto at = [&](int n, int x, int y) {
        return view[((n >> 3) * 32 + y) * 256 + (n & 7) * 32 + x];
    };
    EXPECT_EQ(at(0, 0, 0), 0xFF00FFFFu);
    EXPECT_EQ(at(0, 31, 31), 0xFF00FFFFu);
    EXPECT_EQ(at(0, 1, 1), colour(SPRITE_P1));  // pattern (0, 0): colour 1 as a 4x4 block
    EXPECT_EQ(at(0, 3, 3), colour(SPRITE_P1));
    EXPECT_EQ(at(0, 29, 1), colour(0x2A));  // pattern (0, 7): colour 2
    EXPECT_EQ(at(0, 10, 10), 0xFF200020u);  // colour 0 of a visible sprite
    EXPECT_EQ(at(9, 0, 15), 0xFFFFFF00u);
    EXPECT_EQ(at(10, 31, 0), 0xFF303030u);
    EXPECT_EQ(at(10, 29, 1),
              ((colour(SPRITE_C1) >> 2) & 0x3F3F3Fu) | 0xFF000000u);  // flipped, dark
    EXPECT_EQ(at(10, 10, 10), 0xFF181818u);
    EXPECT_EQ(at(63, 0, 0), 0xFF303030u);  // every hidden cell
}

}  // namespace
