// The tile converter: tiles to grey pictures and back, the grey levels, the picture layout, the
// refusals and the .chr.bin cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chr_codec.h"
#include "hostile_files.h"
#include "png.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace {

// Each byte is the top eight bits of a 32-bit linear congruential state. The same seed always
// gives the same bytes, so a test can rebuild its input for comparison. Each tile takes 16 bytes,
// as pixel_of reads them: eight rows of the low-bit plane, then eight rows of the high-bit plane.
std::vector<uint8_t> pseudo_random_tiles(int tiles, uint32_t seed) {
    std::vector<uint8_t> data(size_t(tiles) * 16);
    for (uint8_t& byte : data) {
        seed = seed * 1664525u + 1013904223u;
        byte = uint8_t(seed >> 24);
    }
    return data;
}

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const std::string& path) {
    // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type.
    // Width is therefore at offset 16 and height at 20, both big-endian. Anything shorter than 24
    // bytes gives {-1, -1}, which never equals a real size.
    std::vector<uint8_t> bytes = read_bytes(path);
    if (bytes.size() < 24) return {-1, -1};
    auto be32 = [&](size_t at) {
        return int(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

// Sets both the access and modification times to whole seconds. A relative path resolves against
// the working directory, and a symlink is followed. An ASSERT failure here fails the test but
// returns only from this helper.
void set_mtime(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Pixel values 0-3 of the tiles, laid out as a picture `columns` tiles wide.
int pixel_of(const std::vector<uint8_t>& chr, int columns, int x, int y) {
    // Tiles fill the picture row by row. With 9 columns, pixel (10, 9) is in tile row 1 and tile
    // column 1, which is tile 1 * 9 + 1 = 10.
    int tile = (y / 8) * columns + x / 8;
    // Bit 7 of a plane byte is the leftmost pixel, so x = 0 reads bit 7 and x = 7 reads bit 0.
    int bit = 7 - x % 8;
    const uint8_t* t = chr.data() + size_t(tile) * 16;
    // The low bit comes from the plane byte at the pixel's row and the high bit from the byte
    // eight further on. Both set gives 3, only the second gives 2.
    return (t[y % 8] >> bit & 1) | (t[8 + y % 8] >> bit & 1) << 1;
}

// Returns the tiles as a vector only when chr_codec_load reports 0, and an empty vector otherwise.
// The status goes to result when one is given. The buffer is released with std::free on both
// paths, so no caller has to free it.
std::vector<uint8_t> load(const std::string& path, int32_t* result = nullptr) {
    uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t status = chr_codec_load(path.c_str(), &data, &size);
    if (result) *result = status;
    std::vector<uint8_t> out;
    if (status == 0) out.assign(data, data + size);
    std::free(data);
    return out;
}

// Each test gets its own TempDir and a runtime reset by reset_runtime_for_test.
class ChrCodec : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { reset_runtime_for_test(); }

    // A picture of 8-bit RGB pixels given row by row.
    std::string write_picture(const std::string& name, int width, int height,
                              const std::vector<uint8_t>& rgb) {
        std::string path = dir.path(name);
        // Rows are packed at width * 3 bytes. EXPECT rather than ASSERT lets the path come back
        // even when writing fails, and the later load then reports the failure.
        EXPECT_TRUE(png_write_rgb(path.c_str(), width, height, rgb.data(), width * 3));
        return path;
    }
};

// ---- Tiles to pictures and back -----------------------------------------------------------------

TEST_F(ChrCodec, TilesSurviveARoundTripInTheColumnLayout) {
    // The expected layout picks as columns the largest divisor of the tile count that is at most
    // 16, so the picture holds exactly the tiles with no padding. 18 tiles have divisors 9 and 6
    // under 16, giving 9 x 2. 17 and 34 have no divisor between 2 and 16 other than 2 for 34,
    // giving 1 x 17 and 2 x 17.
    struct Case {
        int tiles, columns, rows;
    };
    const Case cases[] = {
        {1, 1, 1},   {5, 5, 1},   {15, 15, 1}, {16, 16, 1}, {17, 1, 17}, {18, 9, 2},
        {26, 13, 2}, {32, 16, 2}, {34, 2, 17}, {36, 12, 3}, {49, 7, 7},  {512, 16, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tiles);
        // Seeding with the tile count gives every case different bytes.
        std::vector<uint8_t> tiles = pseudo_random_tiles(c.tiles, uint32_t(c.tiles));
        // One path serves every case, and each conversion overwrites the previous picture.
        std::string path = dir.path("round_trip.png");
        ASSERT_EQ(chr_codec_chr_to_png(path.c_str(), tiles.data(), int32_t(tiles.size())), 0);
        // The picture is 8 pixels per tile in each direction: 18 tiles give 72 x 16.
        EXPECT_EQ(png_size(path), std::make_pair(c.columns * 8, c.rows * 8));

        int32_t size = 0;
        // The decoder allocates the result and the caller frees it with std::free. It must
        // reproduce the input byte for byte, so no tile order or pixel bit is lost.
        uint8_t* back = chr_codec_png_to_chr(path.c_str(), &size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(back, back + size), tiles);
        std::free(back);
    }
}

// The written picture read by an independent decoder: pixel values become the grey levels
// 0, 85, 170, 255, leftmost pixel from bit 7, tile t at column t mod 9 of 18 tiles.
TEST_F(ChrCodec, PicturePixelsAreGreyLevelsInTileOrder) {
    // 18 blank tiles use the 9 x 2 layout. Tile 10 sits at column 10 mod 9 = 1 and row 10 / 9 = 1,
    // so its pixels span x and y 8-15.
    std::vector<uint8_t> tiles(18 * 16, 0);
    uint8_t* tile10 = tiles.data() + 10 * 16;
    // 0x80 in the low plane of row 0 makes pixel 0 value 1, which is grey 85 at (8, 8).
    tile10[0] = 0x80;  // row 0: pixel 0 low bit
    // 0x40 in the high plane of row 0 makes pixel 1 value 2, which is grey 170 at (9, 8).
    tile10[8] = 0x40;  // row 0: pixel 1 high bit
    // Both planes 0xFF in row 1 make all eight pixels value 3, which is grey 255.
    tile10[1] = 0xFF;  // row 1: every pixel 3
    tile10[9] = 0xFF;
    // 0x01 in the high plane of row 7 makes pixel 7 value 2, so (15, 15) is 170 and (14, 15) stays
    // 0.
    tile10[15] = 0x01;  // row 7: pixel 7 high bit
    std::string path = dir.path("layout.png");
    ASSERT_EQ(chr_codec_chr_to_png(path.c_str(), tiles.data(), int32_t(tiles.size())), 0);

    std::string raw = dir.path("layout.rgb");
    // Single quotes keep spaces in the interpreter, script and file paths from splitting the shell
    // command.
    std::string command = std::string("'") + CORVATINE_PYTHON + "' '" + CORVATINE_PNG_DECODER +
                          "' '" + path + "' '" + raw + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    // pclose returns the decoder's exit status, and a non-zero status stops the test before it
    // reads the raw file.
    ASSERT_EQ(pclose(pipe), 0);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(line, "%d %d", &width, &height), 2);
    ASSERT_EQ(width, 72);
    ASSERT_EQ(height, 16);
    std::vector<uint8_t> rgb = read_bytes(raw);
    // Raw output is 72 * 16 pixels of three bytes, 3456 bytes, with no row padding.
    ASSERT_EQ(rgb.size(), size_t(72 * 16 * 3));

    // Every pixel must have equal R, G and B, so the picture is pure grey.
    auto grey = [&](int x, int y) {
        const uint8_t* p = rgb.data() + (size_t(y) * 72 + x) * 3;
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
        return int(p[0]);
    };
    // Tile 10 lies at column 1, row 1: pixels (8-15, 8-15).
    EXPECT_EQ(grey(8, 8), 85);
    EXPECT_EQ(grey(9, 8), 170);
    EXPECT_EQ(grey(10, 8), 0);
    for (int x = 8; x < 16; ++x) EXPECT_EQ(grey(x, 9), 255);
    EXPECT_EQ(grey(15, 15), 170);
    EXPECT_EQ(grey(14, 15), 0);
    int lit = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 72; ++x) lit += grey(x, y) != 0;
    }
    // Pixels (8,8) and (9,8), the eight pixels of row 9, and (15,15) add up to 1 + 1 + 8 + 1 = 11
    // non-black pixels.
    EXPECT_EQ(lit, 11);  // nothing else lit
}

