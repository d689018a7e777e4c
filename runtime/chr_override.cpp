/*
 * Watches tile uploads into pattern memory. These are $2006/$2007 writes gathered into runs, and
 * whole copies reported by the mapper. Each finished upload goes to chr_override_dump and then to
 * chr_override_apply. In dump mode, an upload not seen before is written under tiles/ as a grey
 * picture, with a companion .bin when needed, and the manifest is rewritten. Apply overwrites
 * chr_memory with the data of the first loaded override whose address, length and CRC match.
 * Overrides come from manifest.json, read by a small JSON reader, and every file must resolve
 * inside the manifest's directory. chr_override_poll reloads them when the manifest or a loaded
 * file changes.
 */
#include "chr_override.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chr_codec.h"
#include "crc32.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "safe_file.h"

// All state of this file. chr_override_reset frees the override data before it clears this.
ChrOverrideState chr_override_state;

static const char dump_dir[] = "tiles";
constexpr int32_t POLL_INTERVAL = 60;     // calls of chr_override_poll between checks
constexpr int32_t MAX_EDGE_BYTES = 15;    // lead_bytes and trail_bytes lie in 0-15
constexpr int32_t MANIFEST_KEY_SIZE = 64;  // top-level keys: 63 characters
constexpr int32_t ENTRY_KEY_SIZE = 32;     // keys of an entry: 31 characters
constexpr int32_t FILE_NAME_SIZE = 256;    // "file": 255 characters
// 256 entries of a few hundred bytes each; a larger manifest is not read.
constexpr int64_t CHR_MANIFEST_MAX_BYTES = 1 << 20;

// Turning backslashes into '/' lets has_parent_component and the path checks split names at a
// single separator.
static void slashes_forward(char* path) {
    for (char* c = path; *c; ++c) {
        if (*c == '\\') *c = '/';
    }
}

// ---- Switching on -------------------------------------------------------------------------------

void chr_override_init() {
    // From here on, the PPU calls back on $2006 and $2007 writes and the mapper on whole-bank
    // copies. Nothing is captured before this call.
    chr_override_state.active = 1;
    chr_override_hooks = ChrOverrideHooks{chr_override_active, chr_override_on_ppuaddr,
                                          chr_override_on_chr_write};
    mapper_set_chr_hook(chr_override_on_chr_copy, nullptr);
    std::printf("[ChrOverride] Initialized\n");
}

void chr_override_set_dump(int32_t on) {
    chr_override_state.dump_mode = on;
    if (on) std::printf("[ChrOverride] Dump mode enabled — writing to %s/\n", dump_dir);
}

int32_t chr_override_active() { return chr_override_state.active; }

void chr_override_stats(int32_t* assets, int32_t* calls) {
    if (assets) *assets = chr_override_state.asset_count;
    if (calls) *calls = chr_override_state.dump_calls;
}

// Frees each override's data but leaves the entries in place; only override_count marks them gone.
static void free_overrides() {
    for (int32_t i = 0; i < chr_override_state.override_count; ++i) {
        std::free(chr_override_state.overrides[i].data);
    }
    chr_override_state.override_count = 0;
}

void chr_override_reset() {
    free_overrides();
    // The data is freed first, because assigning a fresh state drops the pointers.
    chr_override_state = ChrOverrideState{};
}

// ---- Upload runs --------------------------------------------------------------------------------

// The game uploads tiles as a $2006 address followed by $2007 writes; the PPU advances the
// address by 1, or by 32 while PPUCTRL bit 2 is set. A run is the bytes written at consecutive
// addresses; it ends at the next $2006 address or at a write that breaks the sequence.

static void start_run(uint16_t addr) {
    ChrUploadRun& run = chr_override_state.run;
    run.capturing = 1;
    run.start = run.next = addr;
    run.length = 0;
    // The step is fixed from PPUCTRL when the run starts.
    run.step = (ppu.ctrl & 0x04) ? 32 : 1;
}

// Dumps and applies the run's bytes if it has any, then empties it. Setting capturing is left to
// the caller.
static void end_run() {
    ChrUploadRun& run = chr_override_state.run;
    if (run.length > 0) {
        chr_override_dump(run.start, run.buffer, run.length);
        chr_override_apply(run.start, run.buffer, run.length);
    }
    run.length = 0;
}

