/*
 * Writes 8-bit RGB PNG files without compression. write_argb unpacks 32-bit pixels into the static
 * rgb_conversion_buffer. write_rgb checks the size, builds the filtered rows and wraps them in a
 * zlib stream of stored blocks. write_png_file writes the signature, IHDR, one IDAT and IEND into
 * a replacement file, which is committed only when every write succeeded. The public entry points
 * differ only in the height they take and whether they pass SCREENSHOT_FILE or a default
 * RunFileWriter. Every ARGB write goes through the same static buffer, so two of them running at
 * once would share it.
 */
#include "png.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "render.h"
#include "safe_file.h"

// Scratch for converting 32-bit pixels to RGB bytes: 512 x 240 pixels of 3 bytes.
static uint8_t rgb_conversion_buffer[PNG_ARGB_MAX_PIXELS * 3];

const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG stores every multi-byte integer big-endian, most significant byte first.
static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- zlib stream of stored blocks ---------------------------------------------------------------

constexpr uint64_t STORED_BLOCK_MAX = 65535;

// A stored block carries at most 65535 bytes, so the count rounds up, and empty data still needs
// one final block. For example, 140,000 bytes take 3 blocks: 65535, 65535 and 8930.
static uint64_t stored_blocks(uint64_t len) {
    return len == 0 ? 1 : (len + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
}

// Header, a 5-byte head per block, the data and the Adler-32.
static uint64_t zlib_stored_size(uint64_t len) { return len + 5 * stored_blocks(len) + 6; }

uint8_t* zlib_store(const uint8_t* data, int32_t len, int32_t* out_len) {
    // data may be null only when there is nothing to copy.
    if (len < 0 || (len > 0 && !data) || !out_len) return nullptr;
    size_t blocks = size_t(stored_blocks(uint64_t(len)));
    size_t total = size_t(zlib_stored_size(uint64_t(len)));
    // The size is worked out in 64 bits before narrowing, so this check matches the int32_t type
    // of *out_len.
    if (total > size_t(INT32_MAX)) return nullptr;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(total));
    if (!out) return nullptr;

    size_t o = 0;
    // The zlib header: 0x78 selects deflate with a 32 KB window, and 0x01 makes $7801 a multiple
    // of 31 ($7801 = 31 x 991), as the header check requires.
    out[o++] = 0x78;
    out[o++] = 0x01;
    size_t offset = 0;
    for (size_t b = 0; b < blocks; ++b) {
        size_t n =
            size_t(len) - offset < STORED_BLOCK_MAX ? size_t(len) - offset : STORED_BLOCK_MAX;
        // The remaining bits of this byte are zero, which selects the stored type and pads to a
        // byte boundary, so LEN follows directly.
        out[o++] = b + 1 == blocks ? 1 : 0;  // BFINAL, BTYPE 00 (stored)
        // LEN is little-endian, followed by NLEN, its ones' complement; decoders reject a block
        // whose two fields disagree.
        out[o++] = uint8_t(n);
        out[o++] = uint8_t(n >> 8);
        out[o++] = uint8_t(~n);
        out[o++] = uint8_t(~n >> 8);
        if (n > 0) std::memcpy(out + o, data + offset, n);
        o += n;
        offset += n;
    }

    // Adler-32 of the uncompressed data. For the bytes {1, 2}: a goes 2 then 4, s goes 2 then 6,
    // giving $00060004.
    uint32_t a = 1, s = 0;
    for (int32_t i = 0; i < len; ++i) {
        a = (a + data[i]) % 65521;
        s = (s + a) % 65521;
    }
    // At this point o equals total - 4, so the checksum fills the last four bytes of the buffer
    // exactly.
    put_be32(out + o, s << 16 | a);
    *out_len = int32_t(total);
    return out;
}

// ---- Chunks -------------------------------------------------------------------------------------

bool png_write_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t len) {
    uint8_t header[8];
    put_be32(header, len);
    std::memcpy(header + 4, type, 4);
    // The CRC covers the type and the data, but not the length field.
    uint32_t crc = crc32_update(0, header + 4, 4);
    if (len > 0) crc = crc32_update(crc, data, len);
    uint8_t trailer[4];
    put_be32(trailer, crc);
    // The && chain stops at the first short write, so no trailer is written after a failed data
    // write.
    return std::fwrite(header, 1, 8, file) == 8 &&
           (len == 0 || std::fwrite(data, 1, len, file) == len) &&
           std::fwrite(trailer, 1, 4, file) == 4;
}

bool png_write_ihdr(FILE* file, const uint8_t ihdr[13]) {
    return png_write_chunk(file, "IHDR", ihdr, 13);
}

bool png_write_iend(FILE* file) { return png_write_chunk(file, "IEND", nullptr, 0); }

// ---- Whole files --------------------------------------------------------------------------------

// The raw image: every row a filter byte 0 and the row's RGB bytes. Null when memory is short.
static uint8_t* build_raw_image(int32_t width, int32_t height, const uint8_t* rgb, int32_t stride,
                                size_t size) {
    // Each row takes width x 3 + 1 bytes. Filter type 0 tells the decoder to use the row's bytes
    // as they stand.
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(size));
    if (!raw) return nullptr;
    size_t row_bytes = size_t(width) * 3;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = raw + size_t(y) * (row_bytes + 1);
        row[0] = 0;
        std::memcpy(row + 1, rgb + size_t(y) * size_t(stride), row_bytes);
    }
    return raw;
}

