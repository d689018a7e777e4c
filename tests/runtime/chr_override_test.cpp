// The graphics-asset override: upload runs, the dump with its manifest, manifest parsing with
// hostile entries, applying overrides and reloading after a change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chr_codec.h"
#include "chr_override.h"
#include "crc32.h"
#include "json_read.h"
#include "machine.h"
#include "mapper.h"
#include "png.h"
#include "ppu.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Deterministic filler: each byte is bits 16-23 of a 32-bit linear congruential state, so a seed
// always rebuilds the same upload.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = uint8_t(seed >> 16);
    }
    return data;
}

// The CRC spans the whole vector and is the value the dump records and a manifest's crc field is
// compared against.
uint32_t crc_of(const std::vector<uint8_t>& data) { return crc32(data.data(), data.size()); }

void set_mtime(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives the modification time in whole seconds, or 0 when stat fails.
time_t mtime_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : 0;
}

// Width and height are the big-endian words at offsets 16 and 20 of a PNG, just after the
// signature and IHDR header.
std::pair<int, int> png_size(const std::string& path) {
    std::vector<uint8_t> bytes = read_bytes(path);
    if (bytes.size() < 24) return {-1, -1};
    auto be32 = [&](size_t at) {
        return int(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

// The caller keeps addr + size within chr_memory; nothing here checks it.
std::vector<uint8_t> chr_range(uint16_t addr, size_t size) {
    return std::vector<uint8_t>(chr_memory + addr, chr_memory + addr + size);
}

// Every test runs inside a fresh directory: the dump writes "tiles" under the working
// directory.
class ChrOverride : public ::testing::Test {
protected:
    // Relative paths used by the tests, such as "assets" and "tiles", resolve inside this fresh
    // directory.
    TempDir dir{true};
    void SetUp() override { reset_runtime_for_test(); }
    // TearDown runs even after a failed assertion, so loaded overrides and dump mode never carry
    // into the next test.
    void TearDown() override { chr_override_reset(); }

    // Loads a manifest text from "assets", capturing what it prints.
    int32_t load(const std::string& manifest, std::string* out = nullptr,
                 std::string* err = nullptr) {
        // The manifest is always written to assets/manifest.json, overwriting any earlier one, and
        // then loaded from "assets".
        fs::create_directories("assets");
        write_text("assets/manifest.json", manifest);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int32_t count = chr_override_load_manifest("assets");
        std::string printed = testing::internal::GetCapturedStdout();
        std::string errors = testing::internal::GetCapturedStderr();
        if (out) *out = printed;
        if (err) *err = errors;
        // Returns the load's own count: -1 for text that is not a manifest, otherwise the number
        // of entries kept.
        return count;
    }

    // Runs fn with stdout and stderr captured; returns both, stdout first.
    template <typename Fn>
    std::string quietly(Fn fn) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fn();
        std::string printed = testing::internal::GetCapturedStdout();
        // Stdout comes first in the returned text, so tests comparing whole output depend on that
        // order.
        return printed + testing::internal::GetCapturedStderr();
    }
};

// ---- Dump ---------------------------------------------------------------------------------------

TEST_F(ChrOverride, DumpWritesPicturesCompanionsAndTheManifest) {
    // Switching on dump mode prints its announcement on stdout.
    std::string printed = quietly([] { chr_override_set_dump(1); });
    EXPECT_EQ(printed, "[ChrOverride] Dump mode enabled — writing to tiles/\n");

    const std::vector<uint8_t> whole = pattern(8192, 1);
    const std::vector<uint8_t> unaligned = pattern(96, 2);
    const std::vector<uint8_t> small = pattern(64, 3);
    const std::vector<uint8_t> unaligned_again = pattern(96, 4);
    testing::internal::CaptureStdout();
    // Six calls: the fourth repeats the first address and content, and the fifth is 63 bytes.
    chr_override_dump(0x0000, whole.data(), 8192);
    chr_override_dump(0x0008, unaligned.data(), 96);
    chr_override_dump(0x1000, small.data(), 64);
    chr_override_dump(0x0000, whole.data(), 8192);       // seen before
    chr_override_dump(0x0000, whole.data(), 63);         // too short
    // The same address with different content counts as a new asset, numbered 3.
    chr_override_dump(0x0008, unaligned_again.data(), 96);  // new content at a known address
    printed = testing::internal::GetCapturedStdout();

    char line[128];
    std::snprintf(line, sizeof line,
                  "[ChrOverride] Asset #1: $0008 +96 bytes (CRC=0x%08X, frame=0)\n",
                  crc_of(unaligned));
    EXPECT_NE(printed.find(line), std::string::npos) << printed;

    // Each of the six calls is counted, but only four produce assets: the repeat and the 63-byte
    // call do not.
    int32_t assets = 0, calls = 0;
    chr_override_stats(&assets, &calls);
    EXPECT_EQ(assets, 4);
    EXPECT_EQ(calls, 6);

    // Assets appear in the order they were first seen. For $0008 with 96 bytes, 8 lead bytes reach
    // the tile boundary at $0010, and 96 - 8 = 88 = 5 * 16 + 8 leaves 8 trail bytes. Aligned
    // uploads have both at 0.
    char expected[2048];
    std::snprintf(expected, sizeof expected,
                  "{\n"
                  "  \"overrides\": [\n"
                  "    {\n"
                  "      \"ppu_addr\": \"0x0000\",\n"
                  "      \"length\": 8192,\n"
                  "      \"crc\": \"0x%08X\",\n"
                  "      \"lead_bytes\": 0,\n"
                  "      \"trail_bytes\": 0,\n"
                  "      \"file\": \"asset_0000_addr0000.png\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"ppu_addr\": \"0x0008\",\n"
                  "      \"length\": 96,\n"
                  "      \"crc\": \"0x%08X\",\n"
                  "      \"lead_bytes\": 8,\n"
                  "      \"trail_bytes\": 8,\n"
                  "      \"file\": \"asset_0001_addr0008.png\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"ppu_addr\": \"0x1000\",\n"
                  "      \"length\": 64,\n"
                  "      \"crc\": \"0x%08X\",\n"
                  "      \"lead_bytes\": 0,\n"
                  "      \"trail_bytes\": 0,\n"
                  "      \"file\": \"asset_0002_addr1000.png\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"ppu_addr\": \"0x0008\",\n"
                  "      \"length\": 96,\n"
                  "      \"crc\": \"0x%08X\",\n"
                  "      \"lead_bytes\": 8,\n"
                  "      \"trail_bytes\": 8,\n"
                  "      \"file\": \"asset_0003_addr0008.png\"\n"
                  "    }\n"
                  "  ]\n"
                  "}\n",
                  crc_of(whole), crc_of(unaligned), crc_of(small), crc_of(unaligned_again));
    std::string manifest = read_text("tiles/manifest.json");
    EXPECT_EQ(manifest, expected);
    // The manifest must also parse as JSON, not just match the expected text.
    EXPECT_NE(canonical_json(manifest), "INVALID");

    // 96 bytes at $0008: 8 bytes before the first boundary, 80 in five tiles, 8 after.
    EXPECT_EQ(read_bytes("tiles/asset_0001_addr0008.bin"), unaligned);
    EXPECT_EQ(png_size("tiles/asset_0001_addr0008.png"), std::make_pair(40, 8));
    // 8192 bytes are 512 tiles laid out 16 by 32, a 128 x 256 picture.
    EXPECT_EQ(png_size("tiles/asset_0000_addr0000.png"), std::make_pair(128, 256));
    EXPECT_FALSE(fs::exists("tiles/asset_0000_addr0000.bin"));
    EXPECT_FALSE(fs::exists("tiles/asset_0002_addr1000.bin"));
    // The skipped fifth call left no files of its own.
    EXPECT_FALSE(fs::exists("tiles/asset_0004_addr0000.png"));
}

TEST_F(ChrOverride, DumpedAssetsLoadBackAsTheSameUploads) {
    struct Upload {
        uint16_t addr;
        std::vector<uint8_t> data;
    };
    // $1003 needs 13 lead bytes to reach $1010, then 200 - 13 = 187 = 11 * 16 + 11 leaves 11 trail
    // bytes. $1F90 with 112 bytes is seven whole tiles ending exactly at $2000.
    const Upload uploads[] = {
        {0x0000, pattern(8192, 5)}, {0x0008, pattern(96, 6)}, {0x1003, pattern(200, 7)},
        {0x1F90, pattern(112, 8)},
    };
    quietly([&] {
        chr_override_set_dump(1);
        for (const Upload& u : uploads) {
            chr_override_dump(u.addr, u.data.data(), int32_t(u.data.size()));
        }
    });

    int32_t loaded = -1;
    // The dump's own manifest in "tiles" loads back all four entries.
    quietly([&] { loaded = chr_override_load_manifest("tiles"); });
    ASSERT_EQ(loaded, 4);
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.addr);
        // Clearing pattern memory first means any bytes found afterwards were put there by the
        // override.
        std::memset(chr_memory, 0, sizeof chr_memory);
        chr_override_apply(u.addr, u.data.data(), int32_t(u.data.size()));
        EXPECT_EQ(chr_range(u.addr, u.data.size()), u.data);
    }
}