void chr_override_on_ppuaddr(uint16_t addr) {
    end_run();
    // Addresses $2000 and above lie outside pattern memory, so capture stops until a new address
    // or a write below $2000.
    if (addr > 0x1FFF) {
        chr_override_state.run.capturing = 0;
        return;
    }
    start_run(addr);
}

void chr_override_on_chr_write(uint16_t addr, uint8_t value) {
    if (addr > 0x1FFF) return;
    ChrUploadRun& run = chr_override_state.run;
    // With step 1 after an address of $1000, writes at $1000 and $1001 form one run. A write
    // landing at $1005 ends that run and starts a new one at $1005.
    if (!run.capturing) {
        start_run(addr);
    } else if (addr != run.next) {
        end_run();
        start_run(addr);
    }
    // Bytes past CHR_UPLOAD_MAX are dropped, but next still advances, so they do not break the
    // run.
    if (run.length < CHR_UPLOAD_MAX) run.buffer[run.length++] = value;
    run.next = uint16_t(addr + run.step);
}

// Without this call, the last upload waits for the next $2006 write or for a write out of
// sequence.
void chr_override_flush() {
    end_run();
    chr_override_state.run.capturing = 0;
}

// A mapper copy counts as one upload at pattern address 0.
void chr_override_on_chr_copy(uint8_t* data, int32_t len, void*) {
    chr_override_dump(0, data, len);
    chr_override_apply(0, data, len);
}

// ---- Dump ---------------------------------------------------------------------------------------

static std::string manifest_text() {
    // Each file name is rebuilt from the index and address in the same form that chr_override_dump
    // gives the picture. Only the last entry lacks a comma.
    std::string text = "{\n  \"overrides\": [\n";
    char entry[320];
    for (int32_t i = 0; i < chr_override_state.asset_count; ++i) {
        const ChrDumpedAsset& a = chr_override_state.assets[i];
        std::snprintf(entry, sizeof entry,
                      "    {\n"
                      "      \"ppu_addr\": \"0x%04X\",\n"
                      "      \"length\": %d,\n"
                      "      \"crc\": \"0x%08X\",\n"
                      "      \"lead_bytes\": %d,\n"
                      "      \"trail_bytes\": %d,\n"
                      "      \"file\": \"asset_%04d_addr%04X.png\"\n"
                      "    }%s\n",
                      a.ppu_addr, a.length, a.crc, a.lead_bytes, a.trail_bytes, a.index,
                      a.ppu_addr, i + 1 < chr_override_state.asset_count ? "," : "");
        text += entry;
    }
    text += "  ]\n}\n";
    return text;
}

