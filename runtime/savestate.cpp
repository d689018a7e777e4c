/*
 * Saves and restores the emulated machine as one fixed-size file. A save copies the live globals
 * into a SaveStateBody, writes it field by field after the five-byte header, and hands the whole
 * buffer to file_write_replace. A load reads the header and body, parses the body into a
 * SaveStateBody, checks it against the loaded cartridge with body_fits_machine, and only then
 * copies it into the machine, so a refused file leaves the machine as it was. body_to_bytes and
 * body_from_bytes must visit the fields in the same order, since that order is the file layout.
 */
#include "savestate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "safe_file.h"

// Not NUL-terminated: it is compared and copied as exactly four bytes with memcmp and memcpy.
static const char save_state_magic[4] = {'C', 'V', 'S', 'T'};
// Stored at offset 4; a load refuses any other value, so a change to the body's layout needs a new
// value here.
constexpr uint8_t SAVE_STATE_VERSION = 1;

// The body as plain values, so a file can be checked whole before any of it is applied.
struct SaveStateBody {
    CpuState cpu;
    uint8_t work_ram[2048];
    uint8_t chr_memory[8192];
    uint8_t oam[256];
    uint8_t palette_ram[32];
    uint8_t nametable_ram[4096];
    uint8_t ppu_ctrl, ppu_mask, ppu_status;
    uint8_t scroll_x, scroll_y;
    uint16_t vram_addr;
    uint8_t write_latch, write_latch_again;
    MapperState mapper;
    uint64_t host_frame;
};

// ---- The byte layout: one writer and one reader, field by field ---------------------------

struct StateWriter {
    // No bounds check: the caller must give SAVE_STATE_BODY_SIZE writable bytes. Values are
    // little-endian, so put16(0x1234) writes 34 then 12.
    uint8_t* bytes;
    size_t offset;
    void put8(uint8_t v) { bytes[offset++] = v; }
    void put16(uint16_t v) {
        put8(uint8_t(v));
        put8(uint8_t(v >> 8));
    }
    void put64(uint64_t v) {
        for (int i = 0; i < 8; ++i) put8(uint8_t(v >> (8 * i)));
    }
    void put_bytes(const uint8_t* data, size_t size) {
        std::memcpy(bytes + offset, data, size);
        offset += size;
    }
};

// Reads without bounds checks, so the caller must first make sure the buffer holds a whole body.
struct StateReader {
    const uint8_t* bytes;
    size_t offset;
    uint8_t get8() { return bytes[offset++]; }
    uint16_t get16() {
        uint16_t low = get8();
        // The low byte is read into its own variable first because the order in which the operands
        // of one expression are evaluated is unspecified; two get8 calls in one expression could
        // swap the bytes.
        return uint16_t(low | get8() << 8);
    }
    uint64_t get64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(get8()) << (8 * i);
        return v;
    }
    void get_bytes(uint8_t* data, size_t size) {
        std::memcpy(data, bytes + offset, size);
        offset += size;
    }
};

static void write_cpu(StateWriter& w, const CpuState& c) {
    // Each flag takes a whole byte, so the CPU part is 11 bytes, the 11 counted in the size check
    // in save_state_write.
    const uint8_t fields[11] = {c.a, c.x, c.y, c.s, c.reserved, c.n, c.v, c.d, c.i, c.z, c.c};
    w.put_bytes(fields, sizeof fields);
}

static CpuState read_cpu(StateReader& r) {
    CpuState c;
    c.a = r.get8(), c.x = r.get8(), c.y = r.get8(), c.s = r.get8(), c.reserved = r.get8();
    c.n = r.get8(), c.v = r.get8(), c.d = r.get8(), c.i = r.get8(), c.z = r.get8(), c.c = r.get8();
    return c;
}

static void body_to_bytes(const SaveStateBody& b, uint8_t* out) {
    StateWriter w{out, 0};
    write_cpu(w, b.cpu);
    w.put_bytes(b.work_ram, sizeof b.work_ram);
    w.put_bytes(b.chr_memory, sizeof b.chr_memory);
    w.put_bytes(b.oam, sizeof b.oam);
    w.put_bytes(b.palette_ram, sizeof b.palette_ram);
    w.put_bytes(b.nametable_ram, sizeof b.nametable_ram);
    w.put8(b.ppu_ctrl);
    w.put8(b.ppu_mask);
    w.put8(b.ppu_status);
    w.put8(b.scroll_x);
    w.put8(b.scroll_y);
    w.put16(b.vram_addr);
    w.put8(b.write_latch);
    w.put8(b.write_latch_again);
    // The mapper state has its own byte form of MAPPER_STATE_SIZE bytes, so a change there changes
    // the body size and must keep the size check true.
    uint8_t mapper_bytes[MAPPER_STATE_SIZE];
    mapper_state_to_bytes(b.mapper, mapper_bytes);
    w.put_bytes(mapper_bytes, sizeof mapper_bytes);
    w.put64(b.host_frame);
}