TEST_F(ChrOverride, NothingIsWrittenOutsideDumpModeOrPastTheAssetLimit) {
    std::vector<uint8_t> data = pattern(64, 9);
    chr_override_dump(0x0000, data.data(), 64);
    int32_t assets = -1, calls = -1;
    chr_override_stats(&assets, &calls);
    EXPECT_EQ(assets, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists("tiles"));

    quietly([] { chr_override_set_dump(1); });
    chr_override_state.asset_count = CHR_DUMP_MAX_ASSETS;
    std::string printed = quietly([&] { chr_override_dump(0x0100, data.data(), 64); });
    EXPECT_EQ(printed, "[ChrOverride] Warning: max assets (2048) reached\n");
    EXPECT_FALSE(fs::exists("tiles/manifest.json"));
}

// ---- Upload runs --------------------------------------------------------------------------------

void ppu_address(uint16_t addr) {
    ppu_write_register(0x2006, uint8_t(addr >> 8));
    ppu_write_register(0x2006, uint8_t(addr));
}

// The PPU reports uploads once the override is switched on; a run ends at the next address.
TEST_F(ChrOverride, UploadsThroughThePpuAreDumpedAndReplaced) {
    std::string printed = quietly([] {
        chr_override_init();
        chr_override_set_dump(1);
    });
    // The output may hold more than this line, but it must start with it, and init leaves the
    // override active.
    EXPECT_EQ(printed.rfind("[ChrOverride] Initialized\n", 0), 0u);
    EXPECT_EQ(chr_override_active(), 1);

    const std::vector<uint8_t> tiles = pattern(64, 10);
    quietly([&] {
        // Writes with increment 1 fill $0010-$004F. Setting the address to $2000, outside pattern
        // memory, ends that run.
        ppu_address(0x0010);
        for (uint8_t b : tiles) ppu_write_register(0x2007, b);
        ppu_address(0x2000);  // a nametable address ends the run
        // 0x04 written to $2000 makes the data port step by 32, so the next 64 writes go to every
        // 32nd byte from $0100.
        ppu_write_register(0x2000, 0x04);  // increment 32
        ppu_address(0x0100);
        for (uint8_t b : tiles) ppu_write_register(0x2007, b);
        ppu_address(0x3F00);
    });
    ASSERT_EQ(chr_override_state.asset_count, 2);
    EXPECT_EQ(chr_override_state.assets[0].ppu_addr, 0x0010);
    EXPECT_EQ(chr_override_state.assets[0].length, 64);
    EXPECT_EQ(chr_override_state.assets[0].crc, crc_of(tiles));
    // A run with a step of 32 keeps its bytes in the order written.
    EXPECT_EQ(chr_override_state.assets[1].ppu_addr, 0x0100);
    EXPECT_EQ(chr_override_state.assets[1].crc, crc_of(tiles));
    // The second byte landed 32 bytes on, while the asset's CRC equals the CRC of the bytes in the
    // order written.
    EXPECT_EQ(chr_memory[0x0100 + 32], tiles[1]);

    // With a manifest entry for $0010, the same upload ends with the replacement in place.
    fs::create_directories("assets");
    const std::vector<uint8_t> replacement = pattern(64, 11);
    write_bytes("assets/r.bin", replacement);
    // A bare "0x0010" address with length 64 matches the first upload again.
    ASSERT_EQ(load("{\"overrides\":[{\"ppu_addr\":\"0x0010\",\"length\":64,\"file\":\"r.bin\"}]}"),
              1);
    quietly([&] {
        // Back to increment 1, so the upload covers $0010-$004F as before.
        ppu_write_register(0x2000, 0x00);
        ppu_address(0x0010);
        for (uint8_t b : tiles) ppu_write_register(0x2007, b);
        // While the run is open, pattern memory holds the uploaded bytes. The replacement goes in
        // only when setting $2400 ends the run.
        EXPECT_EQ(chr_range(0x0010, 64), tiles);  // not before the run ends
        ppu_address(0x2400);
    });
    EXPECT_EQ(chr_range(0x0010, 64), replacement);
}

