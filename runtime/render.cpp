#include "render.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bus.h"
#include "cycles.h"
#include "machine.h"
#include "mapper.h"
#include "palette.h"
#include "ppu.h"

uint32_t frame_buffer[FRAME_BUFFER_PIXELS];
uint32_t frame_buffer_converted[FRAME_BUFFER_PIXELS];
int32_t split_hold;
int32_t split_line_memo = 240;
int32_t wide_margin_left, wide_margin_right;
int32_t irq_taken_this_frame;
int32_t irq_line = -1;

// Column range of the picture: x runs from first to last, stored at x - first in rows of
// width pixels. The margins are bounded so a row never outgrows the 512-pixel buffer.
struct FrameLayout {
    int32_t first, last, width;
};

static int32_t bounded_margin(int32_t margin) {
    return margin < 0 ? 0 : margin > 128 ? 128 : margin;
}

static FrameLayout frame_layout() {
    int32_t left = bounded_margin(wide_margin_left), right = bounded_margin(wide_margin_right);
    return {-left, FRAME_WIDTH - 1 + right, FRAME_WIDTH + left + right};
}

static uint32_t palette_colour(int32_t index) { return raw_palette[palette_ram[index] & 0x3F]; }

static int32_t pattern_colour(uint16_t row_addr, int32_t bit) {
    return ((chr_memory[row_addr] >> bit) & 1) | ((chr_memory[row_addr + 8] >> bit) & 1) << 1;
}

// ---- Status-bar split -----------------------------------------------------------------------

// The split line lies on the 8-pixel row boundary below sprite 0. The game's poll does not
// report the hit in every frame, so a split survives up to six frames without a report.
static int32_t choose_split_line() {
    if (ppu.split_seen) {
        split_hold = 6;
        int32_t line = (oam[0] + 15) & ~7;
        split_line_memo = line < 240 ? line : 240;
        return split_line_memo;
    }
    if (split_hold >= 1) {
        split_hold -= 1;
        return split_line_memo;
    }
    return 240;
}

// ---- MMC3 scanline interrupt ------------------------------------------------------------------

static void take_scanline_irq(int32_t line) {
    push_interrupt_frame();
    uint16_t before = ppu.vram_addr;
    irq_enter();
    if (ppu.vram_addr != before) ppu_scroll_from_cur();
    irq_line = line;
    irq_taken_this_frame = 1;
}

// ---- Colour tables ----------------------------------------------------------------------------

// A tile's row of 8 pixels is two pattern bytes, each pixel a bit of either; the pixels come
// out as two groups of four, each picked from a table by the group's four low bits and four
// high bits together. One table per palette, made from the palette memory and made again only
// when those bytes (or the colour given for colour 0) change.
struct ColourQuads {
    alignas(16) uint32_t quads[4][256][4];  // [palette][low nibble | high nibble << 4][pixel]
    uint32_t colour0;                       // what the tables were made from
    uint8_t palette[16];
    bool made;
};
static ColourQuads background_colours, sprite_colours;

// The tables of the four palettes at palette_ram[first..first + 15].
static void make_colour_quads(ColourQuads& q, int32_t first, uint32_t colour0) {
    if (q.made && q.colour0 == colour0 && std::memcmp(q.palette, palette_ram + first, 16) == 0)
        return;
    for (int32_t palette = 0; palette < 4; ++palette) {
        int32_t index = first + palette * 4;
        uint32_t c[4] = {colour0, palette_colour(index + 1), palette_colour(index + 2),
                         palette_colour(index + 3)};
        for (int32_t bits = 0; bits < 256; ++bits) {
            int32_t low = bits & 15, high = bits >> 4;
            for (int32_t k = 0; k < 4; ++k) {
                int32_t bit = 3 - k;  // the group's first pixel is its highest bit
                q.quads[palette][bits][k] = c[((low >> bit) & 1) | ((high >> bit) & 1) << 1];
            }
        }
    }
    q.colour0 = colour0;
    std::memcpy(q.palette, palette_ram + first, 16);
    q.made = true;
}

