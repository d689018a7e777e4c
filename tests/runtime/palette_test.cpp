// Palette choice through CORVATINE_PALETTE and the conversion of finished frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "palette.h"
#include "stand_ins.h"

namespace {

// The fixture clears CORVATINE_PALETTE before and after each test. Teardown also selects table 0,
// so selected_palette does not carry a choice into the next test.
class Palette : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_for_test();
        unsetenv("CORVATINE_PALETTE");
    }
    void TearDown() override {
        unsetenv("CORVATINE_PALETTE");
        color_lut_select(0);
    }

    // A null value means the variable is unset. Returns what color_lut_init wrote to stderr, which
    // is empty unless the name was rejected.
    static std::string init_with(const char* value) {
        if (value) {
            setenv("CORVATINE_PALETTE", value, 1);
        } else {
            unsetenv("CORVATINE_PALETTE");
        }
        testing::internal::CaptureStderr();
        color_lut_init();
        return testing::internal::GetCapturedStderr();
    }

    // Pre-fills the output with 0xDEADBEEF so any pixel the conversion skipped would show up. The
    // frame is passed as one row whose width is the pixel count.
    static std::vector<uint32_t> convert(const std::vector<uint32_t>& pixels) {
        std::vector<uint32_t> out(pixels.size(), 0xDEADBEEF);
        color_lut_convert(pixels.data(), out.data(), int32_t(pixels.size()), 1);
        return out;
    }
};

TEST_F(Palette, ChoiceFromTheEnvironment) {
    struct Case {
        const char* value;
        uint8_t raw;
        uint32_t colour_0x00;  // what the first entry becomes
        const char* message;
    } cases[] = {
        {nullptr, 1, 0xFF545454, ""},
        {"", 1, 0xFF545454, ""},
        {"raw", 1, 0xFF545454, ""},
        {"2c02", 0, 0xFF666666, ""},
        {"kvr", 0, 0xFF616161, ""},
        {"2C02", 1, 0xFF545454,
         "[color_lut] unknown CORVATINE_PALETTE='2C02' (raw|2c02|kvr); using raw\n"},
        {"KVR ", 1, 0xFF545454,
         "[color_lut] unknown CORVATINE_PALETTE='KVR ' (raw|2c02|kvr); using raw\n"},
    };
    // Unset and empty both select raw without a warning. Names match exactly: "2C02" and "KVR "
    // (with a trailing space) are rejected with a warning and fall back to raw.
    // selected_palette[0] shows which table is loaded: 0xFF545454 for raw, 0xFF666666 for 2c02,
    // 0xFF616161 for kvr.
    for (const Case& c : cases) {
        EXPECT_EQ(init_with(c.value), c.message) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(color_lut_is_raw(), c.raw);
        EXPECT_EQ(selected_palette[0], c.colour_0x00);
    }
}

