/*
 * Emulates the cartridge bank switching of mappers 1 (MMC1), 4 (MMC3) and 66 (GxROM), with mapper
 * 0 and other numbers served by fixed or prg_bank-based windows. CPU writes go through
 * mapper_write to each mapper's registers. The registers choose which PRG ROM the bus sees through
 * prg_read and the window functions, and which CHR ROM is copied into chr_memory; the upload hook
 * is called after each CHR copy. mapper_init must run before mapper_init_chr, which picks its
 * set-up by the mapper number that init stored. Save states move the registers through MapperState
 * and its fixed byte layout, and MMC3 keeps ring logs of mirroring and CHR writes for diagnostics.
 */
#include "mapper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host_frame.h"
#include "machine.h"
#include "safe_file.h"
#include "trace.h"

// The 16 KB bank at $8000 for MMC1, GxROM and other mappers; MMC3 sets it to R6 / 2 only for
// outside readers, because its windows are copies.
int32_t prg_bank;

static int32_t mapper_id;
static const uint8_t* prg_rom;
static int32_t prg_count;
// MMC3 counts PRG in 8 KB banks, twice the 16 KB count.
static int32_t prg_count_8k;
static const uint8_t* chr_rom;
static int32_t chr_count;
static int32_t mirroring = MIRROR_HORIZONTAL;

// Each write's bit enters at bit 4 and moves down one place per later write, so after five writes
// the first write's bit is bit 0.
static uint8_t mmc1_shift = 0x10;
static int32_t mmc1_count;
// 0x1C is PRG mode 3 (bank switched at $8000, last bank fixed at $C000) with CHR 4 KB mode.
static uint8_t mmc1_control = 0x1C;  // 0-1 mirroring, 2-3 PRG mode, 4 CHR 4 KB mode
static uint8_t mmc1_chr0, mmc1_chr1, mmc1_prg;

static uint8_t mmc3_select;  // 0-2 register index, 6 PRG mode, 7 CHR A12 inversion
static uint8_t mmc3_regs[8];
static uint8_t mmc3_irq_latch, mmc3_irq_counter;
static int32_t mmc3_irq_reload, mmc3_irq_enable;
// Two 16 KB copies holding the four 8 KB banks in place; mmc3_apply_prg must rebuild them after
// any change to R6, R7 or the PRG mode.
static uint8_t mmc3_prg_window[2][0x4000];

static int32_t gxrom_chr_bank;

static ChrUploadHook chr_upload_hook;
static void* chr_upload_user;
static FILE* mapper_trace;

// Diagnostics only; in each ring, next is the slot written next and count stops at the ring's
// size.
static int32_t mmc3_a000_writes;
static uint8_t mmc3_a000_last_value;
static uint64_t mmc3_a000_last_frame;
static Mmc3MirrorRecord mmc3_mirror_ring[64];
static int32_t mmc3_mirror_next, mmc3_mirror_count;
static Mmc3ChrRecord mmc3_chr_ring[256];
static int32_t mmc3_chr_next, mmc3_chr_count;

// Bank numbers from the game or from a loaded state are reduced modulo the banks the image
// has, as the cartridge's address lines do, so no bank number reads outside the image.
static int32_t wrap_bank(int32_t bank, int32_t count) {
    // The unsigned compare also sends a negative bank to the modulo. For count 8, bank 9 gives 1
    // and bank -1 gives -1 + 8 = 7; count must be above zero.
    if (uint32_t(bank) < uint32_t(count)) return bank;  // every read of the PRG windows: no division
    int32_t r = bank % count;
    return r < 0 ? r + count : r;
}

__attribute__((format(printf, 1, 2))) static void trace_line(const char* format, ...) {
    // Each line is flushed so that it is in the file even if the run stops abruptly.
    if (!mapper_trace) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(mapper_trace, format, args);
    va_end(args);
    std::fflush(mapper_trace);
}

static void call_chr_hook() {
    if (chr_upload_hook) chr_upload_hook(chr_memory, 8192, chr_upload_user);
}

// ---- MMC1 ----------------------------------------------------------------------------