// The whole manifest is written again after each new asset, replacing the old file.
static void write_manifest() {
    char path[CHR_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/manifest.json", dump_dir);
    std::string text = manifest_text();
    FileWriteStatus status = file_write_replace(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!status.ok()) std::fprintf(stderr, "[ChrOverride] Cannot write %s: %s\n", path, status.reason().c_str());
}

static void write_whole_upload(const char* path, const uint8_t* data, int32_t len) {
    FileWriteStatus status = file_write_replace(path, data, size_t(len));
    if (!status.ok()) std::fprintf(stderr, "[ChrOverride] Cannot write %s: %s\n", path, status.reason().c_str());
}

void chr_override_dump(uint16_t addr, const uint8_t* data, int32_t len) {
    ChrOverrideState& s = chr_override_state;
    s.dump_calls += 1;
    // dump_calls counts every call, even ones with no data or too few bytes.
    if (!data || len < CHR_DUMP_MIN_LENGTH) return;
    uint32_t crc = crc32(data, size_t(len));
    // An upload with the same address, length and CRC as an earlier asset is skipped. Assets are
    // only recorded in dump mode, so outside it this loop finds none.
    for (int32_t i = 0; i < s.asset_count; ++i) {
        const ChrDumpedAsset& a = s.assets[i];
        if (a.ppu_addr == addr && a.length == len && a.crc == crc) return;
    }
    if (!s.dump_mode) return;
    if (!s.tiles_dir_created) {
        // The directory is tried only once and its result is not checked.
        mkdir(dump_dir, 0755);
        s.tiles_dir_created = 1;
    }
    if (s.asset_count >= CHR_DUMP_MAX_ASSETS) {
        std::printf("[ChrOverride] Warning: max assets (%d) reached\n", CHR_DUMP_MAX_ASSETS);
        return;
    }

    // The picture holds the whole tiles; the bytes before the first and after the last 16-byte
    // boundary go to a companion .bin that holds the whole upload.
    int32_t lead = -int32_t(addr) & 15;
    // For addr $1004 and 30 bytes: lead = 12, trail = $1022 & 15 = 2, and aligned = (30 - 12) &
    // ~15 = 16, so 12 + 16 + 2 = 30.
    int32_t trail = (int32_t(addr) + len) & 15;
    int32_t aligned = (len - lead) & ~15;
    ChrDumpedAsset& asset = s.assets[s.asset_count];
    // The index is the asset's position in assets, and it appears in the file names and the
    // manifest.
    asset = ChrDumpedAsset{addr, len, crc, s.asset_count, lead, trail};
    s.asset_count += 1;

    char path[CHR_PATH_SIZE];
    // The .bin is written only when some bytes fall outside whole tiles. join_companion later
    // takes the lead and trail bytes from it.
    if (lead || trail) {
        std::snprintf(path, sizeof path, "%s/asset_%04d_addr%04X.bin", dump_dir, asset.index, addr);
        write_whole_upload(path, data, len);
    }
    std::snprintf(path, sizeof path, "%s/asset_%04d_addr%04X.png", dump_dir, asset.index, addr);
    chr_codec_chr_to_png(path, data + lead, aligned);
    write_manifest();
    std::printf("[ChrOverride] Asset #%d: $%04X +%d bytes (CRC=0x%08X, frame=%llu)\n", asset.index,
                addr, len, crc, (unsigned long long)host_frame);
}

// ---- Apply --------------------------------------------------------------------------------------

void chr_override_apply(uint16_t addr, const uint8_t* data, int32_t len) {
    // Nothing is applied for null data, a negative length or an address past chr_memory.
    if (!data || len < 0 || int32_t(addr) >= int32_t(sizeof chr_memory)) return;
    uint32_t crc = crc32(data, size_t(len));
    for (int32_t i = 0; i < chr_override_state.override_count; ++i) {
        const ChrOverrideEntry& o = chr_override_state.overrides[i];
        // The first matching entry wins. A length of 0 or a CRC of 0 matches any upload.
        if (!o.data || o.ppu_addr != addr) continue;
        if (o.length > 0 && o.length != len) continue;
        if (o.crc != 0 && o.crc != crc) continue;
        // The data goes in contiguously, whatever step the upload used.
        int32_t count = std::min<int32_t>(o.data_size, int32_t(sizeof chr_memory) - addr);
        // The copy is the override's own data size, cut at the end of chr_memory, so it may be
        // longer or shorter than the upload it replaces.
        std::memcpy(chr_memory + addr, o.data, size_t(count));
        return;
    }
}

// ---- Manifest entries ---------------------------------------------------------------------------

struct ManifestEntry {
    int32_t index;  // position in the "overrides" array
    // These are 64-bit so that values out of range are refused before being narrowed.
    int64_t ppu_addr, length, crc, lead_bytes, trail_bytes;
    char file[FILE_NAME_SIZE];
    // Set for any "file" key, even one that is not a string, so that the entry is either loaded or
    // its refusal reported.
    bool has_file;
    char problem[64];  // why the entry is refused; empty when it is not
};

static void refuse_entry(const ManifestEntry& e, const char* reason) {
    std::fprintf(stderr, "[ChrOverride] Skipping manifest entry %d (%s): %s\n", e.index,
                 e.has_file ? e.file : "?", reason);
}

// True when resolved lies strictly inside the directory root (both real paths).
static bool path_within(const char* resolved, const char* root) {
    size_t length = std::strlen(root);
    if (length == 1 && root[0] == '/') return resolved[0] == '/' && resolved[1] != '\0';
    return std::strncmp(resolved, root, length) == 0 && resolved[length] == '/';
}

// Whether a file, after following every link, lies inside root. A file that does not exist
// is judged by its directory.
static bool resolves_inside(const char* path, const char* root) {
    // realpath follows every link, and any error other than a missing file refuses. For a missing
    // file the parent is resolved instead, and there the root itself counts: dir/new.bin is inside
    // when dir is the root.
    char resolved[PATH_MAX];
    if (realpath(path, resolved)) return path_within(resolved, root);
    if (errno != ENOENT) return false;
    std::string parent(path);
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : parent.substr(0, slash == 0 ? 1 : slash);
    if (!realpath(parent.c_str(), resolved)) return false;
    return path_within(resolved, root) || std::strcmp(resolved, root) == 0;
}

// Only a component that is exactly ".." counts: "a/../b" does, and "a/..b" does not.
static bool has_parent_component(const char* file) {
    const char* c = file;
    while (*c) {
        const char* end = std::strchr(c, '/');
        size_t length = end ? size_t(end - c) : std::strlen(c);
        if (length == 2 && c[0] == '.' && c[1] == '.') return true;
        if (!end) break;
        c = end + 1;
    }
    return false;
}

// A companion .bin is the whole upload as it was dumped, a few bytes more than the picture's
// tiles; one far larger than pattern memory is none, and is not read.
constexpr int64_t CHR_COMPANION_MAX_BYTES = 1 << 20;

// The picture's tiles with the bytes before and after them from the companion .bin (the whole
// upload as it was dumped). Bytes that the .bin cannot supply stay zero.
static uint8_t* join_companion(const char* bin_path, uint8_t* picture, int32_t picture_size,
                               const ManifestEntry& e, int32_t* out_size) {
    // With lead 12, 16 picture bytes and trail 2, the result is 30 bytes: the .bin's first 12,
    // then the picture, then the .bin's last 2. If the .bin is missing or memory runs out, the
    // picture comes back unchanged.
    int32_t lead = int32_t(e.lead_bytes), trail = int32_t(e.trail_bytes);
    std::vector<uint8_t> bin;
    if (!file_read_all(bin_path, bin, CHR_COMPANION_MAX_BYTES)) {
        std::fprintf(stderr,
                     "[ChrOverride] Need companion .bin for non-tile-aligned asset but not found: "
                     "%s\n",
                     bin_path);
        *out_size = picture_size;
        return picture;
    }
    int32_t size = lead + picture_size + trail;
    uint8_t* data = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
    if (!data) {
        *out_size = picture_size;
        return picture;
    }
    const int64_t bin_size = int64_t(bin.size());
    if (lead > 0 && bin_size >= lead) std::memcpy(data, bin.data(), size_t(lead));
    std::memcpy(data + lead, picture, size_t(picture_size));
    if (trail > 0 && bin_size >= lead + picture_size && bin_size >= trail)
        std::memcpy(data + lead + picture_size, bin.data() + (bin_size - trail), size_t(trail));
    // The result now owns the bytes, so the picture buffer passed in is no longer valid.
    std::free(picture);
    *out_size = size;
    return data;
}

// A file's bytes, at most CHR_TILE_AREA of them; null with a message otherwise.
static uint8_t* read_raw_asset(const char* path, const ManifestEntry& e, int32_t* out_size) {
    FileCheck check;
    std::vector<uint8_t> bytes;
    // Only an oversized file gets its own message. Other failures and an empty file end in "Cannot
    // open".
    if (!file_read_all(path, bytes, CHR_TILE_AREA, &check) && check.error == FILE_OPEN_TOO_LARGE) {
        refuse_entry(e, "file larger than 8192 bytes");
        return nullptr;
    }
    uint8_t* data = nullptr;
    if (check.error == FILE_OPEN_OK && !bytes.empty()) data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (!data) {
        std::fprintf(stderr, "[ChrOverride] Cannot open: %s\n", path);
        return nullptr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *out_size = int32_t(bytes.size());
    return data;
}

// Only the exact extensions .png and .PNG count; any other file is read raw.
static bool is_picture(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* dot = std::strrchr(slash ? slash + 1 : path, '.');
    return dot && (std::strcmp(dot, ".png") == 0 || std::strcmp(dot, ".PNG") == 0);
}

// Checks an entry, reads its data and stores it as the next override.
static void load_entry(const ManifestEntry& e, const char* dir, const char* root) {
    ChrOverrideState& s = chr_override_state;
    // Problems found while parsing, the field ranges and the override count are all checked before
    // any file is touched.
    if (e.problem[0]) return refuse_entry(e, e.problem);
    if (e.length < 0 || e.length > CHR_TILE_AREA) return refuse_entry(e, "length outside 0-8192");
    if (e.lead_bytes < 0 || e.lead_bytes > MAX_EDGE_BYTES) {
        return refuse_entry(e, "lead_bytes outside 0-15");
    }
    if (e.trail_bytes < 0 || e.trail_bytes > MAX_EDGE_BYTES) {
        return refuse_entry(e, "trail_bytes outside 0-15");
    }
    if (s.override_count >= CHR_MAX_OVERRIDES) return refuse_entry(e, "more than 256 overrides");

    char file[FILE_NAME_SIZE];
    // A copy, so that slashes_forward leaves the name that refuse_entry reports unchanged.
    std::snprintf(file, sizeof file, "%s", e.file);
    slashes_forward(file);
    if (file[0] == '\0') return refuse_entry(e, "empty file name");
    if (file[0] == '/') return refuse_entry(e, "absolute path");
    if (has_parent_component(file)) return refuse_entry(e, "path leaves the manifest's directory");

    char path[CHR_PATH_SIZE];
    int written = std::snprintf(path, sizeof path, "%s/%s", dir, file);
    if (written < 0 || written >= int(sizeof path)) return refuse_entry(e, "path too long");
    // The name checks above catch plain escapes. This check catches links that lead outside the
    // real path of the manifest directory.
    if (!resolves_inside(path, root)) return refuse_entry(e, "path leaves the manifest's directory");

    uint8_t* data = nullptr;
    int32_t size = 0;
    if (is_picture(path)) {
        char cache[CHR_PATH_SIZE + 16];
        char companion[CHR_PATH_SIZE + 16];
        const char* dot = std::strrchr(path, '.');
        // The companion name replaces the picture's extension with .bin, as chr_override_dump
        // names it.
        std::snprintf(companion, sizeof companion, "%.*s.bin", int(dot - path), path);
        // chr_codec_load writes the cache and join_companion reads the companion, so both must
        // resolve inside the root as well.
        if (!chr_codec_cache_path(path, cache, sizeof cache) || !resolves_inside(cache, root) ||
            !resolves_inside(companion, root)) {
            return refuse_entry(e, "cache or companion file leaves the manifest's directory");
        }
        // chr_codec_load prints its own message when it fails.
        if (chr_codec_load(path, &data, &size) != 0) return;
        if (e.lead_bytes || e.trail_bytes) data = join_companion(companion, data, size, e, &size);
    } else {
        data = read_raw_asset(path, e, &size);
        if (!data) return;
    }

    // The entry is cleared first, so fields not set below start empty.
    ChrOverrideEntry& o = s.overrides[s.override_count++];
    o = ChrOverrideEntry{};
    o.ppu_addr = uint16_t(e.ppu_addr);
    o.length = int32_t(e.length);
    o.crc = uint32_t(e.crc);
    o.lead_bytes = int32_t(e.lead_bytes);
    o.trail_bytes = int32_t(e.trail_bytes);
    o.data = data;
    o.data_size = size;
    std::snprintf(o.path, sizeof o.path, "%s", path);
    // Stored so that overrides_changed can notice when this file is edited.
    o.path_mtime_ns = file_mtime_ns(path);

    std::printf("[ChrOverride] Override: %s -> ppu_addr=$%04X", e.file, o.ppu_addr);
    if (o.length != 0) std::printf(", len=%d", o.length);
    if (o.crc != 0) std::printf(", crc=0x%08X", o.crc);
    std::printf(" (%d bytes)\n", o.data_size);
}

// ---- Manifest text ------------------------------------------------------------------------------

// A small reader for the manifest's JSON. It never reads past the text's length; a syntax
// error stops the parse.
struct ManifestReader {
    const char* text;
    int32_t length;
    int32_t pos;
    // Once failed is set, at_end is true, so every later read stops and peek gives '\0'.
    bool failed;
};

static bool at_end(const ManifestReader& r) { return r.failed || r.pos >= r.length; }
static char peek(const ManifestReader& r) { return at_end(r) ? '\0' : r.text[r.pos]; }

static void skip_space(ManifestReader& r) {
    while (!at_end(r)) {
        char c = r.text[r.pos];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++r.pos;
    }
}

static void fail(ManifestReader& r) { r.failed = true; }

// Reads a string at the reader (which stands on its opening quote) into out; a backslash takes
// the next character literally. Returns false when it did not fit in size - 1 characters (the
// string is still consumed).
static bool read_string(ManifestReader& r, char* out, size_t size) {
    size_t used = 0;
    bool fits = true;
    // Steps over the opening quote. A NUL inside the string, or text that ends before the closing
    // quote, fails the reader.
    ++r.pos;
    while (true) {
        if (at_end(r)) return fail(r), false;
        char c = r.text[r.pos++];
        if (c == '"') break;
        if (c == '\0') return fail(r), false;
        if (c == '\\') {
            if (at_end(r) || r.text[r.pos] == '\0') return fail(r), false;
            c = r.text[r.pos++];
        }
        if (used + 1 < size) {
            out[used++] = c;
        } else {
            fits = false;
        }
    }
    // The terminator is always written, so size must be at least 1.
    out[used] = '\0';
    return fits;
}

static bool is_delimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '\0';
}

// A bare value (number, true, false, null) up to the next delimiter. Returns false when it did
// not fit in size - 1 characters (it is still consumed).
static bool read_bare(ManifestReader& r, char* out, size_t size) {
    size_t used = 0;
    bool fits = true;
    int32_t begin = r.pos;
    while (!at_end(r) && !is_delimiter(r.text[r.pos])) {
        if (used + 1 < size) {
            out[used++] = r.text[r.pos];
        } else {
            fits = false;
        }
        ++r.pos;
    }
    out[used] = '\0';
    // An empty bare value, as in "key": , fails the reader.
    if (r.pos == begin) fail(r);
    return fits;
}

static void skip_value(ManifestReader& r) {
    // The contents are not needed, so values are read into two bytes and cut short.
    char scratch[2];
    char c = peek(r);
    if (c == '"') {
        read_string(r, scratch, sizeof scratch);
        return;
    }
    if (c != '{' && c != '[') {
        read_bare(r, scratch, sizeof scratch);
        return;
    }
    // Brackets are counted without matching their kinds, and strings are skipped whole so brackets
    // inside them do not count. An unclosed value fails the reader.
    int32_t depth = 0;
    while (!at_end(r)) {
        c = r.text[r.pos];
        if (c == '"') {
            read_string(r, scratch, sizeof scratch);
            continue;
        }
        ++r.pos;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth == 0) return;
        }
    }
    fail(r);
}

