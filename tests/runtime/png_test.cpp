// The PNG writer: zlib stored blocks, chunks, whole files read back by an independent decoder,
// and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_files.h"
#include "png.h"
#include "render.h"
#include "stand_ins.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, for comparing pictures byte for byte and for loading the
// decoder's raw RGB output.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// Rewinds first because the chunk writer leaves the position after what it wrote, then collects
// every byte up to EOF.
std::vector<uint8_t> read_stream(FILE* file) {
    std::vector<uint8_t> bytes;
    std::rewind(file);
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(uint8_t(c));
    return bytes;
}

// Result of one decoder run: ok stays false unless the decoder started, exited with status zero
// and printed four integers on its first line.
struct Decoded {
    bool ok = false;
    int width = 0, height = 0, idat_chunks = 0, stored_blocks = 0;
    std::vector<uint8_t> rgb;
};

class Png : public ::testing::Test {
protected:
    fs::path dir;

    // Each test gets fresh runtime state and its own temporary directory, so written files and
    // decoder output never collide between tests.
    void SetUp() override {
        reset_runtime_for_test();
        std::string pattern = (fs::temp_directory_path() / "corvatine_png_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed, and
        // dir is set only after the call succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // Removes the directory together with every picture and decoder output the test left in it.
    void TearDown() override { fs::remove_all(dir); }

    // Runs the independent decoder on a written file.
    Decoded decode(const fs::path& png) {
        Decoded d;
        fs::path raw = dir / "decoded.rgb";
        // Each path is wrapped in single quotes so the shell passes it as one argument even if it
        // contains spaces.
        std::string command = std::string("'") + CORVATINE_PYTHON + "' '" + CORVATINE_PNG_DECODER +
                              "' '" + png.string() + "' '" + raw.string() + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return d;
        char line[128] = {};
        // Only the first output line is read; it must hold width, height, IDAT chunk count and
        // stored block count, in that order.
        bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        // pclose yields the decoder's exit status; any non-zero status means it rejected the file,
        // and the result stays not ok.
        int status = pclose(pipe);
        if (!got || status != 0) return d;
        if (std::sscanf(line, "%d %d %d %d", &d.width, &d.height, &d.idat_chunks,
                        &d.stored_blocks) != 4)
            return d;
        // The decoder writes the pixels as raw RGB to a fixed name in the directory, so each call
        // overwrites the previous output.
        d.rgb = read_file(raw);
        d.ok = true;
        return d;
    }
};

// The last four bytes of a zlib stream are its Adler-32 checksum, most significant byte first.
std::vector<uint8_t> adler_bytes(const std::vector<uint8_t>& stream) {
    return std::vector<uint8_t>(stream.end() - 4, stream.end());
}

// ---- zlib ---------------------------------------------------------------------------------------

TEST_F(Png, EmptyDataIsOneEmptyStoredBlock) {
    int32_t len = -1;
    uint8_t* stream = zlib_store(nullptr, 0, &len);
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> bytes(stream, stream + len);
    std::free(stream);
    // Two header bytes, one final stored block of length zero (flag, LEN 0x0000, NLEN 0xFFFF),
    // then the Adler-32 of no data, which is 1.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,
                                           0x00, 0x01}));
}

TEST_F(Png, StoredBlocksAndAdler) {
    const std::string text = "Wikipedia";  // Adler-32 $11E60398
    int32_t len = 0;
    uint8_t* stream =
        zlib_store(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()), &len);
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> bytes(stream, stream + len);
    std::free(stream);
    // 9 data bytes plus one 5-byte block header, plus 2 header bytes and 4 checksum bytes.
    ASSERT_EQ(len, 9 + 5 + 6);
    // Block header: the final flag 1, then LEN 9 in little-endian order and NLEN, its ones'
    // complement.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 7)),
              (std::vector<uint8_t>{0x01, 0x09, 0x00, 0xF6, 0xFF}));
    EXPECT_EQ(adler_bytes(bytes), (std::vector<uint8_t>{0x11, 0xE6, 0x03, 0x98}));

    // 184,560 bytes: blocks of 65,535, 65,535 and 53,490, only the last marked final.
    std::vector<uint8_t> big(184560);
    // The pattern varies across the data, so a block boundary in the wrong place changes the
    // compared bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 9));
    stream = zlib_store(big.data(), int32_t(big.size()), &len);
    ASSERT_NE(stream, nullptr);
    bytes.assign(stream, stream + len);
    std::free(stream);
    // Three block headers add 15 bytes; the zlib header and checksum add 6.
    ASSERT_EQ(len, 184560 + 15 + 6);
    // Each block starts after the 2-byte zlib header plus every earlier 5-byte header and its
    // 65,535 data bytes.
    const size_t heads[3] = {2, 2 + 5 + 65535, 2 + 2 * (5 + 65535)};
    // Full blocks carry LEN 0xFFFF and NLEN 0; the last has flag 1, LEN 53,490 = 0xD0F2 and NLEN
    // 0x2F0D, both little-endian.
    const uint8_t head_bytes[3][5] = {
        {0, 0xFF, 0xFF, 0, 0}, {0, 0xFF, 0xFF, 0, 0}, {1, 0xF2, 0xD0, 0x0D, 0x2F}};
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + heads[b], bytes.begin() + heads[b] + 5)),
                  (std::vector<uint8_t>(head_bytes[b], head_bytes[b] + 5)))
            << b;
    }
    // Block 3's data starts at heads[2] + 5, so its 53,490th byte, the last before the checksum,
    // must equal the input's last byte.
    EXPECT_EQ(bytes[heads[2] + 5 + 53489], big.back());
}