static void mapper_apply_chr() {
    // Without CHR ROM, chr_memory is left as the game wrote it.
    if (!chr_rom || chr_count <= 0) return;
    if (!(mmc1_control & 0x10)) {
        // 8 KB mode ignores bit 0 of CHR0: CHR0 = 5 selects 8 KB bank 2.
        int32_t bank = wrap_bank(mmc1_chr0 >> 1, chr_count);
        std::memcpy(chr_memory, chr_rom + bank * 0x2000, 0x2000);
    } else {
        // 4 KB mode counts in 4 KB banks, so the image holds twice as many: with two 8 KB banks,
        // CHR1 = 6 wraps to 4 KB bank 2.
        int32_t low = wrap_bank(mmc1_chr0, 2 * chr_count);
        int32_t high = wrap_bank(mmc1_chr1, 2 * chr_count);
        std::memcpy(chr_memory, chr_rom + low * 0x1000, 0x1000);
        std::memcpy(chr_memory + 0x1000, chr_rom + high * 0x1000, 0x1000);
    }
    call_chr_hook();
}

// The serial port: five writes of bit 0 load the register chosen by the fifth write's
// address; a write with bit 7 set resets the shift register.
static bool mmc1_shift_in(uint8_t value) {
    if (value & 0x80) {
        // A reset also sets PRG mode 3, the power-on mode.
        mmc1_control |= 0x0C;
        mmc1_shift = 0x10;
        mmc1_count = 0;
        return false;
    }
    mmc1_shift = uint8_t(((value & 1) << 4) | (mmc1_shift >> 1));
    mmc1_count += 1;
    // True only on the fifth write; the caller then loads the register and clears the count.
    return mmc1_count == 5;
}

// The register can name banks 0-15; one beyond the image is reduced here, where it is chosen,
// so that the bus, the dispatcher and a save state all see the bank that is really mapped.
static void mmc1_apply_prg(uint8_t v) {
    int32_t bank;
    if (mmc1_control & 0x08) {
        // With both mode bits set, the low four bits pick the $8000 bank; with only bit 3 set,
        // bank 0 is used.
        bank = (mmc1_control & 0x0C) == 0x0C ? (v & 0x0F) : 0;
    } else {
        // 32 KB mode drops bit 0 so the bank is even: v = 5 gives bank 4.
        bank = v & 0x0E;
    }
    bank = wrap_bank(bank, prg_count);
    // The trace records only real changes.
    if (bank != prg_bank) {
        prg_bank = bank;
        trace_line("BANK_SWITCH,bank=%d,PC=?,F=%llu\n", bank, (unsigned long long)host_frame);
    }
    mirroring = mmc1_control & 3;
}

static void mmc1_load_register(uint16_t addr, uint8_t v) {
    // $8000-$9FFF is control, then CHR0, CHR1 and PRG in 8 KB steps; a control write redoes CHR
    // because bit 4 changes the CHR mode.
    if (addr < 0xA000) {
        mmc1_control = v;
        mirroring = v & 3;
        mapper_apply_chr();
    } else if (addr < 0xC000) {
        mmc1_chr0 = v;
        mapper_apply_chr();
    } else if (addr < 0xE000) {
        mmc1_chr1 = v;
        mapper_apply_chr();
    } else {
        mmc1_prg = v;
        mmc1_apply_prg(v);
    }
}

static void mmc1_write(uint16_t addr, uint8_t value) {
    if (!mmc1_shift_in(value)) return;
    mmc1_load_register(addr, mmc1_shift & 0x1F);
    mmc1_shift = 0x10;
    mmc1_count = 0;
}

// ---- MMC3 ----------------------------------------------------------------------------