// Digits in the given base; values beyond 2^40 saturate there (every field rejects them).
static bool parse_digits(const char* text, int32_t base, int64_t* out) {
    // An empty digit string, as after "0x", is not a number.
    if (*text == '\0') return false;
    int64_t value = 0;
    for (const char* c = text; *c; ++c) {
        int32_t digit;
        if (*c >= '0' && *c <= '9') {
            digit = *c - '0';
        } else if (*c >= 'a' && *c <= 'f') {
            digit = *c - 'a' + 10;
        } else if (*c >= 'A' && *c <= 'F') {
            digit = *c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        // Saturating at 2^40 keeps value * 16 + 15 far below the int64 limit.
        value = std::min<int64_t>(value * base + digit, int64_t(1) << 40);
    }
    *out = value;
    return true;
}

// Bare numbers: hexadecimal after a 0x or 0X prefix, else decimal. With c_bases a leading 0
// also means octal, as the C library reads numbers.
static bool parse_number(const char* text, bool c_bases, int64_t* out) {
    bool negative = *text == '-';
    if (negative) ++text;
    int64_t value = 0;
    bool ok;
    // "-0x10" gives -16. With c_bases, "010" gives 8, and without it 10. A lone "0" is read as
    // decimal either way.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        ok = parse_digits(text + 2, 16, &value);
    } else if (c_bases && text[0] == '0' && text[1] != '\0') {
        ok = parse_digits(text + 1, 8, &value);
    } else {
        ok = parse_digits(text, 10, &value);
    }
    if (!ok) return false;
    *out = negative ? -value : value;
    return true;
}