// The 8 pixels of a pattern row through a palette's table. An entry is 16 bytes, so the byte
// offset of entry (low nibble | high nibble << 4) is the nibbles shifted into place directly.
static inline void expand_pattern_row(const uint32_t (*quads)[4], uint8_t low, uint8_t high,
                                      uint32_t* out) {
    const char* table = reinterpret_cast<const char*>(quads);
    std::memcpy(out, table + ((low & 0xF0) | (high & 0xF0) << 4), 16);
    std::memcpy(out + 4, table + ((low & 0x0F) << 4 | (high & 0x0F) << 8), 16);
}

// ---- Background -------------------------------------------------------------------------------

// The vertical position in the nametables. Normally a running line counter J over the 480
// lines of two stacked tables. A scroll Y of 240-255 instead starts in the attribute rows 30
// and 31, which are drawn as tiles and wrap to row 0 of the same table.
struct LineCounters {
    bool attribute_mode;
    int32_t fine_row, coarse_row, table_row;
    int32_t j;
    bool j_set;
};

// Where a line's tiles come from: the two tables side by side (64 tile columns), one coarse
// row of them, and a pattern table. Lines that share all of it share their tiles.
struct TileRowSource {
    int32_t table_base[2];  // nametable base of the left and the right table
    int32_t coarse_row;
    uint16_t pattern_table;
    bool operator==(const TileRowSource&) const = default;
};

// The 64 tiles of a row: each one's pattern bytes (less the fine row) and its palette's table,
// fetched when a line first needs them.
struct TileRow {
    TileRowSource source;
    bool valid;
    uint64_t fetched;  // bit tc: tile column tc is fetched
    const uint8_t* pattern[64];
    const uint32_t (*quads[64])[4];
};
static TileRow tile_row;

static void fetch_tile(int32_t tc) {
    TileRow& t = tile_row;
    int32_t base = t.source.table_base[tc >> 5];
    int32_t r = t.source.coarse_row;
    int32_t c = tc & 31;
    uint8_t tile = nametable_ram[(base + r * 32 + c) & 0xFFF];
    uint8_t attribute = nametable_ram[(base + 0x3C0 + (r / 4) * 8 + (c >> 2)) & 0xFFF];
    int32_t palette = (attribute >> (((r & 2) + ((c >> 1) & 1)) * 2)) & 3;
    t.pattern[tc] = chr_memory + tile * 16 + t.source.pattern_table;
    t.quads[tc] = background_colours.quads[palette];
}

// Makes the tile row of source current, with the given run of columns (from first_column on,
// wrapping from 63 to 0) fetched.
static void use_tile_row(const TileRowSource& source, int32_t first_column, int32_t columns) {
    TileRow& t = tile_row;
    if (!t.valid || !(t.source == source)) {
        t.source = source;
        t.valid = true;
        t.fetched = 0;
    }
    uint64_t wanted = columns >= 64 ? ~uint64_t(0) : std::rotl((uint64_t(1) << columns) - 1, first_column);
    for (uint64_t missing = wanted & ~t.fetched; missing != 0; missing &= missing - 1)
        fetch_tile(std::countr_zero(missing));
    t.fetched |= wanted;
}

// The 8 pixels of tile column tc (0-63) in fine row f.
static inline void tile_pixels(int32_t tc, int32_t f, uint32_t* out) {
    const uint8_t* pattern = tile_row.pattern[tc];
    expand_pattern_row(tile_row.quads[tc], pattern[f], pattern[f + 8], out);
}