static void mmc3_apply_prg() {
    if (!prg_rom || prg_count_8k == 0) return;
    int32_t r6 = wrap_bank(mmc3_regs[6], prg_count_8k);
    int32_t r7 = wrap_bank(mmc3_regs[7], prg_count_8k);
    // Clamped so that an image of one 16 KB bank (two 8 KB banks) gives 0; with 8 banks it gives
    // 6.
    int32_t second_last = (prg_count_8k > 2 ? prg_count_8k : 2) - 2;
    int32_t last = prg_count_8k - 1;
    int32_t banks[4];
    // Bit 6 clear puts R6 at $8000 and the second-last bank at $C000; bit 6 set swaps those two.
    if (!(mmc3_select & 0x40)) {
        banks[0] = r6, banks[1] = r7, banks[2] = second_last, banks[3] = last;
    } else {
        banks[0] = second_last, banks[1] = r7, banks[2] = r6, banks[3] = last;
    }
    for (int i = 0; i < 4; ++i) {
        // Bank i goes to window i / 2, half i % 2.
        std::memcpy(&mmc3_prg_window[i / 2][(i % 2) * 0x2000], prg_rom + banks[i] * 0x2000, 0x2000);
    }
    // In 16 KB units for outside readers: R6 = 5 gives 2.
    prg_bank = r6 >> 1;
    trace_line("MMC3_PRG,R6=%d,R7=%d,mode=%d,F=%llu\n", r6, r7, (mmc3_select >> 6) & 1,
               (unsigned long long)host_frame);
}

static void copy_chr_1k(int32_t bank, int32_t count_1k, int dest) {
    std::memcpy(chr_memory + dest, chr_rom + wrap_bank(bank, count_1k) * 0x400, 0x400);
}

static void mmc3_apply_chr() {
    if (!chr_rom || chr_count <= 0) return;
    // The number of 1 KB banks.
    int32_t n = 8 * chr_count;
    // Bit 7 swaps the halves: R0 and R1 go to $0000 when clear, to $1000 when set.
    int two_k_base = (mmc3_select & 0x80) ? 0x1000 : 0x0000;
    int one_k_base = (mmc3_select & 0x80) ? 0x0000 : 0x1000;
    for (int r = 0; r < 2; ++r) {
        // R0 and R1 each map 2 KB as two 1 KB banks with bit 0 ignored: R0 = 5 fills $0000 with 1
        // KB banks 4 and 5.
        int32_t bank = mmc3_regs[r] & 0xFE;
        copy_chr_1k(bank, n, two_k_base + r * 0x800);
        copy_chr_1k(bank + 1, n, two_k_base + r * 0x800 + 0x400);
    }
    for (int r = 2; r < 6; ++r) copy_chr_1k(mmc3_regs[r], n, one_k_base + (r - 2) * 0x400);

    // After 256 records the oldest one is overwritten.
    Mmc3ChrRecord& record = mmc3_chr_ring[mmc3_chr_next];
    record.host_frame = host_frame;
    std::memcpy(record.regs, mmc3_regs, 6);
    record.select = mmc3_select;
    record.label = trace_name;
    mmc3_chr_next = (mmc3_chr_next + 1) % 256;
    if (mmc3_chr_count < 256) ++mmc3_chr_count;
    call_chr_hook();
}

static void mmc3_write(uint16_t addr, uint8_t value) {
    // Each register pair is chosen by address bit 0.
    bool odd = addr & 1;
    if (addr < 0xA000) {
        if (!odd) {
            uint8_t old = mmc3_select;
            mmc3_select = value;
            // A select write reapplies banks only when a mode bit changes.
            if ((old ^ value) & 0x40) mmc3_apply_prg();
            if ((old ^ value) & 0x80) mmc3_apply_chr();
        } else {
            // R0-R5 are CHR banks, R6 and R7 PRG banks.
            mmc3_regs[mmc3_select & 7] = value;
            if ((mmc3_select & 7) <= 5) mmc3_apply_chr();
            else mmc3_apply_prg();
        }
    } else if (addr < 0xC000) {
        // $A001 writes are ignored.
        if (odd) return;
        // MMC3 mirroring is stored as 2 plus bit 0 of the value.
        mirroring = (value & 1) + 2;
        ++mmc3_a000_writes;
        mmc3_a000_last_value = value;
        mmc3_a000_last_frame = host_frame;
        mmc3_mirror_ring[mmc3_mirror_next] = {host_frame, value, trace_name};
        mmc3_mirror_next = (mmc3_mirror_next + 1) % 64;
        if (mmc3_mirror_count < 64) ++mmc3_mirror_count;
    } else if (addr < 0xE000) {
        if (!odd) {
            mmc3_irq_latch = value;
        } else {
            // The counter reloads from the latch on the next clock.
            mmc3_irq_reload = 1;
            mmc3_irq_counter = 0;
        }
    } else {
        // Even addresses ($E000) disable the IRQ, odd ones enable it.
        mmc3_irq_enable = odd ? 1 : 0;
    }
}