// A number field: a bare number, or a string when strings are allowed (read with C bases).
static void read_number_field(ManifestReader& r, ManifestEntry& e, const char* key,
                              bool string_allowed, bool bare_c_bases, int64_t* out) {
    char token[64];
    // Only ppu_addr and crc may be strings. A string is always read with C bases, and so is a bare
    // crc.
    bool is_string = peek(r) == '"';
    bool fits = is_string ? read_string(r, token, sizeof token) : read_bare(r, token, sizeof token);
    // On a syntax error the field is left alone and the caller stops.
    if (r.failed) return;
    // A problem leaves the field unchanged. A later problem in the same entry replaces the
    // message.
    if (is_string && !string_allowed) {
        std::snprintf(e.problem, sizeof e.problem, "%s must be a bare number", key);
    } else if (!fits || !parse_number(token, is_string || bare_c_bases, out)) {
        std::snprintf(e.problem, sizeof e.problem, "%s is not a number", key);
    }
}

static void read_entry(ManifestReader& r, ManifestEntry& e) {
    // Commas are accepted anywhere between members, even several in a row. A key given twice keeps
    // its later value. A key over 31 characters is cut short and matches no name.
    ++r.pos;  // '{'
    while (true) {
        skip_space(r);
        char c = peek(r);
        if (at_end(r)) return fail(r);
        if (c == '}') {
            ++r.pos;
            return;
        }
        if (c == ',') {
            ++r.pos;
            continue;
        }
        if (c != '"') return fail(r);
        char key[ENTRY_KEY_SIZE];
        read_string(r, key, sizeof key);
        skip_space(r);
        if (peek(r) != ':') return fail(r);
        ++r.pos;
        skip_space(r);
        if (at_end(r)) return fail(r);

        if (std::strcmp(key, "ppu_addr") == 0) {
            read_number_field(r, e, key, true, false, &e.ppu_addr);
            // Masked after reading, so -1 becomes $FFFF.
            e.ppu_addr &= 0xFFFF;
        } else if (std::strcmp(key, "length") == 0) {
            read_number_field(r, e, key, false, false, &e.length);
        } else if (std::strcmp(key, "lead_bytes") == 0) {
            read_number_field(r, e, key, false, false, &e.lead_bytes);
        } else if (std::strcmp(key, "trail_bytes") == 0) {
            read_number_field(r, e, key, false, false, &e.trail_bytes);
        } else if (std::strcmp(key, "crc") == 0) {
            read_number_field(r, e, key, true, true, &e.crc);
            if (e.crc < 0 || e.crc > 0xFFFFFFFFll) {
                std::snprintf(e.problem, sizeof e.problem, "crc outside 32 bits");
            }
        } else if (std::strcmp(key, "file") == 0) {
            if (peek(r) != '"') {
                skip_value(r);
                std::snprintf(e.problem, sizeof e.problem, "file must be a string");
                e.has_file = true;
            } else {
                if (!read_string(r, e.file, sizeof e.file)) {
                    std::snprintf(e.problem, sizeof e.problem, "file name too long");
                }
                e.has_file = true;
            }
        } else {
            // Unknown keys are skipped, whatever their value.
            skip_value(r);
        }
        if (r.failed) return;
    }
}

