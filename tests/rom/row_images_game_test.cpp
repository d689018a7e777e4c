// Every row of the game's decode tables (tests/rom/decode/*.txt) laid on the synthetic image of
// the game's manifest, the bytes of its facts kept: a row that is laid must pass the same check
// as with the user's ROM, on the image laid for it. Rows that cannot be laid are printed with the
// reason and listed in the build tree (UNSATISFIED_ROWS); they do not fail the test while the
// rows, the manifest and the translator are mended.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "row_image.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RowImages, EveryRowOfTheGameIsLaidOnTheSyntheticImageOrSaysWhyNot) {
    Manifest manifest;
    std::string error;
    ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, manifest, &error)) << error;
    std::string image = read_file(SYNTHETIC_IMAGE), facts = read_file(SYNTHETIC_FACTS);
    ASSERT_EQ(image.size(), 16 + ROW_IMAGE_PRG_BYTES) << SYNTHETIC_IMAGE;
    ASSERT_EQ(facts.size(), ROW_IMAGE_PRG_BYTES) << SYNTHETIC_FACTS;
    std::vector<uint8_t> prg(image.begin() + 16, image.end());
    std::vector<bool> fixed(facts.size());
    for (size_t i = 0; i < facts.size(); ++i) fixed[i] = facts[i] != 0;

    std::string unsatisfied;
    int rows = 0, passed = 0;
    for (const std::string& file : decode_table_files(DECODE_TABLE_DIR)) {
        int file_rows = 0, file_passed = 0;
        std::string file_unsatisfied;
        for (const DecodeRow& row : parse_decode_table(read_file(std::string(DECODE_TABLE_DIR) + "/" + file), file)) {
            ++file_rows;
            std::vector<uint8_t> laid;
            std::string why;
            if (!lay_row_image(manifest, prg, fixed, row, laid, &why)) {
                file_unsatisfied += why + "\n";
                continue;
            }
            // Laid means checked: the same check again, on the image alone, must pass.
            std::vector<std::string> differences = check_row_on_image(manifest, laid, row);
            for (const std::string& d : differences) ADD_FAILURE() << "laid, yet: " << d;
            if (differences.empty()) ++file_passed;
        }
        std::printf("%-34s %4d rows, %4d laid and passed, %4d not laid\n", file.c_str(), file_rows, file_passed,
                    file_rows - file_passed);
        rows += file_rows;
        passed += file_passed;
        unsatisfied += file_unsatisfied;
    }
    std::printf("%-34s %4d rows, %4d laid and passed, %4d not laid\n", "all tables", rows, passed, rows - passed);
    std::printf("Rows that could not be laid:\n%s", unsatisfied.c_str());
    std::ofstream(UNSATISFIED_ROWS, std::ios::trunc) << unsatisfied;
    EXPECT_GT(rows, 0);
}

}  // namespace