int32_t mmc3_clock_scanline() {
    // Safe to call for any mapper: only MMC3 counts.
    if (mapper_id != 4) return 0;
    // With latch 2: the reload clock sets 2, then 1, then 0, which raises the IRQ if enabled, and
    // the next clock reloads 2. A latch of 0 leaves 0 on every clock.
    if (mmc3_irq_reload || mmc3_irq_counter == 0) {
        mmc3_irq_counter = mmc3_irq_latch;
        mmc3_irq_reload = 0;
    } else {
        mmc3_irq_counter -= 1;
    }
    return (mmc3_irq_counter == 0 && mmc3_irq_enable == 1) ? 1 : 0;
}

// ---- GxROM ---------------------------------------------------------------------------

static void gxrom_write(uint8_t value) {
    // Bits 4-5 pick the 32 KB bank, stored as its first 16 KB bank: 0x21 gives 32 KB bank 2, 16 KB
    // bank 4, CHR bank 1.
    int32_t bank32k = (value >> 4) & 3;
    int32_t b = wrap_bank(bank32k * 2, prg_count);  // as MMC1's, reduced where it is chosen
    if (b != prg_bank) {
        prg_bank = b;
        trace_line("GXROM_PRG,bank32k=%d,bank16k=%d,F=%llu\n", bank32k, b,
                   (unsigned long long)host_frame);
    }
    int32_t c = value & 3;
    // The CHR copy runs only on a change and only with CHR ROM.
    if (c != gxrom_chr_bank && chr_count > 0) {
        gxrom_chr_bank = c;
        std::memcpy(chr_memory, chr_rom + wrap_bank(c, chr_count) * 0x2000, 0x2000);
        trace_line("GXROM_CHR,bank=%d,F=%llu\n", c, (unsigned long long)host_frame);
        call_chr_hook();
    }
}

// ---- Set-up and the common interface --------------------------------------------------

bool mapper_init(const uint8_t* prg, int32_t count, int32_t mapper, int32_t vertical) {
    // An image with no PRG would leave nothing to read.
    if (!prg || count <= 0) {
        std::fprintf(stderr, "[Mapper] The image has no PRG bank\n");
        return false;
    }
    mapper_id = mapper;
    prg_rom = prg;
    prg_count = count;
    mirroring = vertical == 1 ? MIRROR_VERTICAL : MIRROR_HORIZONTAL;

    // Every register returns to its start value, so a second init does not keep the previous
    // game's banks.
    prg_bank = 0;
    mmc1_shift = 0x10;
    mmc1_count = 0;
    mmc1_control = 0x1C;
    mmc1_chr0 = mmc1_chr1 = mmc1_prg = 0;
    mmc3_select = 0;
    std::memset(mmc3_regs, 0, sizeof mmc3_regs);
    mmc3_irq_latch = mmc3_irq_counter = 0;
    mmc3_irq_reload = mmc3_irq_enable = 0;
    prg_count_8k = 2 * count;
    mmc3_a000_writes = 0;
    mmc3_mirror_next = mmc3_mirror_count = 0;
    mmc3_chr_next = mmc3_chr_count = 0;

    // MMC3 reads come from the copies, which must exist before the first read.
    if (mapper == 4) mmc3_apply_prg();
    if (mapper == 66) {
        gxrom_chr_bank = 0;
        // The first half of the last 32 KB bank; an image of one 16 KB bank has only bank 0.
        prg_bank = count >= 2 ? (count / 2) * 2 - 2 : 0;
    }

    // Any earlier trace is closed; failures other than a system error are reported, and trace_line
    // then writes nothing.
    if (mapper_trace) std::fclose(mapper_trace);
    FileCheck trace_check;
    mapper_trace = file_open_stream_output("C:/temp/mapper_trace.csv", false, &trace_check, MAPPER_TRACE_FILE);
    if (!mapper_trace && trace_check.error != FILE_OPEN_SYSTEM)
        std::fprintf(stderr, "[Mapper] C:/temp/mapper_trace.csv is %s; no trace is written\n",
                     trace_check.reason().c_str());
    trace_line("EVENT,bank,PC,FRAME\n");
    std::printf("[Mapper] Init: %d PRG banks, Mapper %d\n", count, mapper);
    return true;
}

