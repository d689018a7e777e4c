/*
 * Models the CPU-facing picture registers $2000-$2007. Writes update control, mask, OAM, scroll
 * and the VRAM address latches, and store bytes in palette, nametable or pattern memory. Reads
 * return status, OAM or buffered VRAM data. The state sits in the global ppu record and in
 * nametable_ram, palette_ram and oam, and other modules reach it through the accessors at the end.
 * $2005 and $2006 share write_latch, which every status read resets, so the order of the game's
 * status read and its first and second writes decides which half each byte fills. read_status
 * makes up the sprite-0 hit bit from the game's polling. The traps and logs touch only
 * ppu_diagnostics, stderr and the trace file.
 */
#include "ppu.h"

#include <cstdio>

#include "bus.h"
#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "render.h"
#include "trace.h"

// Four 1 KB tables; ppu_nametable_offset turns a $2000-$3EFF address and the mirroring mode into
// an index here.
uint8_t nametable_ram[4096];
// Indexed only through ppu_palette_index, which keeps every index below 32.
uint8_t palette_ram[32];
// Indexed by the 8-bit oam_addr, so wraparound always stays inside the 256 bytes.
uint8_t oam[256];
// The registers and latches at power-on: all clear, the sprite-0 hit found by counting polls.
static PpuRegisters power_on_registers() {
    // Value-initialised, so every field starts at zero. A hit line of 240 tells
    // poll_status_by_line that no line is known, so it falls back to counting polls.
    PpuRegisters r{};
    r.sprite0_poll_mode = 1;
    r.sprite0_hit_line = 240;
    return r;
}

PpuRegisters ppu = power_on_registers();
ChrOverrideHooks chr_override_hooks;
PpuDiagnostics ppu_diagnostics;

void ppu_reset() { ppu = power_on_registers(); }

// ---- Address decoding -----------------------------------------------------------------------

uint16_t ppu_nametable_offset(uint16_t addr, int32_t mirroring) {
    // Bits 10-11 of the offset from $2000 pick the quadrant, and the & 3 folds $3000-$3EFF onto
    // the same four. For example, $2C05 gives $C05 >> 10 = 3, with $005 inside that table.
    int32_t quadrant = ((addr - 0x2000) >> 10) & 3;
    return uint16_t(nametable_quadrant_base(quadrant, mirroring) + (addr & 0x3FF));
}

uint8_t ppu_palette_index(uint16_t addr) {
    uint8_t p = addr & 0x1F;
    // The test is true when bit 4 is set and bits 0-1 are clear, so $3F10, $3F14, $3F18 and $3F1C
    // share storage with $3F00-$3F0C. For example, $3F14 gives $14 and then $04.
    if ((p & 0x13) == 0x10) p &= 0x0F;
    return p;
}

static void advance_vram_addr() {
    // Bit 2 of ctrl steps the address by 32, one nametable row, instead of by 1.
    ppu.vram_addr = uint16_t(ppu.vram_addr + ((ppu.ctrl & 0x04) ? 32 : 1));
}

// Whether the graphics-asset override has hooked the PPU's pattern writes.
static bool chr_override_hooked() {
    // active is a function pointer: it must be set and must also return 1.
    return chr_override_hooks.active && chr_override_hooks.active() == 1;
}

// ---- Developer traces -----------------------------------------------------------------------

static const char* trace_label(int32_t index) {
    // Out-of-range or empty stack entries print as "?".
    if (index < 0 || index >= TRACE_STACK_SIZE || !trace_stack[index]) return "?";
    return trace_stack[index];
}

static void print_trace_stack(int32_t entries) {
    // Prints at most entries lines, from the top of the stack downward.
    for (int32_t k = trace_depth - 1; k >= 0 && k >= trace_depth - entries; --k) {
        std::fprintf(stderr, "  [%d] %s\n", k, trace_label(k));
    }
}

static void trace_register_write(uint16_t reg, uint8_t value) {
    // Runs before ppu_write_register's range check, so writes outside $2000-$2007 are traced too.
    // Each line is flushed, and output stops after PPU_TRACE_LINE_LIMIT lines.
    if (!ppu_trace_file || ppu_diagnostics.trace_lines >= PPU_TRACE_LINE_LIMIT) return;
    if (reg == 0x2000 && trace_depth >= 1) {
        std::fprintf(ppu_trace_file, "W,$%04X,$%02X,%s,F=%llu\n", reg, value,
                     trace_label(trace_depth - 1), (unsigned long long)host_frame);
    } else {
        std::fprintf(ppu_trace_file, "W,$%04X,$%02X,PC=?,F=%llu\n", reg, value,
                     (unsigned long long)host_frame);
    }
    std::fflush(ppu_trace_file);
    ++ppu_diagnostics.trace_lines;
}