static void read_overrides(ManifestReader& r, const char* dir, const char* root) {
    // Each entry is loaded as soon as it is read, so entries before a syntax error stay loaded.
    // Elements that are not objects are skipped but still take an index, so the indexes in
    // messages match array positions.
    ++r.pos;  // '['
    int32_t index = 0;
    while (true) {
        skip_space(r);
        char c = peek(r);
        if (at_end(r)) return fail(r);
        if (c == ']') {
            ++r.pos;
            return;
        }
        if (c == ',') {
            ++r.pos;
            continue;
        }
        if (c != '{') {
            skip_value(r);
            ++index;
            if (r.failed) return;
            continue;
        }
        ManifestEntry e{};
        e.index = index++;
        read_entry(r, e);
        if (r.failed) return;
        // An object without a file says nothing to load.
        if (e.has_file) load_entry(e, dir, root);
    }
}

int32_t chr_override_parse_manifest(const char* text, int32_t length) {
    // The old overrides are freed before anything is checked. A failed parse therefore leaves
    // none, or only those loaded before the error.
    free_overrides();
    if (!text || length <= 0) return -1;
    ManifestReader r{text, length, 0, false};
    skip_space(r);
    if (peek(r) != '{') return -1;
    ++r.pos;

    // File names resolve against the remembered manifest directory, or against the working
    // directory when none is set. root holds its real path for the inside checks.
    const char* dir = chr_override_state.manifest_dir[0] ? chr_override_state.manifest_dir : ".";
    char root[PATH_MAX];
    if (!realpath(dir, root)) {
        std::fprintf(stderr, "[ChrOverride] Cannot resolve directory %s\n", dir);
        return -1;
    }

    while (true) {
        skip_space(r);
        char c = peek(r);
        if (at_end(r) || c == '}') break;
        if (c == ',') {
            ++r.pos;
            continue;
        }
        if (c != '"') {
            fail(r);
            break;
        }
        char key[MANIFEST_KEY_SIZE];
        read_string(r, key, sizeof key);
        skip_space(r);
        if (peek(r) != ':') {
            fail(r);
            break;
        }
        ++r.pos;
        skip_space(r);
        // A second "overrides" array adds to the overrides loaded from the first, since nothing is
        // freed between them.
        if (std::strcmp(key, "overrides") == 0) {
            if (peek(r) != '[') {
                std::fprintf(stderr, "[ChrOverride] \"overrides\" is not an array\n");
                free_overrides();
                return -1;
            }
            read_overrides(r, dir, root);
        } else {
            skip_value(r);
        }
        if (r.failed) break;
    }
    // Reaching the end without the closing brace counts as an error, but the overrides loaded so
    // far are kept and counted.
    if (r.failed || at_end(r)) {
        std::fprintf(stderr, "[ChrOverride] Manifest syntax error at byte %d; %d override(s) kept\n",
                     r.pos, chr_override_state.override_count);
    }
    return chr_override_state.override_count;
}