// One line: pixel x of the picture shows position (h + x) of the 512 pixels across the two
// tables; only the low 9 bits of that position count, so the line is a run over them.
static void draw_background_line(uint32_t* row, const FrameLayout& layout,
                                 const TileRowSource& source, int32_t fine_row, int32_t h,
                                 uint32_t backdrop) {
    int32_t p = (h + layout.first) & 511;
    int32_t left = layout.width;
    uint32_t* out = row;
    uint32_t pixels[8];
    int32_t fine = p & 7;
    use_tile_row(source, p >> 3, (fine + left + 7) >> 3);
    if (fine != 0) {
        int32_t n = 8 - fine < left ? 8 - fine : left;
        tile_pixels(p >> 3, fine_row, pixels);
        std::memcpy(out, pixels + fine, size_t(n) * 4);
        out += n;
        left -= n;
        p = (p + n) & 511;
    }
    for (int32_t tc = p >> 3; left >= 8; left -= 8, out += 8, tc = (tc + 1) & 63)
        tile_pixels(tc, fine_row, out);
    if (left > 0) {
        tile_pixels(((h + layout.last) & 511) >> 3, fine_row, pixels);
        std::memcpy(out, pixels, size_t(left) * 4);
    }
    if (!(ppu.mask & 0x02)) {
        // The left column stays backdrop: picture columns 0-7, wherever they lie in the row.
        for (int32_t x = 0; x <= 7; ++x) {
            if (x >= layout.first && x <= layout.last) row[x - layout.first] = backdrop;
        }
    }
}

static void render_background(uint32_t* pixels, const FrameLayout& layout, uint32_t backdrop) {
    ppu_set_vram_addr(ppu.temp_addr & 0x3FFF);
    if (ppu.scroll_after_addr == 1) ppu_scroll_from_temp();
    ppu_frame_scroll_copy();

    int32_t split_line = choose_split_line();
    bool split_on = split_line <= 239;
    int32_t m = mapper_mirroring();
    make_colour_quads(background_colours, 0, backdrop);
    tile_row.valid = false;

    LineCounters lc{};
    bool previous_d = false;
    int32_t previous_y = 0, previous_t = 0;
    for (int32_t i = 0; i < FRAME_HEIGHT; ++i) {
        if (mmc3_clock_scanline()) {
            take_scanline_irq(i);
            // The interrupt's code may have changed the tables or the palettes; colour 0 stays
            // the frame's backdrop.
            make_colour_quads(background_colours, 0, backdrop);
            tile_row.valid = false;
        }
        bool d = split_on && i < split_line;
        uint8_t c = d ? ppu.split_ctrl : ppu.ctrl;
        int32_t x = d ? ppu.split_scroll_x : ppu.scroll_x;
        int32_t y = d ? ppu.split_scroll_y : ppu.scroll_y;
        uint16_t pattern_table = (c & 0x10) ? 0x1000 : 0x0000;
        int32_t h = (c & 1) * 256 + x;
        int32_t t = (c >> 1) & 1;

        if (i == 0 || d != previous_d || y != previous_y || t != previous_t) {
            lc.attribute_mode = y >= 240;
            if (lc.attribute_mode) {
                lc.coarse_row = y >> 3;
                lc.fine_row = y & 7;
                lc.table_row = t;
            }
            // Switching between the split and the playfield with equal scroll keeps counting.
            if (!lc.j_set || y != previous_y || t != previous_t) {
                lc.j = y + 240 * t;
                lc.j_set = true;
            }
        }
        if (!lc.attribute_mode) {
            int32_t e = lc.j >= 480 ? lc.j - 480 : lc.j;
            lc.fine_row = e % 8;
            lc.coarse_row = (e / 8) % 30;
            lc.table_row = e >= 240 ? 1 : 0;
        }

        TileRowSource source{{nametable_quadrant_base(2 * lc.table_row, m),
                              nametable_quadrant_base(1 + 2 * lc.table_row, m)},
                             lc.coarse_row,
                             pattern_table};
        draw_background_line(pixels + i * layout.width, layout, source, lc.fine_row, h, backdrop);

        if (!lc.attribute_mode) {
            lc.j += 1;
        } else if (++lc.fine_row == 8) {
            lc.fine_row = 0;
            if (lc.coarse_row == 29) {
                lc.coarse_row = 0;
                lc.table_row ^= 1;
            } else if (lc.coarse_row == 31) {
                lc.coarse_row = 0;
            } else {
                lc.coarse_row += 1;
            }
        }
        previous_d = d;
        previous_y = y;
        previous_t = t;
    }
}

