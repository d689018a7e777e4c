// The tile converter of the graphics-asset override: pattern-memory tiles to grey PNG pictures
// and back, with a ".chr.bin" cache beside each picture.
//
// A tile is 8x8 pixels of 2 bits in 16 bytes: bytes 0-7 hold the low bit of its 8 rows, bytes
// 8-15 the high bit, the leftmost pixel in bit 7. In a picture the pixel values 0-3 are the
// grey levels 0, 85, 170 and 255, and tiles lie row by row, left to right. Every message of
// the converter goes to stderr.
#pragma once

#include <cstddef>
#include <cstdint>

// Pattern memory holds 8,192 bytes of tiles; a picture holding more is refused.
constexpr int32_t CHR_TILE_AREA = 8192;
// PNG files are read whole; a larger file is refused before it is decoded.
constexpr int32_t CHR_CODEC_MAX_PNG_FILE = 1 << 20;

// Decodes a picture whose sides are multiples of 8 into tile data (malloc'd, the caller
// frees it; its size goes to *out_len). Null, with a message, on failure.
uint8_t* chr_codec_png_to_chr(const char* path, int32_t* out_len);

// The tile data of a picture: from its cache when that is fresh, else converted and cached.
// Returns 0 with *out (malloc'd) and *out_len set, or -1.
int32_t chr_codec_load(const char* path, uint8_t** out, int32_t* out_len);

// Writes len bytes of tile data (a positive multiple of 16) as a grey 8-bit RGB picture.
// Returns 0 or -1.
int32_t chr_codec_chr_to_png(const char* path, const uint8_t* data, int32_t len);

// Runs chr_codec_load on every "*.png" file of a directory; returns the number converted or
// loaded, or -1 when the directory does not open.
int32_t chr_codec_convert_dir(const char* dir);

// The cache file of a picture: its path with the extension replaced by ".chr.bin" (or with
// ".chr.bin" added when it has none). False when it does not fit in size bytes.
bool chr_codec_cache_path(const char* path, char* out, size_t size);