// The file is written under a temporary name and put in place whole: a screenshot cut short
// (a full disk, a killed process) leaves the previous picture as it was.
static bool write_png_file(const char* path, int32_t width, int32_t height, const uint8_t* stream,
                           int32_t stream_len, RunFileWriter writer) {
    // Nothing reaches path until replacement_commit succeeds; replacement_discard drops the
    // partial file.
    ReplacementFile out;
    FileWriteStatus status = replacement_open(out, path, writer);
    if (!status.ok()) {
        std::fprintf(stderr, "[PNG] Cannot create %s: %s\n", path, status.reason().c_str());
        return false;
    }
    // Width and height are big-endian. Bit depth 8 with colour type 2 means three bytes per pixel,
    // matching the rows built by build_raw_image.
    uint8_t ihdr[13];
    put_be32(ihdr, uint32_t(width));
    put_be32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // colour type RGB
    ihdr[10] = 0;  // compression
    ihdr[11] = 0;  // filter
    ihdr[12] = 0;  // interlace
    // Cleared so that a failure that sets no errno is reported as EIO rather than as a stale code.
    errno = 0;
    bool written = std::fwrite(png_signature, 1, 8, out.file) == 8 && png_write_ihdr(out.file, ihdr) &&
                   png_write_chunk(out.file, "IDAT", stream, uint32_t(stream_len)) &&
                   png_write_iend(out.file);
    if (!written) {
        // Saved before replacement_discard, which may itself change errno.
        int saved_errno = errno ? errno : EIO;
        replacement_discard(out);
        std::fprintf(stderr, "[PNG] Write failed: %s (%s)\n", path, std::strerror(saved_errno));
        return false;
    }
    // Commit can still fail after all the writes succeeded; its reason is reported instead of
    // errno.
    status = replacement_commit(out);
    if (!status.ok()) {
        std::fprintf(stderr, "[PNG] Write failed: %s (%s)\n", path, status.reason().c_str());
        return false;
    }
    return true;
}

// Screenshots are the run's files (see run_files.h); other pictures (asset dumps) are none.
static bool write_rgb(const char* path, int32_t width, int32_t height, const uint8_t* rgb, int32_t stride,
                      RunFileWriter writer) {
    if (!path) return false;
    // PNG needs a positive size; rows shorter than the stride would read past each other.
    uint64_t raw_size = uint64_t(height) * (uint64_t(width) * 3 + 1);
    // The stride is compared in 64 bits. A 256 x 240 image gives raw_size = 240 x 769 = 184,560,
    // which needs 3 stored blocks and a stream of 184,560 + 15 + 6 = 184,581 bytes.
    if (!rgb || width <= 0 || height <= 0 || int64_t(stride) < int64_t(width) * 3 ||
        zlib_stored_size(raw_size) > uint64_t(INT32_MAX)) {
        std::fprintf(stderr, "[PNG] Cannot write a %dx%d image with row length %d: %s\n", width,
                     height, stride, path);
        return false;
    }
    uint8_t* raw = build_raw_image(width, height, rgb, stride, size_t(raw_size));
    int32_t stream_len = 0;
    uint8_t* stream = raw ? zlib_store(raw, int32_t(raw_size), &stream_len) : nullptr;
    // raw is freed whether or not a stream was made, and a failed malloc of raw also ends in the
    // out-of-memory report.
    std::free(raw);
    if (!stream) {
        std::fprintf(stderr, "[PNG] Out of memory writing %s\n", path);
        return false;
    }
    bool written = write_png_file(path, width, height, stream, stream_len, writer);
    std::free(stream);
    return written;
}

bool png_write_rgb(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
                   int32_t stride) {
    // A default-constructed RunFileWriter, unlike SCREENSHOT_FILE, marks the file as none of the
    // run's files.
    return write_rgb(path, width, height, rgb, stride, RunFileWriter{});
}

// Same behaviour as png_write_rgb under another name.
bool png_write(const char* path, int32_t width, int32_t height, const uint8_t* rgb,
               int32_t stride) {
    return png_write_rgb(path, width, height, rgb, stride);
}

bool screenshot_write(const char* path, int32_t width, const uint8_t* rgb, int32_t stride) {
    // Only the width and stride come from the caller; the height is fixed at FRAME_HEIGHT.
    return write_rgb(path, width, FRAME_HEIGHT, rgb, stride, SCREENSHOT_FILE);
}

static bool write_argb(const char* path, const uint32_t* pixels, int32_t width, int32_t height,
                       RunFileWriter writer) {
    if (!path) return false;
    // The pixel count is checked in 64 bits before the 32-bit width * height below is formed. 512
    // x 240 fits exactly; 513 x 240 is refused.
    if (!pixels || width <= 0 || height <= 0 || int64_t(width) * height > PNG_ARGB_MAX_PIXELS) {
        std::fprintf(stderr, "[PNG] A %dx%d image does not fit the %d-pixel buffer: %s\n", width,
                     height, PNG_ARGB_MAX_PIXELS, path);
        return false;
    }
    int32_t count = width * height;
    for (int32_t p = 0; p < count; ++p) {
        // Red, green and blue come from bits 16-23, 8-15 and 0-7; the top byte is dropped.
        rgb_conversion_buffer[3 * p] = uint8_t(pixels[p] >> 16);
        rgb_conversion_buffer[3 * p + 1] = uint8_t(pixels[p] >> 8);
        rgb_conversion_buffer[3 * p + 2] = uint8_t(pixels[p]);
    }
    return write_rgb(path, width, height, rgb_conversion_buffer, width * 3, writer);
}

bool png_write_argb(const char* path, const uint32_t* pixels, int32_t width, int32_t height) {
    return write_argb(path, pixels, width, height, RunFileWriter{});
}

bool screenshot_frame(const char* path) {
    // Passes the global frame_buffer as it stands.
    return write_argb(path, frame_buffer, FRAME_WIDTH, FRAME_HEIGHT, SCREENSHOT_FILE);
}