// ---- Sprites ----------------------------------------------------------------------------------

struct SpriteShape {
    int32_t height;
    uint16_t pattern_table;
    uint8_t tile;
};

// 8x16 sprites take their pattern table from the tile number's bit 0.
static SpriteShape sprite_shape(uint8_t tile) {
    if (ppu.ctrl & 0x20) return {16, uint16_t((tile & 1) * 0x1000), uint8_t(tile & 0xFE)};
    return {8, uint16_t((ppu.ctrl & 0x08) ? 0x1000 : 0x0000), tile};
}

// The pattern bytes' address of sprite row r, with the vertical flip.
static uint16_t sprite_row_addr(const SpriteShape& shape, uint8_t attributes, int32_t r) {
    int32_t row = (attributes & 0x80) ? shape.height - 1 - r : r;
    int32_t tile = shape.tile;
    if (row > 7) {
        tile += 1;
        row -= 8;
    }
    return uint16_t(shape.pattern_table + tile * 16 + row);
}

// Sprite 0's hit is tested where both layers are shown: columns 8-254, and the left 8 columns
// only with the background shown there too (the sprite must be shown there to get this far).
static bool sprite0_hit_column(int32_t x) {
    if (x >= 8 && x <= 254) return true;
    return x >= 0 && x <= 7 && (ppu.mask & 0x02);
}

// Byte b with its bits in reverse order: a horizontally flipped pattern row.
static constexpr auto reversed_bits = [] {
    struct Table {
        uint8_t value[256];
    } t{};
    for (int32_t b = 0; b < 256; ++b) {
        int32_t r = 0;
        for (int32_t k = 0; k < 8; ++k) r |= ((b >> k) & 1) << (7 - k);
        t.value[b] = uint8_t(r);
    }
    return t;
}();

// For four pixels given as the bits of a nibble (the first pixel the highest bit), all ones
// where the bit is set.
static constexpr auto nibble_masks = [] {
    struct Table {
        uint32_t value[16][4];
    } t{};
    for (int32_t n = 0; n < 16; ++n) {
        for (int32_t k = 0; k < 4; ++k) t.value[n][k] = ((n >> (3 - k)) & 1) ? 0xFFFFFFFFu : 0;
    }
    return t;
}();

// Where a sprite row lands: all 8 pixels inside the row. Each opaque pixel is drawn when the
// sprite is in front, and when it is behind only over the backdrop colour: finished colours
// are compared, so anything painted in the backdrop colour counts as transparent.
static void blend_sprite_row(uint32_t* dst, const uint32_t values[8], uint32_t opaque, bool behind,
                             uint32_t backdrop) {
    uint32_t masks[8];
    std::memcpy(masks, nibble_masks.value[opaque >> 4], 16);
    std::memcpy(masks + 4, nibble_masks.value[opaque & 15], 16);
    uint32_t in_front = behind ? 0 : 0xFFFFFFFFu;
    uint32_t old[8], blended[8];
    std::memcpy(old, dst, 32);
    for (int32_t k = 0; k < 8; ++k) {
        uint32_t m = masks[k] & (in_front | (old[k] == backdrop ? 0xFFFFFFFFu : 0));
        blended[k] = (values[k] & m) | (old[k] & ~m);
    }
    std::memcpy(dst, blended, 32);
}

// Sprite 0 while the hit is tested, and sprites reaching past the row's ends: pixel by pixel.
static void draw_sprite_row_pixels(uint32_t* row, const FrameLayout& layout, int32_t x0,
                                   const uint32_t values[8], uint32_t opaque, bool behind,
                                   bool hit_test, uint32_t backdrop) {
    while (opaque) {
        int32_t bit = std::bit_width(opaque) - 1;  // the leftmost opaque column first
        opaque &= ~(1u << bit);
        int32_t x = x0 + 7 - bit;
        uint32_t value = values[7 - bit];
        uint32_t& pixel = row[x - layout.first];
        if (hit_test && sprite0_hit_column(x) && pixel != backdrop) {
            ppu.status |= 0x40;
            if (!behind) pixel = value;
            continue;
        }
        if (!behind || pixel == backdrop) pixel = value;
    }
}