void mapper_init_chr(const uint8_t* chr, int32_t count) {
    // Stored even when empty, so later CHR updates see no CHR and skip.
    chr_rom = chr;
    chr_count = count;
    if (count <= 0 || !chr) return;
    if (mapper_id == 1) {
        mapper_apply_chr();
        std::printf("[Mapper] CHR ROM: %d x 8KB banks, initial bank switching applied\n", count);
    } else if (mapper_id == 4) {
        mmc3_apply_chr();
        std::printf("[Mapper] CHR ROM: %d x 8KB banks (MMC3), initial bank switching applied\n",
                    count);
    } else if (mapper_id == 66) {
        // GxROM starts at CHR bank 0, matching the gxrom_chr_bank that init cleared.
        std::memcpy(chr_memory, chr, 0x2000);
        std::printf("[Mapper] CHR ROM: %d x 8KB banks (GxROM), initial bank 0 loaded\n", count);
        call_chr_hook();
    }
}

void mapper_write(uint16_t addr, uint8_t value) {
    switch (mapper_id) {
    case 1: mmc1_write(addr, value); break;
    case 4: mmc3_write(addr, value); break;
    case 66: gxrom_write(value); break;
    // Writes to mapper 0 or unknown numbers change nothing.
    default: break;
    }
}

static const uint8_t* prg_bank_pointer(int32_t bank) {
    // Wrapped here as well, so a prg_bank set directly still reads inside the image.
    return prg_rom + wrap_bank(bank, prg_count) * 0x4000;
}

const uint8_t* prg_window_8000() {
    if (!prg_rom) return nullptr;
    switch (mapper_id) {
    // Mapper 0 always shows bank 0 at $8000.
    case 0: return prg_bank_pointer(0);
    case 4: return mmc3_prg_window[0];
    default: return prg_bank_pointer(prg_bank);
    }
}

const uint8_t* prg_window_c000() {
    if (!prg_rom) return nullptr;
    switch (mapper_id) {
    case 4: return mmc3_prg_window[1];
    // GxROM shows the second half of its 32 KB bank; other mappers fix the last bank.
    case 66: return prg_bank_pointer(prg_bank + 1);
    default: return prg_bank_pointer(prg_count - 1);
    }
}

uint8_t prg_read(uint16_t addr) {
    // Addresses below $8000 read 0; the low 14 bits are the offset within a 16 KB window.
    if (addr < 0x8000 || !prg_rom) return 0;
    const uint8_t* window = addr < 0xC000 ? prg_window_8000() : prg_window_c000();
    return window[addr & 0x3FFF];
}

int32_t mapper_mirroring() { return mirroring; }

void mapper_save(MapperState* out) {
    *out = MapperState{};
    out->mapper = mapper_id;
    out->mmc1_shift = mmc1_shift;
    out->mmc1_count = mmc1_count;
    out->mmc1_control = mmc1_control;
    out->mmc1_chr0 = mmc1_chr0;
    out->mmc1_chr1 = mmc1_chr1;
    out->mmc1_prg = mmc1_prg;
    out->prg_bank = prg_bank;
    out->mirroring = mirroring;
    out->mmc3_select = mmc3_select;
    std::memcpy(out->mmc3_regs, mmc3_regs, 8);
    out->mmc3_irq_latch = mmc3_irq_latch;
    out->mmc3_irq_counter = mmc3_irq_counter;
    out->mmc3_irq_reload = mmc3_irq_reload;
    out->mmc3_irq_enable = mmc3_irq_enable;
}

void mapper_restore(const MapperState* state) {
    mapper_id = state->mapper;
    mmc1_shift = state->mmc1_shift;
    mmc1_count = state->mmc1_count;
    mmc1_control = state->mmc1_control;
    mmc1_chr0 = state->mmc1_chr0;
    mmc1_chr1 = state->mmc1_chr1;
    mmc1_prg = state->mmc1_prg;
    prg_bank = state->prg_bank;
    mirroring = state->mirroring;
    mmc3_select = state->mmc3_select;
    std::memcpy(mmc3_regs, state->mmc3_regs, 8);
    mmc3_irq_latch = state->mmc3_irq_latch;
    mmc3_irq_counter = state->mmc3_irq_counter;
    mmc3_irq_reload = state->mmc3_irq_reload;
    mmc3_irq_enable = state->mmc3_irq_enable;
    // The MMC3 windows and CHR are derived copies, so they are rebuilt from the restored
    // registers.
    if (mapper_id == 4) {
        mmc3_apply_prg();
        mmc3_apply_chr();
    }
}