static void print_2006_write(uint8_t value) {
    if (ppu_diagnostics.print_2006_count >= PPU_2006_PRINT_LIMIT) return;
    // Prints only in host frames 192-196, and at most PPU_2006_PRINT_LIMIT lines per run.
    if (host_frame < 192 || host_frame > 196) return;
    ++ppu_diagnostics.print_2006_count;
    std::fprintf(stderr,
                 "[PPU2006] f=%llu val=$%02X ppuaddr=$%04X latch=%d vblank=%d bank=%d "
                 "ram1D=$%02X ram1C=$%02X ram1B=$%02X\n",
                 (unsigned long long)host_frame, value, ppu.vram_addr, ppu.write_latch,
                 vblank_depth, prg_bank, work_ram[0x1D], work_ram[0x1C], work_ram[0x1B]);
    std::fflush(stderr);
}

// Catches the moment the backdrop colour turns to $BA, with who was running.
static void palette_zero_trap(uint8_t index, uint8_t value) {
    // Called before write_data stores the byte, so palette_ram[0] still holds the old value;
    // rewriting $BA over $BA prints nothing.
    if (index != 0 || value != 0xBA || palette_ram[0] == 0xBA) return;
    std::fprintf(
        stderr,
        "\n!!! PAL[0] = $BA at frame %llu, ppuaddr=$%04X, val=$%02X, S=$%02X, ctrl=$%02X !!!\n",
        (unsigned long long)host_frame, ppu.vram_addr, value, cpu.s, ppu.ctrl);
    print_trace_stack(12);
    std::fflush(stderr);
}

// The CPU's view of an address for the trap's dump: RAM (not its mirrors) and cartridge RAM.
static uint8_t trap_memory_byte(uint16_t addr) {
    // Any other address reads as $FF in the dump.
    if (addr < 0x0800) return work_ram[addr];
    if (addr >= 0x6000 && addr < 0x8000) return cart_ram[addr - 0x6000];
    return 0xFF;
}

// The first tile upload of the frames where the game loads its graphics, once per run.
static void chr_write_trap(uint16_t addr, uint8_t value) {
    // Fires at most once per run, and only in host frames 190-210.
    if (ppu_diagnostics.chr_trap_done || host_frame < 190 || host_frame > 210) return;
    ppu_diagnostics.chr_trap_done = 1;
    std::fprintf(stderr, "\n=== CHR WRITE TRAP ===\n");
    std::fprintf(stderr, "frame=%llu ppuaddr=$%04X mapped_a=$%04X val=$%02X\n",
                 (unsigned long long)host_frame, ppu.vram_addr, addr, value);
    std::fprintf(stderr, "ctrl=$%02X latch=%d vblank_depth=%d\n", ppu.ctrl, ppu.write_latch,
                 vblank_depth);
    std::fprintf(stderr, "bank=%d\n", prg_bank);
    std::fprintf(stderr, "ZP $00-$0F:");
    for (int i = 0; i < 16; ++i) std::fprintf(stderr, " %02X", work_ram[i]);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "$1A=%02X $1B=%02X $1C=%02X $1D=%02X $1E=%02X $5A=%02X\n", work_ram[0x1A],
                 work_ram[0x1B], work_ram[0x1C], work_ram[0x1D], work_ram[0x1E], work_ram[0x5A]);
    // Reads the pointer little-endian from $00/$01, then dumps the 16 bytes it points to.
    uint16_t pointer = uint16_t(work_ram[0] | work_ram[1] << 8);
    std::fprintf(stderr, "($00/$01) ptr=$%04X, data:", pointer);
    for (int i = 0; i < 16; ++i)
        std::fprintf(stderr, " %02X", trap_memory_byte(uint16_t(pointer + i)));
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Corvex stack (top=%d):\n", trace_depth);
    print_trace_stack(20);
    std::fprintf(stderr, "=== END CHR WRITE TRAP ===\n\n");
    std::fflush(stderr);
}

// ---- Register writes --------------------------------------------------------------------------