static void body_from_bytes(const uint8_t* in, SaveStateBody& b) {
    StateReader r{in, 0};
    b.cpu = read_cpu(r);
    r.get_bytes(b.work_ram, sizeof b.work_ram);
    r.get_bytes(b.chr_memory, sizeof b.chr_memory);
    r.get_bytes(b.oam, sizeof b.oam);
    r.get_bytes(b.palette_ram, sizeof b.palette_ram);
    r.get_bytes(b.nametable_ram, sizeof b.nametable_ram);
    b.ppu_ctrl = r.get8();
    b.ppu_mask = r.get8();
    b.ppu_status = r.get8();
    b.scroll_x = r.get8();
    b.scroll_y = r.get8();
    b.vram_addr = r.get16();
    b.write_latch = r.get8();
    b.write_latch_again = r.get8();
    uint8_t mapper_bytes[MAPPER_STATE_SIZE];
    r.get_bytes(mapper_bytes, sizeof mapper_bytes);
    mapper_state_from_bytes(mapper_bytes, b.mapper);
    b.host_frame = r.get64();
}

// ---- The live machine --------------------------------------------------------------------

static void capture_body(SaveStateBody& b) {
    // Reads the running machine's globals; the VRAM address and the write latch are only reachable
    // through the PPU's accessors.
    b.cpu = cpu;
    std::memcpy(b.work_ram, work_ram, sizeof b.work_ram);
    std::memcpy(b.chr_memory, chr_memory, sizeof b.chr_memory);
    std::memcpy(b.oam, oam, sizeof b.oam);
    std::memcpy(b.palette_ram, palette_ram, sizeof b.palette_ram);
    std::memcpy(b.nametable_ram, nametable_ram, sizeof b.nametable_ram);
    b.ppu_ctrl = ppu.ctrl;
    b.ppu_mask = ppu.mask;
    b.ppu_status = ppu.status;
    b.scroll_x = ppu.scroll_x;
    b.scroll_y = ppu.scroll_y;
    b.vram_addr = ppu_get_vram_addr();
    // Both latch bytes are stored, so the layout keeps its two bytes even though a load uses only
    // the first.
    ppu_get_write_latch(&b.write_latch, &b.write_latch_again);
    mapper_save(&b.mapper);
    b.host_frame = host_frame;
}

// Applies every field without checking; save_state_load runs body_fits_machine first so that no
// value here is out of range.
static void apply_body(const SaveStateBody& b) {
    cpu = b.cpu;
    std::memcpy(work_ram, b.work_ram, sizeof b.work_ram);
    std::memcpy(chr_memory, b.chr_memory, sizeof b.chr_memory);
    std::memcpy(oam, b.oam, sizeof b.oam);
    std::memcpy(palette_ram, b.palette_ram, sizeof b.palette_ram);
    std::memcpy(nametable_ram, b.nametable_ram, sizeof b.nametable_ram);
    ppu.ctrl = b.ppu_ctrl;
    ppu.mask = b.ppu_mask;
    ppu.status = b.ppu_status;
    ppu.scroll_x = b.scroll_x;
    ppu.scroll_y = b.scroll_y;
    ppu_set_vram_addr(b.vram_addr);
    ppu_set_write_latch(b.write_latch);  // the second latch byte is not read back
    mapper_restore(&b.mapper);           // for MMC3 this copies the PRG and CHR banks again
    host_frame = b.host_frame;
}

// Takes int32_t, so uint8_t fields widen without loss: 2 or 255 fail, 0 and 1 pass.
static bool is_flag(int32_t value) { return value == 0 || value == 1; }

// A body can only be applied when this cartridge could have produced it: the same mapper, a
// PRG bank inside the image, flags of 0 or 1 and a mirroring mode the PPU knows. Writes the
// reason into why and returns false otherwise.
static bool body_fits_machine(const SaveStateBody& b, char* why, size_t why_size) {
    const MapperState& m = b.mapper;
    const CpuState& c = b.cpu;
    int32_t banks = prg_bank_count();
    // GxROM maps prg_bank and the bank after it, which wraps as every bank number does, so an
    // image of an odd number of banks can map its last bank at $8000.
    int32_t highest_bank = banks - 1;
    // The checks run in order and only the first failing one is reported; a longer reason is cut
    // to why_size by snprintf.
    if (m.mapper != mapper_number()) {
        std::snprintf(why, why_size, "mapper %d, but the ROM's mapper is %d", m.mapper,
                      mapper_number());
    } else if (m.prg_bank < 0 || m.prg_bank > highest_bank) {
        std::snprintf(why, why_size, "PRG bank %d outside the ROM's %d banks", m.prg_bank, banks);
    } else if (!is_flag(c.n) || !is_flag(c.v) || !is_flag(c.d) || !is_flag(c.i) ||
               !is_flag(c.z) || !is_flag(c.c)) {
        std::snprintf(why, why_size, "CPU flag bytes n=%u v=%u d=%u i=%u z=%u c=%u (not 0 or 1)",
                      c.n, c.v, c.d, c.i, c.z, c.c);
    } else if (!is_flag(b.write_latch)) {
        std::snprintf(why, why_size, "PPU write latch %u (not 0 or 1)", b.write_latch);
    } else if (!is_flag(m.mmc3_irq_reload) || !is_flag(m.mmc3_irq_enable)) {
        std::snprintf(why, why_size, "MMC3 IRQ flags reload=%d enable=%d (not 0 or 1)",
                      m.mmc3_irq_reload, m.mmc3_irq_enable);
    } else if (m.mirroring < 0 || m.mirroring > 3) {
        std::snprintf(why, why_size, "mirroring mode %d (not 0-3)", m.mirroring);
    } else if (m.mmc1_count < 0 || m.mmc1_count > 4) {
        std::snprintf(why, why_size, "MMC1 bit count %d (not 0-4)", m.mmc1_count);
    } else {
        return true;
    }
    return false;
}