TEST_F(ChrCodec, ColoursBecomeTheNearestGreyLevel) {
    struct Case {
        uint8_t r, g, b;
        int value;
    };
    // The average (R + G + B) / 3 in integers picks the nearest of 0, 85, 170, 255.
    const Case cases[] = {
        {0, 0, 0, 0},       {42, 42, 42, 0},    {43, 43, 43, 1},    {127, 127, 127, 1},
        {128, 128, 128, 2}, {212, 212, 212, 2}, {213, 213, 213, 3}, {255, 255, 255, 3},
        {255, 0, 0, 1},     {255, 255, 0, 2},   {0, 0, 128, 0},     {1, 1, 127, 1},
        {200, 100, 0, 1},   {0, 255, 129, 2},   {255, 254, 254, 3}, {0, 0, 129, 1},
    };
    const int count = int(sizeof cases / sizeof cases[0]);
    // The 16 cases fill rows 0 and 1 of one 8 x 8 tile, case i at x = i % 8, y = i / 8. Every
    // other pixel is black.
    std::vector<uint8_t> rgb(8 * 8 * 3, 0);
    for (int i = 0; i < count; ++i) {
        rgb[size_t(i) * 3] = cases[i].r;
        rgb[size_t(i) * 3 + 1] = cases[i].g;
        rgb[size_t(i) * 3 + 2] = cases[i].b;
    }
    std::string path = write_picture("levels.png", 8, 8, rgb);
    int32_t size = 0;
    uint8_t* chr = chr_codec_png_to_chr(path.c_str(), &size);
    ASSERT_NE(chr, nullptr);
    // One 8 x 8 picture is exactly one 16-byte tile.
    ASSERT_EQ(size, 16);
    std::vector<uint8_t> tiles(chr, chr + size);
    std::free(chr);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pixel_of(tiles, 1, i % 8, i / 8), cases[i].value);
    }
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(ChrCodec, PicturesMustHoldWholeTilesThatFitInPatternMemory) {
    struct Case {
        int width, height;
        int32_t bytes;        // -1: refused
        const char* message;  // part of the message on refusal
    };
    // Sizes are whole tiles of 16 bytes: 24 x 16 is 3 x 2 = 6 tiles, which is 96 bytes. 128 x 256
    // is 512 tiles, exactly 8192 bytes. 256 x 136 is 32 x 17 = 544 tiles, 8704 bytes, one tile row
    // over the limit.
    const Case cases[] = {
        {8, 8, 16, nullptr},
        {24, 16, 96, nullptr},
        {128, 256, 8192, nullptr},
        {20, 16, -1, "PNG dimensions 20x16 must be multiples of 8"},
        {16, 12, -1, "PNG dimensions 16x12 must be multiples of 8"},
        {256, 136, -1, "PNG 256x136 holds more than 8192 bytes of tiles"},
        {512, 512, -1, "PNG 512x512 holds more than 8192 bytes of tiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // An all-white picture makes every pixel value 3. Both planes are then all ones, so every
        // byte, first and last included, is 0xFF.
        std::string path = write_picture("size.png", c.width, c.height,
                                         std::vector<uint8_t>(size_t(c.width) * c.height * 3, 255));
        testing::internal::CaptureStderr();
        // Starting size at -1 shows any value the converter writes into it.
        int32_t size = -1;
        uint8_t* chr = chr_codec_png_to_chr(path.c_str(), &size);
        std::string errors = testing::internal::GetCapturedStderr();
        if (c.bytes < 0) {
            EXPECT_EQ(chr, nullptr);
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        } else {
            ASSERT_NE(chr, nullptr);
            EXPECT_EQ(size, c.bytes);
            EXPECT_EQ(chr[0], 0xFF);
            EXPECT_EQ(chr[size - 1], 0xFF);
        }
        std::free(chr);
    }
}

TEST_F(ChrCodec, FilesThatAreNotPicturesAreRefused) {
    std::string good = dir.path("good.png");
    // Four tiles, 64 bytes, give a valid picture. The truncated case keeps its first 60 bytes.
    std::vector<uint8_t> tiles = pseudo_random_tiles(4, 7);
    ASSERT_EQ(chr_codec_chr_to_png(good.c_str(), tiles.data(), 64), 0);
    std::vector<uint8_t> whole = read_bytes(good);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // This file starts with 'BM' instead of the PNG signature, and is zero-padded to 0x3A bytes.
    std::vector<uint8_t> bmp = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0};
    bmp.resize(0x3A, 0);
    // Every case must be refused with the same message prefix. Only the empty and oversized files
    // are held to a particular reason. The oversized file is one byte past CHR_CODEC_MAX_PNG_FILE.
    const Case cases[] = {
        {"text.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, nullptr},
        {"bitmap.png", bmp, nullptr},
        {"truncated.png", std::vector<uint8_t>(whole.begin(), whole.begin() + 60), nullptr},
        {"empty.png", {}, "empty file"},
        {"huge.png", std::vector<uint8_t>(size_t(CHR_CODEC_MAX_PNG_FILE) + 1, 0),
         "file larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path(c.name);
        write_bytes(path, c.bytes);
        testing::internal::CaptureStderr();
        int32_t size = 0;
        EXPECT_EQ(chr_codec_png_to_chr(path.c_str(), &size), nullptr);
        std::string errors = testing::internal::GetCapturedStderr();
        // rfind with start position 0 tests only whether the captured text begins with the prefix.
        EXPECT_EQ(errors.rfind("[ChrCodec] Failed to load PNG: " + path + " (", 0), 0u) << errors;
        if (c.reason) {
            EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
        }
    }
    testing::internal::CaptureStderr();
    int32_t size = 0;
    // A path that does not exist is refused through the same message.
    EXPECT_EQ(chr_codec_png_to_chr(dir.path("missing.png").c_str(), &size), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load PNG"), std::string::npos);
}

// The image library sets memory aside for a chunk as long as the chunk claims to be: a small
// file claiming a chunk of 1 GB is refused before the library sees it. A FIFO is never waited on.
TEST_F(ChrCodec, HostileFilesAreRefusedBeforeTheyCostAnything) {
    std::string good = dir.path("good.png");
    std::vector<uint8_t> tiles = pseudo_random_tiles(1, 3);
    ASSERT_EQ(chr_codec_chr_to_png(good.c_str(), tiles.data(), 16), 0);
    std::vector<uint8_t> bytes = read_bytes(good);
    // The chunk after IHDR (8 + 25 bytes in) is the IDAT.
    ASSERT_EQ(std::string(bytes.begin() + 37, bytes.begin() + 41), "IDAT");
    std::vector<uint8_t> claims_1gb = bytes;
    // A length field of 0x40000000 is 2^30 bytes, in a file of only a few dozen bytes.
    claims_1gb[33] = 0x40, claims_1gb[34] = 0, claims_1gb[35] = 0, claims_1gb[36] = 0;
    std::string path = dir.path("claims_1gb.png");
    write_bytes(path, claims_1gb);
    testing::internal::CaptureStderr();
    int32_t size = 0;
    EXPECT_EQ(chr_codec_png_to_chr(path.c_str(), &size), nullptr);
    // The whole of stderr must be this single line, so nothing else reports an error first.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ChrCodec] Failed to load PNG: " + path + " (the file ends inside a chunk)\n");
    // Cut right after the IDAT chunk's type: the rest would be read as zeros.
    write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 41));
    testing::internal::CaptureStderr();
    EXPECT_EQ(chr_codec_png_to_chr(path.c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ChrCodec] Failed to load PNG: " + path + " (the file ends inside a chunk)\n");

    // A FIFO passed in place of a file must come back promptly with the "not a regular file"
    // refusal, rather than reading from the pipe.
    std::string fifo = dir.path("fifo.png");
    make_fifo(fifo);
    std::string err;
    EXPECT_TRUE(returns_promptly(
        [&] {
            testing::internal::CaptureStderr();
            EXPECT_EQ(chr_codec_png_to_chr(fifo.c_str(), &size), nullptr);
            err = testing::internal::GetCapturedStderr();
        },
        fifo));
    EXPECT_EQ(err, "[ChrCodec] Failed to load PNG: " + fifo + " (not a regular file)\n");
}

TEST_F(ChrCodec, WritingNeedsWholeTiles) {
    std::vector<uint8_t> data(64, 0x55);
    // Zero, part-tile lengths and a negative length are all refused with the same message.
    for (int32_t len : {0, 8, 15, 17, 63, -16}) {
        SCOPED_TRACE(len);
        testing::internal::CaptureStderr();
        EXPECT_EQ(chr_codec_chr_to_png(dir.path("bad.png").c_str(), data.data(), len), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[ChrCodec] Invalid CHR size " + std::to_string(len) + " for PNG write\n");
    }
    // No refused write leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path("bad.png")));
}

// ---- Cache --------------------------------------------------------------------------------------

TEST_F(ChrCodec, CachePathReplacesTheExtension) {
    struct Case {
        const char* path;
        const char* cache;
    };
    // Only the text after the last dot of the last path part is replaced, in either case. A dot in
    // a directory name, as in "dir.d/noext", does not count, and a name without a dot just gets
    // ".chr.bin" appended.
    const Case cases[] = {
        {"a.png", "a.chr.bin"},
        {"tiles/asset_0001_addr0008.PNG", "tiles/asset_0001_addr0008.chr.bin"},
        {"x.tar.png", "x.tar.chr.bin"},
        {"dir.d/noext", "dir.d/noext.chr.bin"},
        {"noext", "noext.chr.bin"},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(chr_codec_cache_path(c.path, out, sizeof out));
        EXPECT_STREQ(out, c.cache);
    }
    // "a.chr.bin" is 9 characters plus the terminating NUL, so a 9-byte buffer is refused and a
    // 10-byte one fits exactly.
    char small[9];
    EXPECT_FALSE(chr_codec_cache_path("a.png", small, sizeof small));
    char exact[10];
    EXPECT_TRUE(chr_codec_cache_path("a.png", exact, sizeof exact));
}

TEST_F(ChrCodec, CacheIsUsedOnlyWhenFreshAndWhole) {
    const time_t picture_time = 1600000000;
    const std::vector<uint8_t> picture_tiles = pseudo_random_tiles(6, 11);
    const std::vector<uint8_t> cached_tiles = pseudo_random_tiles(2, 12);
    enum Source { PICTURE, CACHE };
    struct Case {
        const char* name;
        std::vector<uint8_t> cache;  // empty with cache_time 0: no cache file
        time_t cache_time;
        bool picture_present;
        Source expected;
    };
    // The cache is used when its modification time is not older than the picture's and it holds
    // whole tiles within 8192 bytes: 20 bytes is not whole tiles, and 8208 bytes is one tile over.
    // It is also used, even when older, when the picture is gone. Every other case converts the
    // picture and rewrites the cache.
    const Case cases[] = {
        {"no cache", {}, 0, true, PICTURE},
        {"newer cache", cached_tiles, picture_time + 10, true, CACHE},
        {"cache as old as the picture", cached_tiles, picture_time, true, CACHE},
        {"older cache", cached_tiles, picture_time - 10, true, PICTURE},
        {"cache of partial tiles", std::vector<uint8_t>(20, 1), picture_time + 10, true, PICTURE},
        {"empty cache", {}, picture_time + 10, true, PICTURE},
        {"cache beyond pattern memory", std::vector<uint8_t>(8208, 1), picture_time + 10, true,
         PICTURE},
        {"picture gone", cached_tiles, picture_time - 10, false, CACHE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string picture = dir.path("art.png");
        std::string cache = dir.path("art.chr.bin");
        // Both files go before each case, so no case inherits another's cache; removing a file
        // that is not there does not throw.
        std::filesystem::remove(picture);
        std::filesystem::remove(cache);
        if (c.picture_present) {
            // 96 bytes is six tiles; the picture's time is pinned so each cache time is compared
            // against a known value.
            ASSERT_EQ(chr_codec_chr_to_png(picture.c_str(), picture_tiles.data(), 96), 0);
            set_mtime(picture, picture_time);
        }
        // A cache_time of 0 means no cache file, while the "empty cache" case writes a zero-byte
        // file with a newer time.
        if (c.cache_time != 0) {
            write_bytes(cache, c.cache);
            set_mtime(cache, c.cache_time);
        }

        testing::internal::CaptureStderr();
        int32_t status = -1;
        std::vector<uint8_t> got = load(picture, &status);
        std::string messages = testing::internal::GetCapturedStderr();
        // A rejected cache is not an error: every case loads successfully.
        ASSERT_EQ(status, 0) << messages;
        if (c.expected == CACHE) {
            EXPECT_EQ(got, c.cache);
            EXPECT_EQ(messages, "[ChrCodec] Loaded cached: " + cache + " (" +
                                    std::to_string(c.cache.size()) + " bytes)\n");
        } else {
            EXPECT_EQ(got, picture_tiles);
            EXPECT_EQ(messages, "[ChrCodec] Converted + cached: " + picture + " -> " + cache +
                                    " (96 bytes)\n");
            EXPECT_EQ(read_bytes(cache), picture_tiles);  // the cache was renewed
        }
    }
}

TEST_F(ChrCodec, UnwritableCacheStillGivesTheTiles) {
    std::string picture = dir.path("art.png");
    std::vector<uint8_t> tiles = pseudo_random_tiles(3, 5);
    ASSERT_EQ(chr_codec_chr_to_png(picture.c_str(), tiles.data(), 48), 0);
    // A directory holding the cache's name makes the cache write fail. The converted tiles must
    // still come back with status 0, and the message notes the failure.
    std::filesystem::create_directory(dir.path("art.chr.bin"));  // a directory takes the name

    testing::internal::CaptureStderr();
    int32_t status = -1;
    EXPECT_EQ(load(picture, &status), tiles);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ChrCodec] Converted: " + picture + " (48 bytes) [cache write failed]\n");
}

TEST_F(ChrCodec, ConvertDirLoadsEveryLowerCasePngFile) {
    std::vector<uint8_t> tiles = pseudo_random_tiles(2, 3);
    for (const char* name : {"one.png", "two.png", "upper.PNG"}) {
        ASSERT_EQ(chr_codec_chr_to_png(dir.path(name).c_str(), tiles.data(), 32), 0);
    }
    write_text(dir.path("notes.txt"), "not a picture");
    write_text(dir.path("broken.png"), "not a picture either");

    testing::internal::CaptureStderr();
    // Of the files present, only one.png and two.png count. upper.PNG is skipped for its
    // upper-case extension, broken.png fails to convert, and notes.txt is not a picture.
    EXPECT_EQ(chr_codec_convert_dir(dir.root().c_str()), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(dir.path("one.chr.bin")), tiles);
    EXPECT_EQ(read_bytes(dir.path("two.chr.bin")), tiles);
    EXPECT_FALSE(std::filesystem::exists(dir.path("upper.chr.bin")));

    std::string missing = dir.path("no_such_dir");
    testing::internal::CaptureStderr();
    EXPECT_EQ(chr_codec_convert_dir(missing.c_str()), -1);
    // A directory that cannot be opened gives -1, and the message carries the "[ChrOverride]" tag
    // as shown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ChrOverride] Cannot open " + missing + "\n");
}

}  // namespace
