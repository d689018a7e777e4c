// The behaviour cases of the game's translations (tests/rom/behaviour/*.txt) on the one image
// (one_image.h), without the game's ROM: the game's manifest translated from that image is linked
// into this program, and every case whose call runs only stated code is run as it is with the
// ROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "behaviour_harness.h"
#include "decode_table.h"
#include "one_image.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The label a case line calls; empty for a comment or a blank line.
std::string case_label(const std::string& line) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string label;
    words >> label;
    return label;
}

// The program runs the code translated from the image the build made: the same image as the one
// made here.
TEST(StatedBehaviour, TheLinkedGameIsTranslatedFromTheOneImage) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(read_file(SYNTHETIC_ROM), std::string(o.rom.file.begin(), o.rom.file.end()));
}

// An apu: expectation compares the last value written to the register: the DMC player starting
// the sample $80 writes $4010 from the byte after its three tables (the first byte of the STY
// $4001 at $9C03), the output level $7F, and $4015 twice, $0F and then $1F.
TEST(StatedBehaviour, ApuExpectationsCompareTheLastWrite) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    const std::string start = "func_9B85_b0 bank=0 ram:$0601=$80 -> ";
    EXPECT_EQ(run_behaviour_cases(start + "apu:$4010=$8C apu:$4011=$7F apu:$4015=$1F\n", "cases.txt", CasesOn::chosen_image),
              std::vector<std::string>{});
    std::vector<std::string> expected = {
        "cases.txt:1: apu:$4010: expected $0C, found $8C",
        "cases.txt:1: apu:$4015: expected $0F, found $1F",
        "cases.txt:1: apu:$4000: expected $30, found no write",
    };
    EXPECT_EQ(run_behaviour_cases(start + "apu:$4010=$0C apu:$4015=$0F apu:$4000=$30\n", "cases.txt", CasesOn::chosen_image), expected);
}

// other_writes=none_but_unmapped leaves $4018-$401F out, where no device answers, and reports
// every other register write as other_writes=none does: $C8B0 increments the byte at $3F1E + X,
// which for X = $FA is $4018 and for X = $E2 the APU's $4000.
TEST(StatedBehaviour, OtherWritesButUnmappedLeavesOut4018To401F) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    std::vector<std::string> found = run_behaviour_cases(
        "func_C8B0 x=$FA -> other_writes=none\n"
        "func_C8B0 x=$FA -> other_writes=none_but_unmapped\n"
        "func_C8B0 x=$E2 -> other_writes=none_but_unmapped\n",
        "cases.txt", CasesOn::chosen_image);
    std::vector<std::string> expected = {
        "cases.txt:1: other_writes: $4018 written ($01 last)",
        "cases.txt:3: other_writes: $4000 written ($01 last)",
    };
    EXPECT_EQ(found, expected);
}

// A case records the bytes of the cartridge that its call reads, by their place in the PRG banks:
// the DMC player starting the sample $80 reads one entry of each of its three tables at $9BF5,
// $9BFC and $9C03 of bank 0, and nothing else of the cartridge; the JMP ($A995) of bank 4 reads
// its pointer in bank 4, and then the drop chooser's lists there.
TEST(StatedBehaviour, CasesRecordTheBytesTheyRead) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    std::vector<CaseReads> reads;
    EXPECT_EQ(run_behaviour_cases("func_9B85_b0 bank=0 ram:$0601=$80 ->\n\nfunc_9520_b4 a=$0D bank=4 -> misses=0\n", "cases.txt",
                                  CasesOn::chosen_image, &reads),
              std::vector<std::string>{});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].where, "cases.txt:1");
    EXPECT_EQ(reads[0].prg, (std::vector<uint32_t>{0x1BF5, 0x1BFC, 0x1C03}));
    EXPECT_EQ(reads[1].where, "cases.txt:3");
    const std::vector<uint32_t>& jump = reads[1].prg;
    EXPECT_TRUE(std::binary_search(jump.begin(), jump.end(), 4 * 0x4000 + 0x2995));
    EXPECT_TRUE(std::binary_search(jump.begin(), jump.end(), 4 * 0x4000 + 0x2996));
    EXPECT_TRUE(std::all_of(jump.begin(), jump.end(), [](uint32_t at) { return at / 0x4000 == 4; }));
}

class StatedBehaviour : public testing::TestWithParam<std::string> {};

// The file's cases whose calls run only stated code; the others become comments, so that the
// line numbers stay.
std::string cases_on_stated_bytes(const OneImage& o, const std::string& file, int* cases, int* run) {
    std::istringstream lines(read_file(std::string(BEHAVIOUR_DIR) + "/" + file));
    std::string text, line;
    while (std::getline(lines, line)) {
        std::string label = case_label(line), why;
        if (!label.empty()) {
            ++*cases;
            if (call_on_stated_bytes(o, label, &why)) ++*run;
            else line = "# " + line;
        }
        text += line + "\n";
    }
    return text;
}