TEST_F(Palette, TablesHoldTheirColours) {
    struct Case {
        int32_t table;
        int index;
        uint32_t value;
    } cases[] = {
        {0, 0x01, 0xFF001E74}, {0, 0x1C, 0xFF006678}, {0, 0x2D, 0xFF3C3C3C}, {0, 0x3C, 0xFFA0D6E4},
        {0, 0x3D, 0xFFA0A2A0}, {1, 0x02, 0xFF1412A7}, {1, 0x17, 0xFF994E00}, {1, 0x2B, 0xFF45E082},
        {1, 0x38, 0xFFE4E594}, {1, 0x3D, 0xFFB8B8B8}, {2, 0x06, 0xFF571401}, {2, 0x19, 0xFF167A00},
        {2, 0x24, 0xFFDD6DF2}, {2, 0x35, 0xFFFAC3E7}, {2, 0x3F, 0xFF000000},
    };
    // Table indices follow ParseNames: 0 is raw, 1 is 2c02 and 2 is kvr. The loop that follows
    // checks that every raw entry has an alpha byte of 0xFF.
    for (const Case& c : cases) {
        color_lut_select(c.table);
        EXPECT_EQ(selected_palette[c.index], c.value) << c.table << " " << std::hex << c.index;
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(raw_palette[i] >> 24, 0xFFu) << i;
}

// Raw colours that occur at several indices must map to one colour, else the conversion would
// depend on which index the search meets first.
TEST_F(Palette, RepeatedRawColoursMapToOneColourInEveryTable) {
    for (int32_t table = 0; table < 3; ++table) {
        color_lut_select(table);
        for (int i = 0; i < 64; ++i) {
            for (int j = i + 1; j < 64; ++j) {
                // Only pairs whose low 24 bits match count, so alpha plays no part. For example,
                // raw $20 and $30 are both 0xECEEEC and must map to the same colour.
                if ((raw_palette[i] & 0xFFFFFF) != (raw_palette[j] & 0xFFFFFF)) continue;
                EXPECT_EQ(selected_palette[i], selected_palette[j])
                    << table << " " << i << " " << j;
            }
        }
    }
}

TEST_F(Palette, ConversionToAnotherTable) {
    color_lut_select(2);
    std::vector<uint32_t> in = {
        0xFFECEEEC,  // raw $20 and $30
        0x12ECEEEC,  // the alpha byte is kept
        0xFFECEEEC,  // a run: the remembered index
        0xFF545454,  // raw $00
        0xFFFF0000,  // no raw colour: unchanged
        0x00ECEEEC,
        0xFF000000,  // raw $0D and others
        0xFFA0A2A0,
    };
    std::vector<uint32_t> expected = {0xFFFCFCFC, 0x12FCFCFC, 0xFFFCFCFC, 0xFF616161,
                                      0xFFFF0000, 0x00FCFCFC, 0xFF000000, 0xFFACACAC};
    // Matching uses the RGB bits and keeps the pixel's own alpha, so 0x12ECEEEC becomes 0x12FCFCFC
    // under kvr. A colour missing from the raw table, 0xFFFF0000, passes through unchanged. The
    // repeated third pixel exercises the path that reuses the previous match.
    EXPECT_EQ(convert(in), expected);

    // Every raw entry becomes its counterpart.
    std::vector<uint32_t> all(raw_palette, raw_palette + 64);
    std::vector<uint32_t> converted = convert(all);
    // Each raw entry must become the selected entry at the same index. This holds only because
    // repeated raw colours map alike, as the previous test requires.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(converted[i], selected_palette[i]) << i;
}

TEST_F(Palette, RawChoiceCopiesUnchanged) {
    color_lut_select(0);
    std::vector<uint32_t> in = {0xFFECEEEC, 0x01020304, 0xFF545454};
    // With table 0 selected, conversion copies pixels unchanged, even ones that are not in the raw
    // table.
    EXPECT_EQ(convert(in), in);
    // A frame of two rows.
    std::vector<uint32_t> frame(6, 0xFF989698), out(6, 0);
    // A 3-by-2 call must copy all six pixels, so the pixel count is width times height.
    color_lut_convert(frame.data(), out.data(), 3, 2);
    EXPECT_EQ(out, frame);
}

TEST_F(Palette, ParseNames) {
    struct Case {
        const char* name;
        int32_t fallback;
        int32_t result, out;
    } cases[] = {
        {"raw", 9, 1, 0},   {"2c02", 9, 1, 1}, {"kvr", 9, 1, 2},
        {"ntsc", 9, 9, -1}, {"", -3, -3, -1},  {nullptr, 9, 0, -1},
    };
    for (const Case& c : cases) {
        int32_t out = -1;
        EXPECT_EQ(color_lut_parse(c.name, &out, c.fallback), c.result)
            << (c.name ? c.name : "(null)");
        EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(color_lut_parse("raw", nullptr, 9), 0);
}

}  // namespace