static void write_scroll(uint8_t value) {
    PpuDiagnostics& d = ppu_diagnostics;
    // A ring buffer: next wraps around and count stops at SCROLL_LOG_SIZE, so the oldest record is
    // overwritten first.
    d.scroll_log[d.scroll_log_next] = {host_frame, value, uint8_t(ppu.write_latch)};
    d.scroll_log_next = (d.scroll_log_next + 1) % SCROLL_LOG_SIZE;
    if (d.scroll_log_count < SCROLL_LOG_SIZE) ++d.scroll_log_count;

    // First write: the low 3 bits become fine_x and the upper 5 become coarse X in temp bits 0-4.
    // For example, $2D gives fine_x 5 and coarse X 5.
    if (ppu.write_latch == 0) {
        ppu.scroll_x = value;
        ppu.fine_x = value & 7;
        ppu.temp_addr = uint16_t((ppu.temp_addr & 0xFFE0) | value >> 3);
    } else {
        ppu.scroll_y = value;
        // Set here and cleared by a second $2006 write, so it tells which register completed its
        // pair last.
        ppu.scroll_after_addr = 1;
        // The mask $0C1F keeps the nametable bits and coarse X. For example, $2D puts fine Y 5 at
        // $5000 and coarse Y 5 at $00A0.
        ppu.temp_addr = uint16_t((ppu.temp_addr & 0x0C1F) | (value & 7) << 12 | (value >> 3) << 5);
    }
    ppu.write_latch = 1 - ppu.write_latch;
}

static void write_address(uint8_t value) {
    print_2006_write(value);
    if (ppu.write_latch == 0) {
        // The high byte goes into vram_addr at once, with a zero low byte. temp_addr takes only
        // bits 8-13 of it.
        ppu.vram_addr = uint16_t(value << 8);
        ppu.temp_addr = uint16_t((ppu.temp_addr & 0x00FF) | ((value << 8) & 0x3F00));
    } else {
        ppu.scroll_after_addr = 0;
        ppu.temp_addr = uint16_t((ppu.temp_addr & 0xFF00) | value);
        // cur_addr keeps this address for ppu_scroll_from_cur, even after vram_addr moves on.
        ppu.vram_addr = ppu.cur_addr = ppu.temp_addr & 0x3FFF;
        if (chr_override_hooked() && chr_override_hooks.on_ppuaddr) {
            chr_override_hooks.on_ppuaddr(ppu.vram_addr);
        }
    }
    // Cleared on both writes, so the first $2007 read after setting an address returns 0.
    ppu.read_buffer = 0;
    ppu.write_latch = 1 - ppu.write_latch;
}

static void write_data(uint8_t value) {
    uint16_t a = ppu.vram_addr & 0x3FFF;
    if (a >= 0x3F00) {
        uint8_t index = ppu_palette_index(a);
        palette_zero_trap(index, value);
        palette_ram[index] = value;
    } else if (a >= 0x2000) {
        nametable_ram[ppu_nametable_offset(a, mapper_mirroring())] = value;
    } else if (!chr_is_rom) {
        chr_write_trap(a, value);
        // The override hook sees the byte before it is stored.
        if (chr_override_hooked() && chr_override_hooks.on_chr_write) {
            chr_override_hooks.on_chr_write(a, value);
        }
        chr_memory[a] = value;
    }
    advance_vram_addr();
}

void ppu_write_register(uint16_t reg, uint8_t value) {
    trace_register_write(reg, value);
    if (reg < 0x2000 || reg > 0x2007) return;
    // Any register write restarts the sprite-0 poll count, except while the light gun is active
    // and vblank_depth is at least 2.
    if (!(light_gun_active && vblank_depth >= 2)) ppu.poll_count = 0;

    switch (reg) {
    case 0x2000:
        ppu.ctrl = value;
        // Bits 0-1 of ctrl are the nametable select, copied into temp bits 10-11.
        ppu.temp_addr = uint16_t((ppu.temp_addr & 0xF3FF) | (value & 3) << 10);
        break;
    case 0x2001: ppu.mask = value; break;
    case 0x2002: break;
    case 0x2003: ppu.oam_addr = value; break;
    case 0x2004:
        // In wide-sprite mode, byte 3 of each 4-byte OAM entry is also kept per sprite. For
        // example, oam_addr 7 lands in sprite_x_wide[1].
        if (wide_sprites && (ppu.oam_addr & 3) == 3)
            sprite_x_wide[(ppu.oam_addr >> 2) & 63] = value;
        oam[ppu.oam_addr] = value;
        // Wraps from 255 to 0.
        ppu.oam_addr = uint8_t(ppu.oam_addr + 1);
        break;
    case 0x2005: write_scroll(value); break;
    case 0x2006: write_address(value); break;
    case 0x2007: write_data(value); break;
    }
}

