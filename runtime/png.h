// A small PNG writer for screenshots: 8-bit RGB, one IDAT chunk holding a zlib stream of
// stored (uncompressed) deflate blocks.
//
// The writers return true when the whole file was written. A file that cannot be created or
// written is reported on stderr and returns false.
#pragma once

#include <cstdint>
#include <cstdio>

// The eight bytes every PNG file begins with.
extern const uint8_t png_signature[8];

// A zlib stream of stored blocks holding data (len bytes, len >= 0), allocated with malloc
// (the caller frees it); its length goes to *out_len. Null when len is negative, when the
// stream would be longer than 2^31 - 1 bytes or when memory is short.
uint8_t* zlib_store(const uint8_t* data, int32_t len, int32_t* out_len);

// One chunk: length, type, data, CRC-32 of type and data. False when a write fails.
bool png_write_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t len);
bool png_write_ihdr(FILE* file, const uint8_t ihdr[13]);
bool png_write_iend(FILE* file);

// An RGB image of width x height pixels; rows start stride bytes apart in rgb.
bool png_write_rgb(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
                   int32_t stride);
bool png_write(const char* path, int32_t width, int32_t height, const uint8_t* rgb, int32_t stride);
// A screenshot is always 240 rows high.
bool screenshot_write(const char* path, int32_t width, const uint8_t* rgb, int32_t stride);

// Pixels as 32-bit $00RRGGBB (the top byte is ignored); at most 512 x 240 pixels, larger
// images are refused.
constexpr int32_t PNG_ARGB_MAX_PIXELS = 512 * 240;
bool png_write_argb(const char* path, const uint32_t* pixels, int32_t width, int32_t height);

// The frame buffer's picture (256 x 240) as a screenshot.
bool screenshot_frame(const char* path);
