// The decode tables of tests/rom/decode/ without the game's ROM, each row by one of two routes:
// a row whose decode reads only stated bytes is checked on the one image (one_image.h) as it is
// with the ROM; any other row is checked on an image laid for it (row_image.h) from the one
// image, its stated bytes and the bytes its facts state kept. A row that no image can satisfy
// fails with what could not be met.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#include "one_image.h"
#include "row_image.h"
#include "summary.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A figure written image: rests on bytes chosen for the images: the check on the user's ROM
// leaves it out, so that a wrong one there is no difference, while the same figure unprefixed is.
TEST(StatedRows, ImageFiguresAreLeftToTheImagesWithoutTheRom) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_9580_b4 image:exits=rts\n", "t.txt"),
              std::vector<std::string>{});
    EXPECT_NE(check_decode_table(o.manifest, o.result, "func_9580_b4 exits=rts\n", "t.txt"),
              std::vector<std::string>{});
}

// The decodes of the fixed bank's data tables meet only the opcodes their rendering rules list:
// every decode from an entry of $C000-$E43F, on whatever bytes of the one image it runs through.
TEST(StatedRows, DataDecodesMeetOnlyTheListedOpcodes) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    for (const std::string& place : data_decodes_unlisted_opcodes(o.manifest, o.lookup())) ADD_FAILURE() << place;
}

// The check on the user's ROM looks at instep= points with the decodes of every unit: where a
// stated decode falls in step, and a count or place other than that, or "never", which is a
// difference.
TEST(StatedRows, InStepPointsAreCheckedAgainstTheOtherDecode) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_C001 instep=func_C000@$C00F,6\n", "t.txt"),
              std::vector<std::string>{});
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_C001 instep=func_C000@$C011,7\n", "t.txt"),
              std::vector<std::string>{"t.txt:1: func_C001 in step with func_C000: the table says after 7, at $C011, the decode "
                                       "gives after 6, at $C00F"});
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_C001 instep=never:func_C000\n", "t.txt"),
              std::vector<std::string>{"t.txt:1: func_C001 in step with func_C000: the table says never, the decode gives "
                                       "after 6, at $C00F"});
    // The same point by its count alone, and by a bound on its place.
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_C001 instep=func_C000,6;func_C000@by$C00F\n", "t.txt"),
              std::vector<std::string>{});
    EXPECT_EQ(check_decode_table(o.manifest, o.result, "func_C001 instep=func_C000,5;func_C000@by$C00E,6\n", "t.txt"),
              (std::vector<std::string>{"t.txt:1: func_C001 in step with func_C000: the table says after 5, the decode "
                                        "gives after 6, at $C00F",
                                        "t.txt:1: func_C001 in step with func_C000: the table says after 6, by $C00E, the "
                                        "decode gives after 6, at $C00F"}));
}

// The forms of a point beyond the straight path on the one image's stated bytes: a path that
// takes a part's call or goes on past a BRK, the decode from an address, and bank 7's bytes seen
// through the other window; each with a count, a site or a window that does not hold.
TEST(StatedRows, InStepPointsOnOtherPathsAddressesAndWindows) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"func_EC1C instep=part_EC1B@$EC1F,1,via=$EC1F", {}},
        {"func_EC1C instep=part_EC1B@$EC1F,2,via=$EC1F",
         {"t.txt:1: func_EC1C in step with part_EC1B via $EC1F: the table says after 2, at $EC1F, the decode gives "
          "after 1, at $EC1F"}},
        {"func_EC1C instep=part_EC1B@$EC1F,1",
         {"t.txt:1: func_EC1C in step with part_EC1B: the table says after 1, at $EC1F, the decode gives no "
          "instruction start of that decode on its straight path"}},
        {"func_E420 instep=func_E440@$E442,17,via=$E441", {}},
        {"func_E420 instep=$E442@$E442,17,via=$E441", {}},
        {"func_E420 instep=func_E440@$E442,17,via=$E422",
         {"t.txt:1: instep: func_E440@$E442: LDX $66 at $E422 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_E420 instep=func_E440@$E442,17,via=$E441+$E441",
         {"t.txt:1: instep: func_E440@$E442: $E441 is not met on the path after $E441"}},
        {"func_E420 instep=$E488@$E48C,via=$E420",
         {"t.txt:1: func_E420 in step with $E488 via $E420: the table says at $E48C, the decode gives at $E488, after "
          "1"}},
        {"func_E420 instep=$6000@$E48C",
         {"t.txt:1: instep: $6000 has no decode: $6000 is no address of the fixed bank"}},
        {"func_E9EA instep=func_E9F5@$E9F5,1,via=$E9EA",
         {"t.txt:1: instep: func_E9F5@$E9F5: BCS $E9F5 at $E9EA leaves by the dispatcher, which names no one decode for "
          "the path to follow"}},
        {"func_BFD3_b7 instep=func_FFE0@$FFEC,9", {}},
        {"func_FFE0 instep=func_BFD3_b7@$BFEC,4", {}},
        {"func_BFD3_b7 instep=func_FFE0@$BFEC,9",
         {"t.txt:1: func_BFD3_b7 in step with func_FFE0: the table says after 9, at $BFEC, the decode gives after 9, "
          "at $FFEC"}},
        {"func_BFF4_b7 instep=func_C004@$C004,8", {}},
        // A count without a place, and a bound, on the same paths and windows: the bound is
        // written in the addresses of the other decode.
        {"func_E420 instep=func_E440,17,via=$E441;$E442@by$E442,via=$E441", {}},
        {"func_BFD3_b7 instep=func_FFE0,9;func_FFE0@by$FFEC", {}},
        {"func_BFD3_b7 instep=func_FFE0@by$BFEC",
         {"t.txt:1: func_BFD3_b7 in step with func_FFE0: the table says by $BFEC, the decode gives at $FFEC, after 9"}},
    };
    for (const auto& [line, differences] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(check_decode_table(o.manifest, o.result, line + "\n", "t.txt", &o.rom), differences);
        // A point that holds runs on stated bytes, the decodes its path goes into included, and
        // holds there by the same check the rows' route on the one image makes.
        if (!differences.empty()) continue;
        DecodeRow row = parse_decode_table(line, "t.txt").front();
        std::string why;
        EXPECT_TRUE(row_on_stated_bytes(o, row, &why)) << why;
        EXPECT_EQ(check_decode_row(o.manifest, o.lookup(), o.all, row, o.decode_at), std::vector<std::string>{});
    }
    // A decode from an address whose bytes no description states sends the row to an image laid
    // for it.
    std::string why;
    EXPECT_FALSE(row_on_stated_bytes(o, parse_decode_table("func_E420 instep=$C4BF@$C4C0", "t.txt").front(), &why));
    EXPECT_EQ(why, "instep: $C4BF: $C4BF is not stated");
}