TEST_F(ChrOverride, RunsEndAtABreakInTheAddressSequence) {
    quietly([] { chr_override_set_dump(1); });
    const std::vector<uint8_t> a = pattern(80, 12), b = pattern(64, 13), c = pattern(70, 14),
                               d = pattern(64, 15);
    quietly([&] {
        // Not capturing: the first write starts a run.
        for (size_t i = 0; i < a.size(); ++i) chr_override_on_chr_write(uint16_t(0x0200 + i), a[i]);
        // A write elsewhere ends it and starts the next.
        for (size_t i = 0; i < b.size(); ++i) chr_override_on_chr_write(uint16_t(0x0400 + i), b[i]);
        // An address outside pattern memory ends the run and stops capturing.
        chr_override_on_ppuaddr(0x2000);
        // After capturing stopped, the first write at $0600 still opens a new run for c.
        for (size_t i = 0; i < c.size(); ++i) chr_override_on_chr_write(uint16_t(0x0600 + i), c[i]);
        // An address with nothing written yet: the first write elsewhere starts afresh.
        chr_override_on_ppuaddr(0x0900);
        // $0900 had nothing written, so d is recorded from its first write at $0A00, not from the
        // set address.
        for (size_t i = 0; i < d.size(); ++i) chr_override_on_chr_write(uint16_t(0x0A00 + i), d[i]);
        // flush closes the last open run, so d becomes the fourth asset and capturing ends at 0.
        chr_override_flush();
    });
    struct Expected {
        uint16_t addr;
        const std::vector<uint8_t>* data;
    };
    const Expected expected[] = {{0x0200, &a}, {0x0400, &b}, {0x0600, &c}, {0x0A00, &d}};
    ASSERT_EQ(chr_override_state.asset_count, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chr_override_state.assets[i].ppu_addr, expected[i].addr);
        EXPECT_EQ(chr_override_state.assets[i].length, int32_t(expected[i].data->size()));
        EXPECT_EQ(chr_override_state.assets[i].crc, crc_of(*expected[i].data));
    }
    EXPECT_EQ(chr_override_state.run.capturing, 0);
    EXPECT_EQ(chr_override_state.dump_calls, 4);
}