// ---- Register reads ---------------------------------------------------------------------------

// The scroll and control bytes in force when the hit is reported are the status bar's.
static void capture_split() {
    ppu.split_scroll_x = ppu.scroll_x;
    ppu.split_scroll_y = ppu.scroll_y;
    // Only bits 3-5 of ctrl are kept.
    ppu.split_ctrl = ppu.ctrl & 0x38;
}

// The game first waits for bit 6 to clear, then for it to be set. A set flag reads back once
// and clears; the third poll in a row without a register write in between reports the hit.
static uint8_t poll_status_by_count(uint8_t s) {
    if (s & 0x40) {
        ppu.poll_count = 0;
        ppu.split_seen = 1;
        return uint8_t(s & ~0x40);
    }
    // With no register writes in between, polls one and two return s unchanged and poll three
    // reports the hit. The next poll sees bit 6 set, returns it clear and restarts the count.
    ppu.poll_count += 1;
    if (ppu.poll_count <= 2) return s;
    ppu.poll_count = 0;
    ppu.status = uint8_t(s | 0x40);
    capture_split();
    // split_seen is set here only when sprite 0's line is on screen, that is 239 or less.
    if (ppu_sprite0_line() <= 239) ppu.split_seen = 1;
    return ppu.status;
}

// Reports the hit once the frame's cycles have reached the line where sprite 0 meets the
// background.
static uint8_t poll_status_by_line(uint8_t s) {
    if (ppu.sprite0_hit_line >= 240) return poll_status_by_count(s);
    int64_t scanline = int64_t(frame_cycles) * 3 / 341;
    if (scanline < ppu.sprite0_hit_line) return s;
    // The split is captured only on the first poll that reports the hit, while bit 6 is still
    // clear.
    if (!(s & 0x40)) capture_split();
    ppu.split_seen = 1;
    return uint8_t(s | 0x40);
}

static uint8_t read_status() {
    uint8_t s = ppu.status;
    uint8_t result = ppu.sprite0_poll_mode == 0 ? poll_status_by_line(s) : poll_status_by_count(s);
    // Every status read resets the $2005/$2006 latch and clears bit 7 of the stored status, while
    // returning the value with bit 7 as it was.
    ppu.write_latch = 0;
    ppu.status = result & 0x7F;
    return result;
}

// Palette reads answer at once; the buffer is filled with the nametable byte "under" the
// palette instead. Every other address answers with the previous read's byte.
static uint8_t read_data() {
    uint16_t b = ppu.vram_addr;
    // The address advances before the access, which uses the saved copy b.
    advance_vram_addr();
    uint16_t a = b & 0x3FFF;
    if (a >= 0x3F00) {
        // The buffer takes the byte from offset $400 for any mirroring mode other than 0, and from
        // offset 0 for mode 0.
        ppu.read_buffer = nametable_ram[(mapper_mirroring() != 0 ? 0x400 : 0x000) + (b & 0x3FF)];
        return palette_ram[ppu_palette_index(a)];
    }
    uint8_t result = ppu.read_buffer;
    ppu.read_buffer =
        a >= 0x2000 ? nametable_ram[ppu_nametable_offset(a, mapper_mirroring())] : chr_memory[a];
    return result;
}

uint8_t ppu_read_register(uint16_t reg) {
    switch (reg) {
    case 0x2002: return read_status();
    // Reading OAM does not advance oam_addr.
    case 0x2004: return oam[ppu.oam_addr];
    case 0x2007: return read_data();
    // Every other register reads as 0.
    default: return 0;
    }
}

// ---- Accessors --------------------------------------------------------------------------------

void ppu_get_write_latch(uint8_t* first, uint8_t* second) {
    *first = *second = uint8_t(ppu.write_latch);
}
// These setters write the fields directly, with no side effects on the latches or buffers.
void ppu_set_write_latch(uint8_t latch) { ppu.write_latch = latch; }
uint8_t ppu_get_read_buffer() { return ppu.read_buffer; }
void ppu_set_read_buffer(uint8_t value) { ppu.read_buffer = value; }
uint16_t ppu_get_vram_addr() { return ppu.vram_addr; }
void ppu_set_vram_addr(uint16_t addr) { ppu.vram_addr = addr; }