TEST_F(Png, ZlibRefusesNegativeLength) {
    // A negative length is refused with a null result, and the out-parameter keeps its earlier
    // value of 5.
    int32_t len = 5;
    EXPECT_EQ(zlib_store(nullptr, -1, &len), nullptr);
    EXPECT_EQ(len, 5);
}

// ---- Chunks -------------------------------------------------------------------------------------

TEST_F(Png, EndChunkBytes) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The end chunk: a zero length, the chunk type and its CRC, twelve bytes in all.
    EXPECT_TRUE(png_write_iend(file));
    EXPECT_EQ(read_stream(file), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
                                                       0x44, 0xAE, 0x42, 0x60, 0x82}));
    std::fclose(file);
}

// ---- Whole files --------------------------------------------------------------------------------

TEST_F(Png, ScreenshotDecodesToTheSamePixels) {
    // A picture where every pixel differs from its neighbours in each channel.
    std::vector<uint8_t> rgb(256 * 240 * 3);
    // Red follows x, green follows y and blue mixes both, so a swapped channel, row or column
    // would change the decoded bytes.
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 256; ++x) {
            uint8_t* p = &rgb[(y * 256 + x) * 3];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x * 3 + y * 5);
        }
    }
    fs::path path = dir / "shot.png";
    // Width 256 at a stride of 768 bytes; the height is not passed, and the decoded 240 rows come
    // from the screenshot writer itself.
    ASSERT_TRUE(screenshot_write(path.c_str(), 256, rgb.data(), 768));
    // An 8-byte signature, a 25-byte IHDR, one IDAT whose zlib stream holds 240 rows of one filter
    // byte plus 768 pixel bytes (184,560) with 21 bytes of overhead, then the 12-byte IEND.
    EXPECT_EQ(fs::file_size(path), 8u + 25 + (12 + 184560 + 21) + 12);
    Decoded d = decode(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 240);
    // 184,560 bytes of image data need three stored blocks, since each holds at most 65,535.
    EXPECT_EQ(d.idat_chunks, 1);
    EXPECT_EQ(d.stored_blocks, 3);
    EXPECT_EQ(d.rgb, rgb);
}

TEST_F(Png, RowsAreTakenAtTheStride) {
    // 3 x 2 pixels in rows of 16 bytes: the padding must not appear.
    std::vector<uint8_t> rgb(32, 0xEE);
    const uint8_t row0[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9},
                  row1[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::copy(row0, row0 + 9, rgb.begin());
    std::copy(row1, row1 + 9, rgb.begin() + 16);
    fs::path path = dir / "small.png";
    // Width 3, height 2, stride 16: only the first 9 bytes of each 16-byte row are pixels, and the
    // 0xEE filler must not reach the file.
    ASSERT_TRUE(png_write(path.c_str(), 3, 2, rgb.data(), 16));
    Decoded d = decode(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.height, 2);
    EXPECT_EQ(d.rgb, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18}));
}

TEST_F(Png, ArgbImagesUpToTheBufferSize) {
    std::vector<uint32_t> pixels(512 * 240);
    // The multiplier scatters the low 24 bits across pixels, while the constant alpha 0xAB must
    // not reach the file.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint32_t(0xAB000000u | (i * 2654435761u >> 8));
    fs::path path = dir / "wide.png";
    ASSERT_TRUE(png_write_argb(path.c_str(), pixels.data(), 512, 240));
    Decoded d = decode(path);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.rgb.size(), pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Each pixel is taken as 0xAARRGGBB: red from bits 16-23, green from bits 8-15, blue from
        // bits 0-7.
        ASSERT_EQ(d.rgb[3 * i], uint8_t(pixels[i] >> 16)) << i;
        ASSERT_EQ(d.rgb[3 * i + 1], uint8_t(pixels[i] >> 8)) << i;
        ASSERT_EQ(d.rgb[3 * i + 2], uint8_t(pixels[i])) << i;
    }

    // One row more does not fit: refused, reported, nothing written.
    std::vector<uint32_t> larger(512 * 241, 0xFF00FF00);
    fs::path refused = dir / "larger.png";
    testing::internal::CaptureStderr();
    // 512 x 241 = 123,392 pixels exceed the 122,880 = 512 x 240 the message names, so the call
    // returns false before any file is created.
    EXPECT_FALSE(png_write_argb(refused.c_str(), larger.data(), 512, 241));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "[PNG] A 512x241 image does not fit the 122880-pixel buffer: " + refused.string() + "\n");
    EXPECT_FALSE(fs::exists(refused));
}