TEST_F(ChrOverride, MapperBankCopiesGoThroughTheOverride) {
    fs::create_directories("assets");
    write_bytes("assets/head.bin", std::vector<uint8_t>(16, 0xAB));
    // A bare number 0 is taken as the address, and the 16-byte file has no length or crc, so it
    // matches any upload there.
    ASSERT_EQ(load("{\"overrides\":[{\"ppu_addr\":0,\"file\":\"head.bin\"}]}"), 1);
    quietly([] { chr_override_init(); });

    std::vector<uint8_t> prg(2 * 0x4000, 0);
    std::vector<uint8_t> chr(0x2000, 0x5C);
    ASSERT_TRUE(mapper_init(prg.data(), 2, 66, 0));
    // Loading 8 KB of 0x5C through the mapper reaches the override as one upload of the whole
    // bank.
    quietly([&] { mapper_init_chr(chr.data(), 1); });
    EXPECT_EQ(chr_range(0, 16), std::vector<uint8_t>(16, 0xAB));
    // Only the override file's 16 bytes change; the rest of the bank stays as copied.
    EXPECT_EQ(chr_memory[16], 0x5C);
    EXPECT_EQ(chr_memory[0x1FFF], 0x5C);
    // The bank copy counts as a single dump call.
    EXPECT_EQ(chr_override_state.dump_calls, 1);
    mapper_init_chr(nullptr, 0);
}

// ---- Applying -----------------------------------------------------------------------------------

