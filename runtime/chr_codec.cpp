#include "chr_codec.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "png.h"
#include "safe_file.h"

// The image library, built here once. Only its PNG decoder is compiled in: pictures come from
// asset directories that the user supplies, so no other format's parser is exposed to them.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

static const uint8_t grey_levels[4] = {0, 85, 170, 255};

// The extension is the last '.' of the last path component.
static const char* find_extension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* dot = std::strrchr(slash ? slash + 1 : path, '.');
    return dot;
}

bool chr_codec_cache_path(const char* path, char* out, size_t size) {
    if (!path || !out || size == 0) return false;
    const char* extension = find_extension(path);
    int written = extension
                      ? std::snprintf(out, size, "%.*s.chr.bin", int(extension - path), path)
                      : std::snprintf(out, size, "%s.chr.bin", path);
    return written >= 0 && size_t(written) < size;
}

// ---- Picture to tiles ---------------------------------------------------------------------------

// Reads a whole PNG file of at most CHR_CODEC_MAX_PNG_FILE bytes; null with a message otherwise.
static uint8_t* read_png_file(const char* path, int32_t* size) {
    FileCheck check;
    std::vector<uint8_t> file;
    if (!file_read_all(path, file, CHR_CODEC_MAX_PNG_FILE, &check)) {
        std::fprintf(stderr, "[ChrCodec] Failed to load PNG: %s (%s)\n", path,
                     check.error == FILE_OPEN_TOO_LARGE ? "file larger than 1 MiB" : check.reason().c_str());
        return nullptr;
    }
    const size_t file_size = file.size();
    uint8_t* bytes = nullptr;
    const char* reason = nullptr;
    if (file_size == 0) {
        reason = "empty file";
    } else if (!(bytes = static_cast<uint8_t*>(std::malloc(file_size)))) {
        reason = "out of memory";
    } else {
        std::memcpy(bytes, file.data(), file_size);
    }
    if (reason) {
        std::free(bytes);
        std::fprintf(stderr, "[ChrCodec] Failed to load PNG: %s (%s)\n", path, reason);
        return nullptr;
    }
    *size = int32_t(file_size);
    return bytes;
}

// The image library sets memory aside for each chunk as long as the chunk says it is before it
// reads the chunk, and reads on past the end of the file as zeros: a file of 200 bytes claiming
// a chunk of 1 GB, or ending inside a chunk, could cost a gigabyte. So every chunk (length,
// type, data and CRC) up to IEND must lie inside the file. Anything that is not a PNG at all is
// left for the decoder to refuse.
static bool png_chunks_inside(const uint8_t* file, int32_t size) {
    if (size < 8 || std::memcmp(file, png_signature, 8) != 0) return true;
    size_t end = size_t(size);
    size_t pos = 8;
    while (end - pos >= 12) {
        const uint8_t* p = file + pos;
        uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        if (length > end - pos - 12) return false;
        if (std::memcmp(p + 4, "IEND", 4) == 0) return true;  // what follows is not read
        pos += 12 + size_t(length);
    }
    return false;
}

// Nearest of the grey levels 0, 85, 170, 255 (the midpoints between them are not integers).
static uint8_t quantize(const uint8_t* rgb) {
    int32_t grey = (rgb[0] + rgb[1] + rgb[2]) / 3;
    return uint8_t((grey + 42) / 85);
}

static void encode_tiles(const uint8_t* values, int32_t width, int32_t height, uint8_t* chr) {
    int32_t columns = width / 8;
    int32_t tiles = columns * (height / 8);
    for (int32_t t = 0; t < tiles; ++t) {
        const uint8_t* origin = values + size_t(t / columns) * 8 * width + size_t(t % columns) * 8;
        uint8_t* tile = chr + size_t(t) * 16;
        for (int32_t row = 0; row < 8; ++row) {
            uint8_t low = 0, high = 0;
            for (int32_t col = 0; col < 8; ++col) {
                uint8_t v = origin[size_t(row) * width + col];
                low = uint8_t(low << 1 | (v & 1));
                high = uint8_t(high << 1 | (v >> 1));
            }
            tile[row] = low;
            tile[8 + row] = high;
        }
    }
}