// Coarse X, in bits 0-4, moves to bits 3-7, and the 8-bit cast drops the higher bits. For example,
// $0005 with fine_x 5 gives $2D.
static uint8_t scroll_x_of(uint16_t addr) { return uint8_t(addr << 3 | ppu.fine_x); }
// Coarse Y, in bits 5-9, lands in bits 3-7 after truncation, and fine Y comes from bits 12-14. For
// example, $50A0 gives $28 | 5 = $2D.
static uint8_t scroll_y_of(uint16_t addr) { return uint8_t((addr >> 5) << 3 | ((addr >> 12) & 7)); }

void ppu_scroll_from_temp() {
    ppu.scroll_x = scroll_x_of(ppu.temp_addr);
    ppu.scroll_y = scroll_y_of(ppu.temp_addr);
    // Records the copy with its host frame, which ppu_get_temp_copy and save states read back.
    ppu_diagnostics.temp_copy = {ppu.scroll_x, ppu.scroll_y, ppu.temp_addr, host_frame};
}

void ppu_scroll_from_cur() {
    ppu.scroll_x = scroll_x_of(ppu.cur_addr);
    ppu.scroll_y = scroll_y_of(ppu.cur_addr);
    // The nametable select in cur_addr bits 10-11 is put back into ctrl bits 0-1.
    ppu.ctrl = uint8_t((ppu.ctrl & 0xFC) | ((ppu.cur_addr >> 10) & 3));
}

void ppu_frame_scroll_copy() {
    // Records the scroll and temp_addr for the frame, without changing any register.
    ppu_diagnostics.frame_copy = {ppu.scroll_x, ppu.scroll_y, ppu.temp_addr, host_frame};
}

uint16_t ppu_get_temp_addr() { return ppu.temp_addr; }
int32_t ppu_get_scroll_after_addr() { return ppu.scroll_after_addr; }
uint8_t ppu_get_fine_x() { return ppu.fine_x; }
ScrollCopy ppu_get_temp_copy() { return ppu_diagnostics.temp_copy; }
ScrollCopy ppu_get_frame_copy() { return ppu_diagnostics.frame_copy; }

void ppu_get_scroll_state(PpuScrollState* out) {
    *out = {ppu.temp_addr, ppu.fine_x, ppu.scroll_after_addr, ppu_diagnostics.temp_copy,
            ppu_diagnostics.frame_copy};
}

void ppu_set_scroll_state(const PpuScrollState* state) {
    ppu.temp_addr = state->temp_addr;
    ppu.fine_x = state->fine_x;
    ppu.scroll_after_addr = state->scroll_after_addr;
    ppu_diagnostics.temp_copy = state->temp_copy;
    ppu_diagnostics.frame_copy = state->frame_copy;
}

// The list starts over at the first note in each new host frame. The call returns the slot index,
// or SPLIT_LIST_SIZE once the list is full, in which case the value is dropped.
int32_t ppu_note_split(int32_t value) {
    PpuDiagnostics& d = ppu_diagnostics;
    if (d.split_frame != host_frame) {
        d.split_frame = host_frame;
        d.split_count = 0;
    }
    if (d.split_count >= SPLIT_LIST_SIZE) return SPLIT_LIST_SIZE;
    d.splits[d.split_count] = value;
    return d.split_count++;
}

void ppu_get_splits(int32_t out[SPLIT_LIST_SIZE], int32_t* count, uint64_t* frame) {
    // Copies all slots; those at or beyond *count may hold older frames' values.
    for (int32_t i = 0; i < SPLIT_LIST_SIZE; ++i) out[i] = ppu_diagnostics.splits[i];
    *count = ppu_diagnostics.split_count;
    *frame = ppu_diagnostics.split_frame;
}

void ppu_scroll_log_info(int32_t* count, int32_t* next) {
    *count = ppu_diagnostics.scroll_log_count;
    *next = ppu_diagnostics.scroll_log_next;
}

// A ring buffer: once count reaches SCROLL_LOG_SIZE, the oldest record sits at the index returned
// as next by ppu_scroll_log_info.
const ScrollWriteRecord* ppu_scroll_log() { return ppu_diagnostics.scroll_log; }
