// The graphics-asset override: tile graphics replaced without touching the ROM.
//
// It watches every upload of tile data into pattern memory: the runs of $2007 writes that the
// game makes after a $2006 address (this game has CHR RAM) and the mapper's CHR ROM bank
// copies. In dump mode each new upload is saved as a PNG picture under "tiles" with an entry in
// tiles/manifest.json; with a manifest loaded, an upload that matches an entry is replaced by
// the entry's data. No start-up path switches it on.
//
// A manifest is outside input: its entries may not reach outside the manifest's directory, and
// out-of-range fields are refused with a message, skipping the entry.
#pragma once

#include <cstdint>

constexpr int32_t CHR_UPLOAD_MAX = 8192;       // bytes of one upload run that are kept
constexpr int32_t CHR_DUMP_MAX_ASSETS = 2048;  // uploads dumped per run
constexpr int32_t CHR_MAX_OVERRIDES = 256;     // entries loaded from a manifest
constexpr int32_t CHR_PATH_SIZE = 512;
constexpr int32_t CHR_DUMP_MIN_LENGTH = 64;  // shorter uploads are not dumped

struct ChrDumpedAsset {
    uint16_t ppu_addr;
    int32_t length;
    uint32_t crc;
    int32_t index;
    int32_t lead_bytes;   // bytes before the first 16-byte boundary of the upload
    int32_t trail_bytes;  // bytes after the last 16-byte boundary
};

struct ChrOverrideEntry {
    uint16_t ppu_addr;
    int32_t length;  // 0: any length
    uint32_t crc;    // 0: any content
    int32_t lead_bytes, trail_bytes;
    uint8_t* data;  // malloc'd, owned by the entry
    int32_t data_size;
    char path[CHR_PATH_SIZE];  // the source file
    int64_t path_mtime_ns;     // its modification time when it was loaded
};

// One run of $2007 writes at consecutive addresses (consecutive by the PPU's increment).
struct ChrUploadRun {
    int32_t capturing;
    uint16_t start, next;
    int32_t step;  // 1, or 32 while PPUCTRL bit 2 is set
    uint8_t buffer[CHR_UPLOAD_MAX];
    int32_t length;
};

struct ChrOverrideState {
    int32_t active;
    int32_t dump_mode;
    int32_t tiles_dir_created;
    ChrUploadRun run;
    ChrDumpedAsset assets[CHR_DUMP_MAX_ASSETS];
    int32_t asset_count;
    int32_t dump_calls;
    ChrOverrideEntry overrides[CHR_MAX_OVERRIDES];
    int32_t override_count;
    char manifest_dir[CHR_PATH_SIZE];
    char manifest_path[CHR_PATH_SIZE];
    int64_t manifest_mtime_ns;
    int32_t poll_calls;
};
extern ChrOverrideState chr_override_state;

// Switches the override on: installs the PPU's hooks and the mapper's CHR upload hook.
void chr_override_init();
void chr_override_set_dump(int32_t on);
int32_t chr_override_active();

// The PPU's reports: each completed $2006 address, and each $2007 write into pattern memory.
void chr_override_on_ppuaddr(uint16_t addr);
void chr_override_on_chr_write(uint16_t addr, uint8_t value);
// The mapper's hook after a CHR ROM bank copy (data is pattern memory).
void chr_override_on_chr_copy(uint8_t* data, int32_t len, void* user);
// Ends a run that holds bytes and stops capturing.
void chr_override_flush();

// Saves a new upload of at least 64 bytes under "tiles" (dump mode only).
void chr_override_dump(uint16_t addr, const uint8_t* data, int32_t len);
// Copies the first matching override's data into pattern memory from addr.
void chr_override_apply(uint16_t addr, const uint8_t* data, int32_t len);

// Loads dir/manifest.json; returns the number of overrides, 0 without a manifest, -1 when it
// cannot be read or is not a manifest.
int32_t chr_override_load_manifest(const char* dir);
// Replaces the overrides by those of the manifest text; returns their number or -1. Paths are
// taken relative to the remembered manifest directory.
int32_t chr_override_parse_manifest(const char* text, int32_t length);
// Every 60th call: reloads the manifest when it or one of its files changed.
void chr_override_poll();
void chr_override_stats(int32_t* assets, int32_t* calls);

// Frees the overrides and returns every field to its start value (the hooks stay as they are).
void chr_override_reset();