uint8_t* chr_codec_png_to_chr(const char* path, int32_t* out_len) {
    if (!path || !out_len) return nullptr;
    int32_t file_size = 0;
    uint8_t* file = read_png_file(path, &file_size);
    if (!file) return nullptr;

    if (!png_chunks_inside(file, file_size)) {
        std::fprintf(stderr, "[ChrCodec] Failed to load PNG: %s (the file ends inside a chunk)\n", path);
        std::free(file);
        return nullptr;
    }
    // The size is checked before the pixels are decoded.
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(file, file_size, &width, &height, &components)) {
        std::fprintf(stderr, "[ChrCodec] Failed to load PNG: %s (%s)\n", path, stbi_failure_reason());
        std::free(file);
        return nullptr;
    }
    if (width % 8 != 0 || height % 8 != 0) {
        std::fprintf(stderr, "[ChrCodec] PNG dimensions %dx%d must be multiples of 8: %s\n", width,
                     height, path);
        std::free(file);
        return nullptr;
    }
    int64_t chr_size = int64_t(width / 8) * (height / 8) * 16;
    if (chr_size > CHR_TILE_AREA) {
        std::fprintf(stderr, "[ChrCodec] PNG %dx%d holds more than %d bytes of tiles: %s\n", width,
                     height, CHR_TILE_AREA, path);
        std::free(file);
        return nullptr;
    }

    int decoded_width = 0, decoded_height = 0;
    uint8_t* rgb = stbi_load_from_memory(file, file_size, &decoded_width, &decoded_height,
                                         &components, 3);
    std::free(file);
    if (!rgb || decoded_width != width || decoded_height != height) {
        std::fprintf(stderr, "[ChrCodec] Failed to load PNG: %s (%s)\n", path,
                     rgb ? "size changed while decoding" : stbi_failure_reason());
        stbi_image_free(rgb);
        return nullptr;
    }

    size_t pixels = size_t(width) * size_t(height);
    uint8_t* values = static_cast<uint8_t*>(std::malloc(pixels));
    if (!values) {
        std::fprintf(stderr, "[ChrCodec] Quantization failed: %s\n", path);
        stbi_image_free(rgb);
        return nullptr;
    }
    for (size_t i = 0; i < pixels; ++i) values[i] = quantize(rgb + i * 3);
    stbi_image_free(rgb);

    uint8_t* chr = static_cast<uint8_t*>(std::malloc(chr_size > 0 ? size_t(chr_size) : 1));
    if (!chr) {
        std::fprintf(stderr, "[ChrCodec] CHR encode failed: %s\n", path);
        std::free(values);
        return nullptr;
    }
    encode_tiles(values, width, height, chr);
    std::free(values);
    *out_len = int32_t(chr_size);
    return chr;
}

// ---- Cache --------------------------------------------------------------------------------------

// The cache's tiles when the cache is at least as new as the picture (a picture that cannot be
// examined counts as time 0) and holds whole tiles that fit in pattern memory.
static uint8_t* read_fresh_cache(const char* cache, int64_t picture_time, int32_t* out_len) {
    // A cache larger than pattern memory is of no use, and is not read.
    FileCheck check;
    std::vector<uint8_t> file;
    if (!file_read_all(cache, file, CHR_TILE_AREA, &check)) return nullptr;
    const bool usable = check.mtime_ns > 0 && check.mtime_ns >= picture_time && !file.empty() && file.size() % 16 == 0;
    uint8_t* data = usable ? static_cast<uint8_t*>(std::malloc(file.size())) : nullptr;
    if (!data) return nullptr;
    std::memcpy(data, file.data(), file.size());
    *out_len = int32_t(file.size());
    return data;
}