// ---- Loading and reloading ----------------------------------------------------------------------

// Reads and parses the remembered manifest; -1 with a message when it cannot be read or is not
// a manifest.
static int32_t read_manifest() {
    std::vector<uint8_t> bytes;
    const char* path = chr_override_state.manifest_path;
    FileCheck check;
    if (!file_read_all(path, bytes, CHR_MANIFEST_MAX_BYTES, &check)) {
        std::fprintf(stderr, "[ChrOverride] Cannot read %s (%s)\n", path, check.reason().c_str());
        return -1;
    }
    int32_t count = chr_override_parse_manifest(reinterpret_cast<const char*>(bytes.data()),
                                                 int32_t(bytes.size()));
    if (count < 0) std::fprintf(stderr, "[ChrOverride] Not a manifest: %s\n", path);
    return count;
}

int32_t chr_override_load_manifest(const char* dir) {
    ChrOverrideState& s = chr_override_state;
    if (!dir) return -1;
    char directory[CHR_PATH_SIZE], path[CHR_PATH_SIZE];
    int dir_length = std::snprintf(directory, sizeof directory, "%s", dir);
    int path_length = std::snprintf(path, sizeof path, "%s/manifest.json", dir);
    if (dir_length >= int(sizeof directory) || path_length >= int(sizeof path)) {
        std::fprintf(stderr, "[ChrOverride] Directory name too long: %s\n", dir);
        return -1;
    }
    slashes_forward(directory);
    slashes_forward(path);
    // The directory and path are remembered even when no manifest exists yet, so chr_override_poll
    // keeps checking that path.
    std::memcpy(s.manifest_dir, directory, sizeof directory);
    std::memcpy(s.manifest_path, path, sizeof path);

    struct stat info;
    if (stat(path, &info) != 0) {
        std::printf("[ChrOverride] No manifest at %s\n", path);
        // A missing manifest is not an error; it means 0 overrides.
        return 0;
    }
    // The time is taken before reading, so an edit made during the read still shows as a change at
    // the next poll.
    s.manifest_mtime_ns = file_mtime_ns(path);
    int32_t count = read_manifest();
    if (count >= 0) std::printf("[ChrOverride] Loaded %d override(s) from %s\n", count, path);
    return count;
}

static bool overrides_changed() {
    for (int32_t i = 0; i < chr_override_state.override_count; ++i) {
        const ChrOverrideEntry& o = chr_override_state.overrides[i];
        // If any loaded file's time has changed, the whole manifest is reloaded.
        if (file_mtime_ns(o.path) != o.path_mtime_ns) return true;
    }
    return false;
}

void chr_override_poll() {
    ChrOverrideState& s = chr_override_state;
    // Does nothing until chr_override_load_manifest has set a path.
    if (s.manifest_path[0] == '\0') return;
    s.poll_calls += 1;
    // Checks only on calls 60, 120, and so on.
    if (s.poll_calls % POLL_INTERVAL != 0) return;
    int64_t manifest_time = file_mtime_ns(s.manifest_path);
    if (manifest_time == s.manifest_mtime_ns && !overrides_changed()) return;

    std::printf("[ChrOverride] Change detected, reloading...\n");
    // The new time is stored before reading, so a manifest that fails is tried again only after
    // it, or a loaded file, changes.
    s.manifest_mtime_ns = manifest_time;
    int32_t count = read_manifest();
    if (count >= 0) std::printf("[ChrOverride] Reloaded %d override(s)\n", count);
}