TEST_P(StatedBehaviour, CasesOnStatedBytesHold) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    int cases = 0, run = 0;
    std::string text = cases_on_stated_bytes(o, GetParam(), &cases, &run);
    // As written, in reverse order and each case twice in a row: no outcome may differ.
    for (const std::string& difference : run_behaviour_cases_in_every_order(text, GetParam(), CasesOn::chosen_image))
        ADD_FAILURE() << difference;
    std::printf("%s: %d cases, %d on stated bytes, each run as written, in reverse order and twice in a row\n",
                GetParam().c_str(), cases, run);
}

// The bytes of the one image that no description states, which the checks change to show the
// expectations that rest on them: each layout line's chosen bytes under that line's file:line,
// and the bytes that no line lays and no fact of the manifest keeps (the generator's filler, as
// free a choice as a chosen byte) under FILLER. Offsets into the PRG banks.
const std::string FILLER = "the generator's filler";

const std::map<std::string, std::vector<uint32_t>>& free_bytes(const OneImage& o) {
    static std::map<std::string, std::vector<uint32_t>> groups;
    if (!groups.empty()) return groups;
    groups = chosen_bytes_by_line(o.layout);
    for (uint32_t at = 0; at < o.image.kept.size(); ++at)
        if (!o.image.kept[at]) groups[FILLER].push_back(at);
    return groups;
}

// A byte of the PRG banks by its offset, as the layout names it: "$C123" in the fixed bank,
// "$8123/b4" in bank 4.
std::string prg_place_text(uint32_t offset) {
    char text[16];
    int bank = int(offset / LAYOUT_BANK_SIZE);
    unsigned addr = offset % LAYOUT_BANK_SIZE;
    if (bank == LAYOUT_BANKS - 1) std::snprintf(text, sizeof text, "$%04X", 0xC000 + addr);
    else std::snprintf(text, sizeof text, "$%04X/b%d", 0x8000 + addr, bank);
    return text;
}

LayoutPlace prg_place(uint32_t offset) {
    return LayoutPlace{int(offset / LAYOUT_BANK_SIZE), int(offset % LAYOUT_BANK_SIZE)};
}

// The text of a file's cases with only the cases at the given lines left; the others become
// comments, so that the line numbers stay.
std::string only_cases(const std::string& text, const std::set<int>& lines) {
    std::istringstream in(text);
    std::string out, line;
    for (int number = 1; std::getline(in, line); ++number) out += (lines.count(number) ? "" : "# ") + line + "\n";
    return out;
}

int case_line(const std::string& where) {
    return std::stoi(where.substr(where.rfind(':') + 1));
}

const std::pair<ChosenChange, const char*> CHANGES[] = {{ChosenChange::plus_13, "+$13"}, {ChosenChange::xor_ff, "XOR $FF"}};

// The cases hold on every ROM that the descriptions fit, not only on the bytes chosen for the
// image: with the chosen bytes changed, in two ways, every expectation not written image: holds
// as before, and, there too, the cases leave the same whether they run as written, in reverse
// order or each twice in a row. Each case runs again with every chosen byte that it reads changed at once, and with
// the chosen bytes of each layout line that it reads changed on their own (changing all at once
// can hide a case that rests on two lines' bytes together), and with the filler that it reads
// changed on its own. A case that reads no byte of what is changed runs as on the image, so only
// the cases that read a byte of it run again. (Bytes a case does not read on the image are left
// as they are: only a changed pointer or count leads a case to them, and then into states no ROM
// holds, a chosen pointer into cartridge RAM turned into a ROM address by XOR $FF, through which
// a copy runs on over the mapper, switching banks, and over the stack; where such a run ends
// depends on every byte it passes.)
TEST_P(StatedBehaviour, CasesHoldWithTheChosenBytesChanged) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    int cases = 0, run = 0;
    std::string text = cases_on_stated_bytes(o, GetParam(), &cases, &run);
    const auto& groups = free_bytes(o);
    ASSERT_NE(change_chosen_bytes(o.image.prg, o.layout, ChosenChange::xor_ff), o.image.prg) << "the layout marks no byte as chosen";
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    std::vector<CaseReads> reads;
    run_behaviour_cases(text, GetParam(), CasesOn::chosen_image, &reads);

    // The layout lines whose chosen bytes each case reads, and the cases that read each set.
    std::map<std::vector<std::string>, std::set<int>> by_lines;
    for (const CaseReads& c : reads) {
        std::vector<std::string> lines;
        for (const auto& [line, offsets] : groups)
            if (line != FILLER && std::any_of(c.prg.begin(), c.prg.end(), [&offsets = offsets](uint32_t at) {
                    return std::binary_search(offsets.begin(), offsets.end(), at);
                }))
                lines.push_back(line);
        if (!lines.empty()) by_lines[lines].insert(case_line(c.where));
    }
    int together = 0;
    for (const auto& [lines, readers] : by_lines) {
        std::vector<uint32_t> offsets;
        for (const std::string& line : lines) offsets.insert(offsets.end(), groups.at(line).begin(), groups.at(line).end());
        std::sort(offsets.begin(), offsets.end());
        std::string those = only_cases(text, readers);
        for (const auto& [how, name] : CHANGES) {
            std::vector<uint8_t> changed = change_bytes(o.image.prg, offsets, how);
            ASSERT_TRUE(load_behaviour_cartridge(synthetic_ines_file(changed), name, &error)) << error;
            for (const std::string& difference : run_behaviour_cases_in_every_order(those, GetParam(), CasesOn::changed_image))
                ADD_FAILURE() << "with every chosen byte it reads " << name << ": " << difference;
            together += int(readers.size());
        }
    }

    int reruns = 0;
    for (const auto& [line, offsets] : groups) {
        std::set<int> readers;
        for (const CaseReads& c : reads)
            for (uint32_t at : c.prg)
                if (std::binary_search(offsets.begin(), offsets.end(), at)) {
                    readers.insert(case_line(c.where));
                    break;
                }
        if (readers.empty()) continue;
        std::string those = only_cases(text, readers);
        for (const auto& [how, name] : CHANGES) {
            std::vector<uint8_t> changed = change_bytes(o.image.prg, offsets, how);
            ASSERT_TRUE(load_behaviour_cartridge(synthetic_ines_file(changed), name, &error)) << error;
            for (const std::string& difference : run_behaviour_cases_in_every_order(those, GetParam(), CasesOn::changed_image))
                ADD_FAILURE() << "with " << (line == FILLER ? line : "the bytes chosen at " + line) << " " << name << ": "
                              << difference;
            reruns += int(readers.size());
        }
    }
    std::printf("%s: %d cases run again with every chosen byte they read changed, %d with one line's chosen bytes or the filler changed\n",
                GetParam().c_str(), together, reruns);
}