int32_t chr_codec_load(const char* path, uint8_t** out, int32_t* out_len) {
    if (!path || !out || !out_len) return -1;
    char cache[1024];
    if (!chr_codec_cache_path(path, cache, sizeof cache)) {
        std::fprintf(stderr, "[ChrCodec] Path too long: %s\n", path);
        return -1;
    }
    int32_t size = 0;
    uint8_t* data = read_fresh_cache(cache, file_mtime_ns(path), &size);
    if (data) {
        std::fprintf(stderr, "[ChrCodec] Loaded cached: %s (%d bytes)\n", cache, size);
        *out = data;
        *out_len = size;
        return 0;
    }

    data = chr_codec_png_to_chr(path, &size);
    if (!data) return -1;
    // The new cache replaces the old file by a rename, so a link placed at the cache's name is
    // replaced rather than written through.
    if (file_write_replace(cache, data, size_t(size)).ok()) {
        std::fprintf(stderr, "[ChrCodec] Converted + cached: %s -> %s (%d bytes)\n", path, cache,
                     size);
    } else {
        std::fprintf(stderr, "[ChrCodec] Converted: %s (%d bytes) [cache write failed]\n", path,
                     size);
    }
    *out = data;
    *out_len = size;
    return 0;
}

// ---- Tiles to picture ---------------------------------------------------------------------------

// Tile columns of the picture: one row below 16 tiles; 16 columns when they divide the count;
// else the widest of 15 down to 3 that divides it; else one column (odd) or two (even).
static int32_t tile_columns(int32_t tiles) {
    if (tiles < 16) return tiles;
    if (tiles % 16 == 0) return 16;
    for (int32_t columns = 15; columns >= 3; --columns) {
        if (tiles % columns == 0) return columns;
    }
    return tiles % 2 ? 1 : 2;
}

int32_t chr_codec_chr_to_png(const char* path, const uint8_t* data, int32_t len) {
    if (!path || !data || len < 16 || len % 16 != 0) {
        std::fprintf(stderr, "[ChrCodec] Invalid CHR size %d for PNG write\n", data ? len : 0);
        return -1;
    }
    int32_t tiles = len / 16;
    int32_t columns = tile_columns(tiles);
    int32_t width = columns * 8;
    int32_t height = tiles / columns * 8;
    size_t stride = size_t(width) * 3;
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(stride * size_t(height)));
    if (!rgb) {
        std::fprintf(stderr, "[ChrCodec] Failed to write PNG: %s\n", path);
        return -1;
    }
    for (int32_t t = 0; t < tiles; ++t) {
        const uint8_t* tile = data + size_t(t) * 16;
        size_t x0 = size_t(t % columns) * 8, y0 = size_t(t / columns) * 8;
        for (int32_t row = 0; row < 8; ++row) {
            uint8_t* out = rgb + (y0 + size_t(row)) * stride + x0 * 3;
            for (int32_t col = 0; col < 8; ++col) {
                int32_t bit = 7 - col;
                int32_t v = (tile[row] >> bit & 1) | (tile[8 + row] >> bit & 1) << 1;
                out[col * 3] = out[col * 3 + 1] = out[col * 3 + 2] = grey_levels[v];
            }
        }
    }
    bool written = png_write_rgb(path, width, height, rgb, int32_t(stride));
    std::free(rgb);
    if (!written) {
        std::fprintf(stderr, "[ChrCodec] Failed to write PNG: %s\n", path);
        return -1;
    }
    return 0;
}

// ---- Whole directories --------------------------------------------------------------------------

int32_t chr_codec_convert_dir(const char* dir) {
    DIR* listing = dir ? opendir(dir) : nullptr;
    if (!listing) {
        std::fprintf(stderr, "[ChrOverride] Cannot open %s\n", dir ? dir : "(null)");
        return -1;
    }
    int32_t converted = 0;
    while (struct dirent* entry = readdir(listing)) {
        size_t length = std::strlen(entry->d_name);
        if (length < 4 || std::strcmp(entry->d_name + length - 4, ".png") != 0) continue;
        char path[1024];
        int written = std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (written < 0 || size_t(written) >= sizeof path) continue;
        uint8_t* data = nullptr;
        int32_t size = 0;
        if (chr_codec_load(path, &data, &size) == 0) ++converted;
        std::free(data);
    }
    closedir(listing);
    return converted;
}