// A sprite row as its pattern bytes, flipped so that bit 7 - k is sprite column k, expanded
// to its 8 colours once.
static void draw_sprite(uint32_t* pixels, const FrameLayout& layout, int32_t n, uint32_t backdrop) {
    int32_t y = oam[4 * n];
    if (y >= 239) return;
    int32_t x0 = wide_sprites ? sprite_x_wide[n] : oam[4 * n + 3];
    uint8_t attributes = oam[4 * n + 2];
    SpriteShape shape = sprite_shape(oam[4 * n + 1]);
    const uint32_t(*quads)[4] = sprite_colours.quads[attributes & 3];
    bool behind = attributes & 0x20;
    bool flip = attributes & 0x40;
    bool hit_test = n == 0 && (ppu.mask & 0x18) == 0x18;

    // The sprite columns that are drawn at all: inside the row, and outside the left column
    // when sprites are hidden there.
    uint32_t shown = 0;
    for (int32_t k = 0; k < 8; ++k) {
        int32_t x = x0 + k;
        if (x < layout.first || x > layout.last) continue;
        if (x >= 0 && x <= 7 && !(ppu.mask & 0x04)) continue;
        shown |= 0x80u >> k;
    }
    if (!shown) return;
    bool whole = x0 >= layout.first && x0 + 7 <= layout.last && !hit_test;

    for (int32_t r = 0; r < shape.height; ++r) {
        int32_t line = y + 1 + r;
        if (line > 239) break;
        uint16_t row_addr = sprite_row_addr(shape, attributes, r);
        uint8_t low = chr_memory[row_addr], high = chr_memory[row_addr + 8];
        if (flip) {
            low = reversed_bits.value[low];
            high = reversed_bits.value[high];
        }
        uint32_t opaque = (low | high) & shown;
        if (!opaque) continue;
        uint32_t values[8];
        expand_pattern_row(quads, low, high, values);
        uint32_t* row = pixels + line * layout.width;
        if (whole) {
            blend_sprite_row(row + (x0 - layout.first), values, opaque, behind, backdrop);
        } else {
            draw_sprite_row_pixels(row, layout, x0, values, opaque, behind, hit_test, backdrop);
        }
    }
}

// ---- The frame --------------------------------------------------------------------------------

void ppu_render_frame(uint32_t* pixels) {
    irq_taken_this_frame = 0;
    irq_line = -1;
    if (!pixels || !(ppu.mask & 0x18)) return;

    FrameLayout layout = frame_layout();
    uint32_t backdrop = palette_colour(0);
    // The background writes every pixel of every line; without it the picture is backdrop.
    if (ppu.mask & 0x08) {
        render_background(pixels, layout, backdrop);
    } else {
        std::fill(pixels, pixels + layout.width * FRAME_HEIGHT, backdrop);
    }
    if (ppu.mask & 0x10) {
        make_colour_quads(sprite_colours, 0x10, 0);
        // Sprite 0 is drawn last, on top of all others.
        for (int32_t n = 63; n >= 0; --n) draw_sprite(pixels, layout, n, backdrop);
    }
}

// ---- Sprite-0 line ----------------------------------------------------------------------------