class OnStatedBytes : public testing::TestWithParam<std::string> {};

TEST_P(OnStatedBytes, RowsHold) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::vector<DecodeRow> rows = parse_decode_table(read_file(std::string(DECODE_TABLE_DIR) + "/" + GetParam()), GetParam());
    int stated = 0, laid = 0, rom_keys = 0;
    for (DecodeRow row : rows) {
        std::string why;
        rom_keys += int(row.rom_keys.size());
        // The images without the ROM check the figures that rest on the bytes chosen for them.
        row.keys.insert(row.image_keys.begin(), row.image_keys.end());
        if (row.malformed.empty() && row_on_stated_bytes(o, row, &why)) {
            ++stated;
            for (const std::string& d : check_decode_row(o.manifest, o.lookup(), o.all, row, o.decode_at)) ADD_FAILURE() << d;
            continue;
        }
        // A row that names nothing the manifest has, or is malformed, is wrong on every image.
        if (!row.malformed.empty() || (!row.is_table() && !row_unit(o.manifest, row.label).found)) {
            for (const std::string& d : check_decode_row(o.manifest, o.lookup(), o.all, row, o.decode_at)) ADD_FAILURE() << d;
            continue;
        }
        // An until= run (the path up to a branch every run takes) is checked on the one image,
        // whose bytes it must read only stated; the rest of the row on an image laid for it.
        DecodeRow rest = row;
        if (rest.keys.erase("until")) {
            DecodeRow until = row;
            until.keys = {{"until", row.keys.at("until")}};
            std::string unstated;
            if (!until_on_stated_bytes(o, until, &unstated)) {
                ADD_FAILURE() << row.where << ": until=" << until.keys.at("until") << " runs on bytes not stated: " << unstated;
                continue;
            }
            for (const std::string& d : check_decode_row(o.manifest, o.lookup(), o.all, until, o.decode_at)) ADD_FAILURE() << d;
        }
        std::vector<uint8_t> image;
        if (!lay_row_image(o.manifest, o.laying_base, o.image.kept, rest, image, &why)) {
            ADD_FAILURE() << why;
            continue;
        }
        // Laid means checked: the same check again, on the laid image alone, must pass.
        std::vector<std::string> differences = check_row_on_image(o.manifest, image, rest);
        for (const std::string& d : differences) ADD_FAILURE() << "laid, yet: " << d;
        laid += differences.empty();
    }
    std::printf("%s: %zu rows, %d on stated bytes, %d on laid images; %d figures wait for the ROM\n", GetParam().c_str(),
                rows.size(), stated, laid, rom_keys);
}

// Every translation of the game's directory that a table is named after has a row in it.
// The manifest directory that a record's file lies in, as the manifest's reader names it.
std::string record_directory(const Origin& origin) {
    std::string directory = fs::path(origin.file).parent_path().lexically_relative(GAME_MANIFEST_DIR).generic_string();
    return directory == "." ? std::string() : directory;
}

// Every translation of a directory has a row in its table, and so has every split part that the
// directory's files declare: a part is a function of its own, entered directly.
TEST_P(OnStatedBytes, EveryTranslationHasARow) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string directory = GetParam().substr(0, GetParam().find('.'));
    std::set<std::string> labels;
    for (const DecodeRow& row : parse_decode_table(read_file(std::string(DECODE_TABLE_DIR) + "/" + GetParam()), GetParam()))
        labels.insert(row.label);
    auto of_directory = [&](const std::string& subsystem) {
        return subsystem == directory || subsystem == "unreached/" + directory;
    };
    std::vector<std::string> without;
    for (const TranslationRecord& t : o.manifest.translations)
        if (of_directory(t.subsystem) && !labels.count(t.label)) without.push_back(t.label);
    for (const auto& [label, part] : o.manifest.parts)
        if (of_directory(record_directory(part.origin)) && !labels.count(label)) without.push_back(label);
    EXPECT_TRUE(without.empty()) << without.size() << " translations and parts of " << directory << " have no row, among them "
                                 << without.front() << (without.size() > 1 ? ", " + without[1] : "");
}

INSTANTIATE_TEST_SUITE_P(Game, OnStatedBytes, testing::ValuesIn(decode_table_files(DECODE_TABLE_DIR)),
                         [](const testing::TestParamInfo<std::string>& info) { return check_file_test_name(info.param); });

}  // namespace