// Every byte of the ROM that a case reads is read as data (the translations fetch no opcode
// through the bus), so its value can decide what the case sees: it must be one that a line of the
// stated layout lays plain (a byte a description states) or one that the changed copies change
// (chosen, or the generator's filler), so that an expectation resting on it shows itself there.
// The test lists every such byte by the line that lays it.
TEST(StatedBehaviour, BytesReadAsDataAreStatedOrChanged) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::string error;
    ASSERT_TRUE(load_behaviour_cartridge(SYNTHETIC_ROM, &error)) << error;
    const auto& groups = free_bytes(o);
    const std::vector<uint32_t>& filler = groups.at(FILLER);
    std::map<std::string, std::map<uint32_t, std::vector<std::string>>> by_line;  // layout line: byte: cases
    // Every case runs on stated bytes (EveryCaseRunsOnStatedBytes), so the files run as they are.
    for (const std::string& file : decode_table_files(BEHAVIOUR_DIR)) {
        std::vector<CaseReads> reads;
        run_behaviour_cases(read_file(std::string(BEHAVIOUR_DIR) + "/" + file), file, CasesOn::chosen_image, &reads);
        for (const CaseReads& c : reads)
            for (uint32_t at : c.prg) {
                auto laid = o.layout.bytes.find(prg_place(at));
                std::string line;
                if (laid != o.layout.bytes.end()) line = laid->second.origin + (laid->second.chosen ? " (chosen)" : "");
                else if (std::binary_search(filler.begin(), filler.end(), at)) line = FILLER;
                else ADD_FAILURE() << c.where << ": reads " << prg_place_text(at) << " as data, which no layout line lays "
                                   << "(a fact of the manifest places it): lay it with the words that state it";
                by_line[line][at].push_back(c.where);
            }
    }
    for (const auto& [line, places] : by_line) {
        std::printf("%s:", line.empty() ? "no line" : line.c_str());
        for (auto at = places.begin(); at != places.end();) {
            // A run of neighbouring bytes read by the same cases is listed once.
            auto last = at;
            while (std::next(last) != places.end() && std::next(last)->first == last->first + 1 &&
                   std::next(last)->second == at->second)
                ++last;
            std::printf(" %s%s%s (%s%s)", prg_place_text(at->first).c_str(), last == at ? "" : "-",
                        last == at ? "" : prg_place_text(last->first).c_str(), at->second.front().c_str(),
                        at->second.size() > 1 ? (" and " + std::to_string(at->second.size() - 1) + " more").c_str() : "");
            at = std::next(last);
        }
        std::printf("\n");
    }
}

// Every case runs without the game's ROM: its call runs only stated code.
TEST_P(StatedBehaviour, EveryCaseRunsOnStatedBytes) {
    const OneImage& o = one_image();
    ASSERT_TRUE(o.error.empty()) << o.error;
    std::istringstream lines(read_file(std::string(BEHAVIOUR_DIR) + "/" + GetParam()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string label = case_label(line), why;
        if (!label.empty() && !call_on_stated_bytes(o, label, &why))
            ADD_FAILURE() << GetParam() << ":" << number << ": " << label << " runs code that is not stated: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Game, StatedBehaviour, testing::ValuesIn(decode_table_files(BEHAVIOUR_DIR)),
                         [](const testing::TestParamInfo<std::string>& info) { return check_file_test_name(info.param); });

}  // namespace