TEST_F(Png, FrameBufferScreenshot) {
    // Only the first 256 x 240 entries form the picture; p * 97 stays within int for every p below
    // 61,440.
    for (int p = 0; p < 256 * 240; ++p) frame_buffer[p] = 0xFF000000u | uint32_t(p * 97);
    frame_buffer[256 * 240] = 0xFFFFFFFF;  // beyond the picture: not written
    fs::path path = dir / "frame.png";
    // No pixels are passed here; the writer takes them from the shared frame_buffer.
    ASSERT_TRUE(screenshot_frame(path.c_str()));
    Decoded d = decode(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 240);
    ASSERT_EQ(d.rgb.size(), 256u * 240 * 3);
    for (int p = 0; p < 256 * 240; ++p) {
        // Alpha is not written, so only the low 24 bits of each entry are expected back.
        uint32_t v = uint32_t(p * 97) & 0xFFFFFF;
        ASSERT_EQ((d.rgb[3 * p] << 16 | d.rgb[3 * p + 1] << 8 | d.rgb[3 * p + 2]), v) << p;
    }
}

TEST_F(Png, FailuresAreReportedAndReturned) {
    std::vector<uint8_t> rgb(16 * 240 * 3, 0x40);
    // The parent directory does not exist, so the file cannot be created.
    fs::path missing = dir / "no_such_dir" / "shot.png";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(screenshot_write(missing.c_str(), 16, rgb.data(), 48));
    std::string message = testing::internal::GetCapturedStderr();
    // rfind from position 0 checks that the message begins with this prefix; the system's error
    // text follows it.
    EXPECT_EQ(message.rfind("[PNG] Cannot create " + missing.string() + ": ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(missing));

    // Zero width, zero height, negative width, and a stride one byte short of 16 x 3 = 48: each
    // must be refused with a message and no file.
    struct Case {
        int32_t width, height, stride;
    } invalid[] = {{0, 240, 0}, {16, 0, 48}, {-4, 240, 48}, {16, 240, 47}};
    for (const Case& c : invalid) {
        fs::path path = dir / "invalid.png";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(png_write_rgb(path.c_str(), c.width, c.height, rgb.data(), c.stride))
            << c.width;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(path));
    }
}

// A screenshot that cannot be written whole says why and leaves the previous picture as it was:
// cut short (as on a full disk), or with a FIFO or a link planted at the temporary name.
TEST_F(Png, AFailedWriteKeepsThePreviousPictureAndSaysWhy) {
    std::vector<uint8_t> rgb(256 * 240 * 3, 0x40);
    fs::path shot = dir / "shot.png";
    // The picture that every later failure must leave intact.
    ASSERT_TRUE(screenshot_write(shot.c_str(), 256, rgb.data(), 768));
    std::vector<uint8_t> previous = read_file(shot);

    std::vector<uint8_t> other(256 * 240 * 3, 0x80);
    testing::internal::CaptureStderr();
    {
        // Inside these braces the file size is capped at 4,096 bytes, far smaller than the
        // picture, so the write is cut short.
        FileSizeLimit limit(4096);
        EXPECT_FALSE(screenshot_write(shot.c_str(), 256, other.data(), 768));
    }
    // The message names the target path and the system's error text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[PNG] Write failed: " + shot.string() + " (File too large)\n");
    EXPECT_EQ(read_file(shot), previous);
    // Exactly one entry remains in the directory, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    testing::internal::CaptureStderr();
    // /dev/full accepts the open but fails writes with ENOSPC, another way a write can come up
    // short.
    EXPECT_FALSE(screenshot_write("/dev/full", 256, rgb.data(), 768));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[PNG] Write failed: /dev/full (No space left on device)\n");

    fs::path temporary = dir / "shot.png.tmp";
    make_fifo(temporary);
    // A FIFO at the temporary name must not stall the write: it has to return promptly and
    // succeed, and the FIFO is left in place.
    EXPECT_TRUE(returns_promptly([&] { EXPECT_TRUE(screenshot_write(shot.c_str(), 256, other.data(), 768)); },
                                 temporary));
    EXPECT_TRUE(fs::is_fifo(temporary));
    fs::remove(temporary);
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched";
    // A symlink at the temporary name pointing at another file: the write still succeeds.
    fs::create_symlink(victim, temporary);
    EXPECT_TRUE(screenshot_write(shot.c_str(), 256, rgb.data(), 768));
    // victim keeps its 9 bytes, so the write did not go through the link.
    EXPECT_EQ(read_file(victim).size(), 9u);
    // The shot equals the first picture again because this write used the same 0x40 pixels.
    EXPECT_EQ(read_file(shot), previous);
}

}  // namespace