// ---- The file ------------------------------------------------------------------------------

int32_t save_state_write(const char* path, RunFileWriter writer) {
    // The 9 is the five one-byte PPU registers, vram_addr's two bytes and the two latch bytes:
    // 11+2048+8192+256+32+4096+9+44+8 = 14696.
    static_assert(SAVE_STATE_BODY_SIZE == 11 + 2048 + 8192 + 256 + 32 + 4096 + 9 + MAPPER_STATE_SIZE + 8);
    // Value-initialised, so any field capture_body leaves alone is serialised as zero.
    SaveStateBody body{};
    capture_body(body);
    // One buffer for the header and the body, written in a single call so the file on disk is
    // never half new and half old.
    std::vector<uint8_t> file(SAVE_STATE_FILE_SIZE, 0);
    std::memcpy(file.data(), save_state_magic, 4);
    file[4] = SAVE_STATE_VERSION;
    body_to_bytes(body, file.data() + SAVE_STATE_HEADER_SIZE);

    FileWriteStatus status = file_write_replace(path, file.data(), file.size(), writer);
    switch (status.result) {
    case FILE_WRITE_OK:
        std::printf("[SaveState] Saved to %s (frame %llu)\n", path, (unsigned long long)host_frame);
        return 1;
    // These three results mean the file was never opened for writing, so no earlier file at path
    // was touched.
    case FILE_WRITE_OPEN_FAILED:
    case FILE_WRITE_RUN_FILE:
    case FILE_WRITE_IN_USE:
        std::fprintf(stderr, "[SaveState] Cannot open for write: %s (%s)\n", path, status.reason().c_str());
        return 0;
    default:
        std::fprintf(stderr, "[SaveState] Failed to write %s (%s); the previous file is kept\n", path,
                     status.reason().c_str());
        return 0;
    }
}

int32_t save_state_load(const char* path, uint32_t* crc) {
    // Only the first SAVE_STATE_FILE_SIZE bytes are read, so the file's size does not matter,
    // but a device or a FIFO is refused: reading one could take for ever.
    FileCheck check;
    std::vector<uint8_t> file;
    // At most SAVE_STATE_FILE_SIZE bytes are read; a shorter file comes back shorter and is
    // refused below.
    if (!file_read_start(path, file, SAVE_STATE_FILE_SIZE, FILE_SIZE_UNLIMITED, &check)) {
        if (check.error == FILE_OPEN_SYSTEM) {
            std::fprintf(stderr, "[SaveState] Cannot open: %s\n", path);
        } else {
            std::fprintf(stderr, "[SaveState] Cannot open: %s (%s)\n", path, check.reason().c_str());
        }
        return 0;
    }
    const uint8_t* header = file.data();  // null for an empty file: nothing is read from it then
    const char* refusal = nullptr;
    // Each size test guards the bytes the next comparison reads. A 3-byte file is reported as bad
    // magic, and a 4-byte file with the right magic as a version mismatch.
    if (file.size() < 4 || std::memcmp(header, save_state_magic, 4) != 0) {
        refusal = "Bad magic in";
    } else if (file.size() < 5 || header[4] != SAVE_STATE_VERSION) {
        refusal = "Version mismatch in";
    } else if (file.size() < size_t(SAVE_STATE_FILE_SIZE)) {
        refusal = "Truncated data in";  // bytes after the body are never read
    }
    if (refusal) {
        std::fprintf(stderr, "[SaveState] %s %s\n", refusal, path);
        return 0;
    }

    SaveStateBody body{};
    // The body starts after the five header bytes; the size check above makes sure all
    // SAVE_STATE_BODY_SIZE bytes are there.
    body_from_bytes(file.data() + SAVE_STATE_HEADER_SIZE, body);
    char why[160];
    if (!body_fits_machine(body, why, sizeof why)) {
        std::fprintf(stderr, "[SaveState] Refused %s: %s\n", path, why);
        return 0;
    }
    apply_body(body);
    // Computed only after the state is applied, over exactly the header and the body, since
    // file.size() is SAVE_STATE_FILE_SIZE here.
    if (crc) *crc = crc32(file.data(), file.size());
    std::printf("[SaveState] Loaded from %s (frame %llu)\n", path, (unsigned long long)host_frame);
    return 1;
}