TEST_F(ChrOverride, TheFirstMatchingOverrideIsCopiedIntoPatternMemory) {
    const std::vector<uint8_t> special = pattern(48, 16);
    fs::create_directories("assets");
    write_bytes("assets/a.bin", std::vector<uint8_t>(32, 0xAA));
    write_bytes("assets/b.bin", std::vector<uint8_t>(16, 0xBB));
    write_bytes("assets/c.bin", std::vector<uint8_t>(16, 0xCC));
    write_bytes("assets/d.bin", std::vector<uint8_t>(64, 0xDD));
    // Entries at $0100 are matched in manifest order. a needs a 32-byte length, b needs the CRC of
    // special, and c takes any upload. d at $1FF0 holds 64 bytes.
    char manifest[512];
    std::snprintf(manifest, sizeof manifest,
                  "{\"overrides\":["
                  "{\"ppu_addr\":\"0x0100\",\"length\":32,\"file\":\"a.bin\"},"
                  "{\"ppu_addr\":\"0x0100\",\"crc\":\"0x%08X\",\"file\":\"b.bin\"},"
                  "{\"ppu_addr\":\"0x0100\",\"file\":\"c.bin\"},"
                  "{\"ppu_addr\":\"0x1FF0\",\"file\":\"d.bin\"}]}",
                  crc_of(special));
    ASSERT_EQ(load(manifest), 4);

    struct Case {
        const char* name;
        uint16_t addr;
        std::vector<uint8_t> upload;
        uint8_t fill;  // the byte the override puts at addr, 0 when none applies
        size_t count;  // bytes replaced
    };
    // A 48-byte special fails a on length and matches b on CRC. A random 48-byte upload fails both
    // and falls to c. The replacement covers only the file's size: b and c replace 16 bytes even
    // of a 48-byte upload. d is cut to the 16 bytes left before $2000.
    const Case cases[] = {
        {"length matches", 0x0100, pattern(32, 17), 0xAA, 32},
        {"content matches", 0x0100, special, 0xBB, 16},
        {"any upload at the address", 0x0100, pattern(48, 18), 0xCC, 16},
        {"another address", 0x0200, pattern(32, 19), 0, 0},
        {"clipped at the end of pattern memory", 0x1FF0, pattern(16, 20), 0xDD, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filling with 0x11 shows which bytes the override left alone.
        std::memset(chr_memory, 0x11, sizeof chr_memory);
        chr_override_apply(c.addr, c.upload.data(), int32_t(c.upload.size()));
        // Where no override applies, count is 0, so only the neighbouring bytes are checked.
        EXPECT_EQ(chr_range(c.addr, c.count), std::vector<uint8_t>(c.count, c.fill));
        // A range ending at the last byte of pattern memory has no byte after it to check.
        if (c.addr + c.count < sizeof chr_memory) {
            EXPECT_EQ(chr_memory[c.addr + c.count], 0x11);
        }
        EXPECT_EQ(chr_memory[c.addr - 1], 0x11);
    }
}

// ---- Manifest parsing ---------------------------------------------------------------------------

class ChrManifest : public ChrOverride {
protected:
    void SetUp() override {
        ChrOverride::SetUp();
        fs::create_directories("assets/sub");
        fs::create_directories("outside_dir");
        // a.bin and sub/b.bin have distinct fill bytes, so the first kept entry can be traced to
        // its file. big.bin is one byte over 8192. The links give one path that stays inside
        // assets, and two that lead out to a file and a directory.
        write_bytes("assets/a.bin", std::vector<uint8_t>(32, 0xA1));
        write_bytes("assets/sub/b.bin", std::vector<uint8_t>(16, 0xB2));
        write_bytes("assets/big.bin", std::vector<uint8_t>(8193, 1));
        write_bytes("assets/empty.bin", {});
        write_bytes("outside.bin", std::vector<uint8_t>(16, 0xEE));
        write_bytes("outside_dir/c.bin", std::vector<uint8_t>(16, 0xEE));
        fs::create_symlink("../outside.bin", "assets/link_out.bin");
        fs::create_directory_symlink("../outside_dir", "assets/linkdir");
        fs::create_symlink("a.bin", "assets/link_in.bin");
    }
};

// Wraps one entry's fields in a manifest with a single override.
std::string entry(const std::string& fields) { return "{\"overrides\":[{" + fields + "}]}"; }

TEST_F(ChrManifest, EntriesAreCheckedOneByOne) {
    const std::string absolute = fs::absolute("assets/a.bin").string();
    const std::string long_name(300, 'n');
    std::string many = "{\"overrides\":[";
    // 300 entries, 44 more than the limit of 256.
    for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + "{\"file\":\"a.bin\"}";
    many += "]}";
    // The NUL follows the first complete entry. The test expects that entry kept and a syntax
    // error for what follows.
    const std::string with_nul = std::string("{\"overrides\":[{\"file\":\"a.bin\"}") + '\0' +
                                 ",{\"file\":\"a.bin\"}]}";

    struct Case {
        const char* name;
        std::string manifest;
        int32_t count;
        const char* message;  // expected in stdout or stderr; null: no message on stderr
    };
    // Each entry is judged on its own: count is the number kept, and -1 means the text is not a
    // manifest at all. Backslashes act as separators. Any ".." component is refused, even one that
    // stays inside. A link is judged by where it leads. An entry without a file is dropped with
    // nothing on stderr. Entries completed before a syntax error are kept.
    const Case cases[] = {
        {"plain entry", entry("\"file\":\"a.bin\""), 1, nullptr},
        {"file in a subdirectory", entry("\"file\":\"sub/b.bin\""), 1, nullptr},
        {"backslashes", entry("\"file\":\"sub\\\\b.bin\""), 1, nullptr},
        {"link that stays inside", entry("\"file\":\"link_in.bin\""), 1, nullptr},
        {"parent directory", entry("\"file\":\"../outside.bin\""), 0,
         "(../outside.bin): path leaves the manifest's directory"},
        {"parent with backslash", entry("\"file\":\"..\\\\outside.bin\""), 0,
         "path leaves the manifest's directory"},
        {"parent inside the path", entry("\"file\":\"sub/../a.bin\""), 0,
         "path leaves the manifest's directory"},
        {"absolute path", entry("\"file\":\"" + absolute + "\""), 0, "absolute path"},
        {"link to a file outside", entry("\"file\":\"link_out.bin\""), 0,
         "path leaves the manifest's directory"},
        {"link to a directory outside", entry("\"file\":\"linkdir/c.bin\""), 0,
         "path leaves the manifest's directory"},
        {"missing file", entry("\"file\":\"missing.bin\""), 0,
         "[ChrOverride] Cannot open: assets/missing.bin\n"},
        {"empty file", entry("\"file\":\"empty.bin\""), 0, "Cannot open: assets/empty.bin"},
        {"the directory itself", entry("\"file\":\".\""), 0, "path leaves the manifest's directory"},
        {"empty file name", entry("\"file\":\"\""), 0, "empty file name"},
        {"file larger than pattern memory", entry("\"file\":\"big.bin\""), 0,
         "file larger than 8192 bytes"},
        {"lead_bytes 16", entry("\"lead_bytes\":16,\"file\":\"a.bin\""), 0,
         "lead_bytes outside 0-15"},
        {"lead_bytes -1", entry("\"lead_bytes\":-1,\"file\":\"a.bin\""), 0,
         "lead_bytes outside 0-15"},
        {"trail_bytes 16", entry("\"trail_bytes\":0x10,\"file\":\"a.bin\""), 0,
         "trail_bytes outside 0-15"},
        {"length 8193", entry("\"length\":8193,\"file\":\"a.bin\""), 0, "length outside 0-8192"},
        {"length -1", entry("\"length\":-1,\"file\":\"a.bin\""), 0, "length outside 0-8192"},
        {"huge length", entry("\"length\":99999999999999999999999,\"file\":\"a.bin\""), 0,
         "length outside 0-8192"},
        {"length as a string", entry("\"length\":\"32\",\"file\":\"a.bin\""), 0,
         "length must be a bare number"},
        {"length in exponent form", entry("\"length\":1e3,\"file\":\"a.bin\""), 0,
         "length is not a number"},
        {"length true", entry("\"length\":true,\"file\":\"a.bin\""), 0, "length is not a number"},
        {"crc beyond 32 bits", entry("\"crc\":\"0x1FFFFFFFF\",\"file\":\"a.bin\""), 0,
         "crc outside 32 bits"},
        {"file name too long", entry("\"file\":\"" + long_name + "\""), 0, "file name too long"},
        {"file not a string", entry("\"file\":5"), 0, "file must be a string"},
        {"no file", entry("\"ppu_addr\":\"0x0100\",\"length\":16"), 0, nullptr},
        {"unknown values skipped",
         "{\"version\":{\"x\":[1,2,{\"y\":\"]}\"}]},\"comment\":\"{[\\\"\",\"overrides\":[{"
         "\"note\":{\"a\":[1,\"]}\",{\"b\":\"x\\\"}\"}]},\"file\":\"a.bin\",\"extra\":[[]]}]}",
         1, nullptr},
        {"items that are not objects", "{\"overrides\":[1,\"x\",null,[],{\"file\":\"a.bin\"}]}", 1,
         nullptr},
        {"at most 256", many, 256, "more than 256 overrides"},
        {"text cut inside an entry",
         "{\"overrides\":[{\"file\":\"a.bin\"},{\"file\":\"sub/b.bin\",\"ppu_addr\":", 1,
         "Manifest syntax error"},
        {"unterminated string", "{\"overrides\":[{\"file\":\"a.bin", 0, "Manifest syntax error"},
        {"NUL byte", with_nul, 1, "Manifest syntax error"},
        {"missing colon", "{\"overrides\" [{\"file\":\"a.bin\"}]}", 0, "Manifest syntax error"},
        {"no object", "[{\"file\":\"a.bin\"}]", -1, "Not a manifest: assets/manifest.json"},
        {"empty text", "", -1, "Not a manifest"},
        {"white space only", " \n\t", -1, "Not a manifest"},
        {"overrides not an array", "{\"overrides\":{\"file\":\"a.bin\"}}", -1,
         "\"overrides\" is not an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string printed, errors;
        EXPECT_EQ(load(c.manifest, &printed, &errors), c.count) << printed << errors;
        // The stored count follows the returned one, and is 0 when the whole manifest is refused.
        EXPECT_EQ(chr_override_state.override_count, c.count < 0 ? 0 : c.count);
        if (c.message) {
            EXPECT_NE((printed + errors).find(c.message), std::string::npos) << printed << errors;
        } else {
            // A case with no expected message must leave stderr empty, even when an entry is
            // silently dropped.
            EXPECT_EQ(errors, "");
        }
        if (c.count > 0) {
            const ChrOverrideEntry& first = chr_override_state.overrides[0];
            ASSERT_NE(first.data, nullptr);
            // Whichever entry comes first, its data came from a.bin (0xA1) or sub/b.bin (0xB2);
            // link_in.bin leads to a.bin.
            EXPECT_TRUE(first.data[0] == 0xA1 || first.data[0] == 0xB2);
        }
    }
}

TEST_F(ChrManifest, NumbersAreReadInTheirBases) {
    struct Case {
        const char* fields;
        uint16_t ppu_addr;
        int32_t length;
        uint32_t crc;
    };
    // Unset fields stay 0. Address strings are read with C prefixes: "010" is octal 8 and "-1"
    // wraps to 0xFFFF. A bare 010 address is decimal 10. A bare 70000 keeps its low 16 bits, 70000
    // - 65536 = 4464. For crc, the decimal 3735928559 equals 0xDEADBEEF, and both the string and
    // bare forms of 017 give 15.
    const Case cases[] = {
        {"\"ppu_addr\":\"0x1000\"", 0x1000, 0, 0},
        {"\"ppu_addr\":\"010\"", 8, 0, 0},  // a string reads as C does: octal
        {"\"ppu_addr\":\"4096\"", 0x1000, 0, 0},
        {"\"ppu_addr\":010", 10, 0, 0},  // a bare number: decimal
        {"\"ppu_addr\":0X1F", 0x1F, 0, 0},
        {"\"ppu_addr\":70000", 70000 & 0xFFFF, 0, 0},
        {"\"ppu_addr\":\"-1\"", 0xFFFF, 0, 0},
        {"\"length\":0x20", 0, 32, 0},
        {"\"length\":8192", 0, 8192, 0},
        {"\"crc\":\"0xDEADBEEF\"", 0, 0, 0xDEADBEEF},
        {"\"crc\":3735928559", 0, 0, 0xDEADBEEF},
        {"\"crc\":\"017\"", 0, 0, 15},
        {"\"crc\":017", 0, 0, 15},
        {"\"crc\":0x10", 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        ASSERT_EQ(load(entry(std::string(c.fields) + ",\"file\":\"a.bin\"")), 1);
        const ChrOverrideEntry& o = chr_override_state.overrides[0];
        EXPECT_EQ(o.ppu_addr, c.ppu_addr);
        EXPECT_EQ(o.length, c.length);
        EXPECT_EQ(o.crc, c.crc);
    }
}

TEST_F(ChrManifest, LoadingReportsEachOverride) {
    std::string printed, errors;
    ASSERT_EQ(load("{\"overrides\":[{\"ppu_addr\":\"0x0100\",\"length\":32,\"crc\":\"0xDEADBEEF\","
                   "\"file\":\"a.bin\"},{\"file\":\"sub\\\\b.bin\"}]}",
                   &printed, &errors),
              2);
    // Each report names the file as written, with its backslash, and shows optional fields only
    // when given. The stored path uses a forward slash.
    EXPECT_EQ(printed,
              "[ChrOverride] Override: a.bin -> ppu_addr=$0100, len=32, crc=0xDEADBEEF (32 bytes)\n"
              "[ChrOverride] Override: sub\\b.bin -> ppu_addr=$0000 (16 bytes)\n"
              "[ChrOverride] Loaded 2 override(s) from assets/manifest.json\n");
    EXPECT_STREQ(chr_override_state.overrides[1].path, "assets/sub/b.bin");

    testing::internal::CaptureStdout();
    // A directory without a manifest is not an error: it gives 0, with a note on stdout.
    EXPECT_EQ(chr_override_load_manifest("elsewhere"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ChrOverride] No manifest at elsewhere/manifest.json\n");
}

// A picture entry that does not start or end on a tile boundary takes its edge bytes from the
// companion .bin; what the .bin cannot supply is zero.
TEST_F(ChrManifest, CompanionBinSuppliesTheEdgeBytes) {
    const std::vector<uint8_t> tiles = pattern(32, 21);
    for (const char* name : {"assets/short.png", "assets/nobin.png"}) {
        ASSERT_EQ(chr_codec_chr_to_png(name, tiles.data(), 32), 0);
    }
    // The short .bin holds only 4 bytes.
    write_bytes("assets/short.bin", {1, 2, 3, 4});

    std::string printed, errors;
    ASSERT_EQ(load("{\"overrides\":["
                   "{\"lead_bytes\":8,\"trail_bytes\":8,\"file\":\"short.png\"},"
                   "{\"lead_bytes\":8,\"file\":\"nobin.png\"}]}",
                   &printed, &errors),
              2);
    const ChrOverrideEntry& short_bin = chr_override_state.overrides[0];
    // 8 lead bytes + 32 tile bytes + 8 trail bytes make 48. With only 4 bytes in short.bin, both
    // edges come out as zeros, as expected builds them.
    ASSERT_EQ(short_bin.data_size, 48);
    std::vector<uint8_t> expected(8, 0);
    expected.insert(expected.end(), tiles.begin(), tiles.end());
    expected.insert(expected.end(), 8, 0);
    EXPECT_EQ(std::vector<uint8_t>(short_bin.data, short_bin.data + 48), expected);

    const ChrOverrideEntry& no_bin = chr_override_state.overrides[1];
    // Without a companion, the entry keeps just the picture's 32 tile bytes, and the missing file
    // is reported on stderr.
    EXPECT_EQ(std::vector<uint8_t>(no_bin.data, no_bin.data + no_bin.data_size), tiles);
    EXPECT_NE(errors.find("[ChrOverride] Need companion .bin for non-tile-aligned asset but not "
                          "found: assets/nobin.bin\n"),
              std::string::npos)
        << errors;
}

TEST_F(ChrManifest, PicturesBeyondPatternMemoryAndLinkedCachesAreRefused) {
    // 256 x 136 is 544 tiles, 8704 bytes, more than pattern memory holds.
    std::vector<uint8_t> white(size_t(256) * 136 * 3, 255);
    ASSERT_TRUE(png_write_rgb("assets/large.png", 256, 136, white.data(), 256 * 3));
    const std::vector<uint8_t> tiles = pattern(32, 22);
    ASSERT_EQ(chr_codec_chr_to_png("assets/linked.png", tiles.data(), 32), 0);
    // The cache name of linked.png is a link to a file outside assets.
    fs::create_symlink("../outside.bin", "assets/linked.chr.bin");

    std::string printed, errors;
    EXPECT_EQ(load("{\"overrides\":[{\"file\":\"large.png\"},{\"file\":\"linked.png\"}]}", &printed,
                   &errors),
              0);
    EXPECT_NE(errors.find("PNG 256x136 holds more than 8192 bytes of tiles"), std::string::npos);
    EXPECT_NE(errors.find("(linked.png): cache or companion file leaves the manifest's directory"),
              std::string::npos)
        << errors;
    // The outside file keeps its 16 bytes of 0xEE, so nothing was written through the link.
    EXPECT_EQ(read_bytes("outside.bin"), std::vector<uint8_t>(16, 0xEE));
}

// ---- Reloading ----------------------------------------------------------------------------------

TEST_F(ChrManifest, PollReloadsWhenTheManifestOrAFileChanges) {
    const time_t base = 1600000000;
    // Without a manifest the poll does not even count.
    chr_override_poll();
    // With nothing loaded, polling does not advance the counter, so the 60-call cycle below starts
    // from zero.
    EXPECT_EQ(chr_override_state.poll_calls, 0);

    write_bytes("assets/a.bin", std::vector<uint8_t>(32, 0x11));
    ASSERT_EQ(load(entry("\"ppu_addr\":\"0x0100\",\"file\":\"a.bin\"")), 1);
    set_mtime("assets/manifest.json", base);
    set_mtime("assets/a.bin", base);
    // Stored times are nanoseconds, so seconds are scaled by 10^9 in 64 bits to match the times
    // just set on the files.
    chr_override_state.manifest_mtime_ns = int64_t(base) * 1000000000;
    chr_override_state.overrides[0].path_mtime_ns = int64_t(base) * 1000000000;

    auto poll = [&](int times) {
        return quietly([&] {
            for (int i = 0; i < times; ++i) chr_override_poll();
        });
    };
    // Uploads 32 zeros at $0100 and returns the first byte, which shows which file's bytes the
    // override copied in.
    auto applied = [] {
        std::vector<uint8_t> upload(32, 0);
        chr_override_apply(0x0100, upload.data(), 32);
        return chr_memory[0x0100];
    };

    write_bytes("assets/a.bin", std::vector<uint8_t>(32, 0x22));
    set_mtime("assets/a.bin", base + 5);
    // The file changed, but calls 1-59 do not look, so the old 0x11 bytes stay in use until the
    // 60th call.
    EXPECT_EQ(poll(59), "");  // checked on every 60th call only
    EXPECT_EQ(applied(), 0x11);
    EXPECT_EQ(poll(1),
              "[ChrOverride] Change detected, reloading...\n"
              "[ChrOverride] Override: a.bin -> ppu_addr=$0100 (32 bytes)\n"
              "[ChrOverride] Reloaded 1 override(s)\n");
    EXPECT_EQ(applied(), 0x22);
    // After the reload the stored times match the files again, so the next full cycle finds
    // nothing.
    EXPECT_EQ(poll(60), "");  // nothing changed since

    write_text("assets/manifest.json",
               "{\"overrides\":[{\"ppu_addr\":\"0x0100\",\"length\":16,\"file\":\"sub/b.bin\"},"
               "{\"ppu_addr\":\"0x0100\",\"file\":\"a.bin\"}]}");
    set_mtime("assets/manifest.json", base + 7);
    // A newer manifest with two entries is reloaded as a whole.
    EXPECT_NE(poll(60).find("[ChrOverride] Reloaded 2 override(s)\n"), std::string::npos);
    EXPECT_EQ(chr_override_state.override_count, 2);

    // A picture that changes is converted again, its cache being older.
    const std::vector<uint8_t> first = pattern(16, 23), second = pattern(16, 24);
    // Loading the picture through the manifest converts it and writes p.chr.bin beside it.
    ASSERT_EQ(chr_codec_chr_to_png("assets/p.png", first.data(), 16), 0);
    write_text("assets/manifest.json",
               "{\"overrides\":[{\"ppu_addr\":\"0x0200\",\"file\":\"p.png\"}]}");
    set_mtime("assets/manifest.json", base + 9);
    EXPECT_NE(poll(60).find("Reloaded 1 override(s)"), std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(chr_override_state.overrides[0].data,
                                   chr_override_state.overrides[0].data + 16),
              first);
    ASSERT_EQ(chr_codec_chr_to_png("assets/p.png", second.data(), 16), 0);
    // The new picture could share a second with the cache. Dating it 10 seconds past the cache
    // makes the cache stale, so the reload converts again.
    set_mtime("assets/p.png", mtime_of("assets/p.chr.bin") + 10);
    EXPECT_NE(poll(60).find("Converted + cached"), std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(chr_override_state.overrides[0].data,
                                   chr_override_state.overrides[0].data + 16),
              second);

    // A manifest that disappears keeps the overrides loaded.
    fs::remove("assets/manifest.json");
    EXPECT_NE(poll(60).find("[ChrOverride] Cannot read assets/manifest.json"), std::string::npos);
    // With the manifest gone, the reload fails but the loaded override stays. The following cycle
    // prints nothing.
    EXPECT_EQ(chr_override_state.override_count, 1);
    EXPECT_EQ(poll(60), "");
}

}  // namespace