// Whether the background is opaque at screen line i, column x, with the current scroll.
static bool background_opaque_at(int32_t i, int32_t x, int32_t m) {
    int32_t g = ppu.scroll_y + 240 * ((ppu.ctrl >> 1) & 1) + i;
    if (g > 479) g -= 480;
    int32_t p = ppu.scroll_x + 256 * (ppu.ctrl & 1) + x;
    int32_t row = (g / 8) % 30;
    int32_t base = nametable_quadrant_base(((p >> 8) & 1) + 2 * (g > 239 ? 1 : 0), m);
    uint8_t tile = nametable_ram[(base + row * 32 + ((p >> 3) & 31)) & 0xFFF];
    uint16_t addr = uint16_t(tile * 16 + ((ppu.ctrl & 0x10) ? 0x1000 : 0) + (g & 7));
    return pattern_colour(addr, 7 - (p & 7)) != 0;
}

int32_t ppu_sprite0_line() {
    int32_t y = oam[0];
    if ((ppu.mask & 0x18) != 0x18 || y > 238) return 240;
    uint8_t attributes = oam[2];
    int32_t x0 = oam[3];
    SpriteShape shape = sprite_shape(oam[1]);
    bool left_columns_shown = (ppu.mask & 0x06) == 0x06;
    int32_t m = mapper_mirroring();

    for (int32_t r = 0; r < shape.height; ++r) {
        int32_t line = y + 1 + r;
        if (line > 239) break;
        uint16_t row_addr = sprite_row_addr(shape, attributes, r);
        for (int32_t k = 0; k < 8; ++k) {
            int32_t x = x0 + k;
            if (x > 254) continue;
            if (pattern_colour(row_addr, (attributes & 0x40) ? k : 7 - k) == 0) continue;
            if (x <= 7 && !left_columns_shown) continue;
            if (background_opaque_at(line, x, m)) return line;
        }
    }
    return 240;
}

// ---- OAM debug view ---------------------------------------------------------------------------

static uint32_t oam_cell_border(uint8_t y, uint8_t attributes) {
    static const uint32_t by_palette[4] = {0xFFFFFFFF, 0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF};
    if (y >= 239) return 0xFF303030;
    if (attributes & 0x20) return 0xFFFFFF00;
    return by_palette[attributes & 3];
}

void oam_debug_render(uint32_t* pixels) {
    if (!pixels) return;
    uint16_t pattern_table = (ppu.ctrl & 0x08) ? 0x1000 : 0x0000;
    for (int32_t n = 0; n < 64; ++n) {
        uint8_t y = oam[4 * n], tile = oam[4 * n + 1], attributes = oam[4 * n + 2];
        bool hidden = y >= 239;
        uint32_t* cell = pixels + (n >> 3) * 32 * OAM_DEBUG_SIZE + (n & 7) * 32;
        for (int32_t row = 0; row < 8; ++row) {
            int32_t pattern_row = (attributes & 0x80) ? 7 - row : row;
            uint16_t row_addr = uint16_t(pattern_table + tile * 16 + pattern_row);
            for (int32_t column = 0; column < 8; ++column) {
                int32_t colour =
                    pattern_colour(row_addr, (attributes & 0x40) ? column : 7 - column);
                uint32_t value;
                if (colour == 0) {
                    value = hidden ? 0xFF181818 : 0xFF200020;
                } else {
                    value = palette_colour(0x10 + 4 * (attributes & 3) + colour);
                    if (hidden) value = ((value >> 2) & 0x3F3F3F) | 0xFF000000;
                }
                for (int32_t dy = 0; dy < 4; ++dy) {
                    for (int32_t dx = 0; dx < 4; ++dx)
                        cell[(row * 4 + dy) * OAM_DEBUG_SIZE + column * 4 + dx] = value;
                }
            }
        }
        uint32_t border = oam_cell_border(y, attributes);
        for (int32_t k = 0; k < 32; ++k) {
            cell[k] = cell[31 * OAM_DEBUG_SIZE + k] = border;
            cell[k * OAM_DEBUG_SIZE] = cell[k * OAM_DEBUG_SIZE + 31] = border;
        }
    }
}

// ---- Frame buffer helpers ---------------------------------------------------------------------

uint32_t* frame_buffer_pixels() { return frame_buffer; }

void light_gun_rerender() {
    ppu_render_frame(frame_buffer);
    light_gun_set_frame(frame_buffer);
}