// ---- The record's byte layout ----------------------------------------------------------

static void put32(uint8_t* p, int32_t v) {
    // Little-endian, byte 0 lowest.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}
static int32_t get32(const uint8_t* p) {
    // The top byte is shifted as unsigned so that bit 31 never goes into an int's sign bit.
    return int32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

void mapper_state_to_bytes(const MapperState& s, uint8_t out[MAPPER_STATE_SIZE]) {
    // Fixed offsets up to byte 43; gaps such as bytes 5-7 and 35 stay zero.
    std::memset(out, 0, MAPPER_STATE_SIZE);
    put32(out + 0, s.mapper);
    out[4] = s.mmc1_shift;
    put32(out + 8, s.mmc1_count);
    out[12] = s.mmc1_control;
    out[13] = s.mmc1_chr0;
    out[14] = s.mmc1_chr1;
    out[15] = s.mmc1_prg;
    put32(out + 16, s.prg_bank);
    put32(out + 20, s.mirroring);
    out[24] = s.mmc3_select;
    std::memcpy(out + 25, s.mmc3_regs, 8);
    out[33] = s.mmc3_irq_latch;
    out[34] = s.mmc3_irq_counter;
    put32(out + 36, s.mmc3_irq_reload);
    put32(out + 40, s.mmc3_irq_enable);
}

void mapper_state_from_bytes(const uint8_t in[MAPPER_STATE_SIZE], MapperState& s) {
    // Fields not in the layout keep their defaults.
    s = MapperState{};
    s.mapper = get32(in + 0);
    s.mmc1_shift = in[4];
    s.mmc1_count = get32(in + 8);
    s.mmc1_control = in[12];
    s.mmc1_chr0 = in[13];
    s.mmc1_chr1 = in[14];
    s.mmc1_prg = in[15];
    s.prg_bank = get32(in + 16);
    s.mirroring = get32(in + 20);
    s.mmc3_select = in[24];
    std::memcpy(s.mmc3_regs, in + 25, 8);
    s.mmc3_irq_latch = in[33];
    s.mmc3_irq_counter = in[34];
    s.mmc3_irq_reload = get32(in + 36);
    s.mmc3_irq_enable = get32(in + 40);
}

void mapper_set_chr_hook(ChrUploadHook hook, void* user) {
    chr_upload_hook = hook;
    chr_upload_user = user;
}

int32_t mapper_number() { return mapper_id; }
// No reduction here; the window functions wrap when they read.
void set_prg_bank(int32_t bank) { prg_bank = bank; }
int32_t prg_bank_count() { return prg_count; }

const uint8_t* prg_bank_data(int32_t index) {
    // Out-of-range indexes give null; the offset is computed in size_t.
    if (!prg_rom || index < 0 || index >= prg_count) return nullptr;
    return prg_rom + size_t(index) * 0x4000;
}

void mmc3_chr_regs(uint8_t out[6], uint8_t* select) {
    std::memcpy(out, mmc3_regs, 6);
    *select = mmc3_select;
}

void mmc3_mirror_stats(int32_t* write_count, uint8_t* last_value, uint64_t* last_frame) {
    *write_count = mmc3_a000_writes;
    *last_value = mmc3_a000_last_value;
    *last_frame = mmc3_a000_last_frame;
}

// When count is 64 the oldest record is at next; before that, records start at 0.
const Mmc3MirrorRecord* mmc3_mirror_log(int32_t* count, int32_t* next) {
    *count = mmc3_mirror_count;
    *next = mmc3_mirror_next;
    return mmc3_mirror_ring;
}

const Mmc3ChrRecord* mmc3_chr_log(int32_t* count, int32_t* next) {
    *count = mmc3_chr_count;
    *next = mmc3_chr_next;
    return mmc3_chr_ring;
}
