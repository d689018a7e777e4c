// The translations of the switchable banks' $FF fill, their reset-stub copies and their vector
// bytes, checked without the game's ROM: those bytes are known (the fill, the reset stub at
// $BF50-$BFBF that every bank carries, the vector words, the first data bytes of the fixed
// bank, the start of bank 0's song table, bank 1's routine at $A000), so an image made of them
// decodes as the game's ROM does there. The decode tables' rows of these translations are
// checked against that image, with the totals the game's code is known by.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "rom.h"
#include "translate.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t STUB = 0xBF50;

// The reset stub at $BF50-$BFBF: SEI, CLD, PPUCTRL := 0, LDX #$FF, TXS, two vertical-blank waits,
// the four mapper resets, the control register by JSR $BF98, CHR bank 0 by five writes, PRG bank
// 7 by JSR $BFAC, JMP $E440; then the two serial-write routines at $BF98 and $BFAC.
Bytes reset_stub() {
    Bytes b = {0x78, 0xD8, 0xA9, 0x00, 0x8D, 0x00, 0x20, 0xA2, 0xFF, 0x9A,  // $BF50-$BF59
               0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0, 0xF9,                    // $BF5A: wait
               0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0, 0xF9,                    // $BF61: wait
               0xA9, 0xFF, 0x8D, 0x00, 0x80, 0x8D, 0x00, 0xA0, 0x8D, 0x00, 0xC0, 0x8D, 0x00, 0xE0,
               0xA9, 0x0F, 0x20, 0x98, 0xBF,                                // $BF76: JSR $BF98
               0xA9, 0x00, 0x8D, 0x00, 0xA0};                               // $BF7B
    for (int i = 0; i < 4; ++i) b.insert(b.end(), {0x4A, 0x8D, 0x00, 0xA0});  // $BF80: LSR A; STA $A000
    b.insert(b.end(), {0xA9, 0x07, 0x20, 0xAC, 0xBF, 0x4C, 0x40, 0xE4});     // $BF90: JSR $BFAC; JMP $E440
    for (uint8_t high : {0x80, 0xE0}) {                                       // $BF98, $BFAC
        b.insert(b.end(), {0x8D, 0x00, high});
        for (int i = 0; i < 4; ++i) b.insert(b.end(), {0x4A, 0x8D, 0x00, high});
        b.push_back(0x60);
    }
    return b;
}

// The fixed bank's first bytes, $C000-$C030, as the vector-area decodes run on into them: BEQ
// $BFF2, BCS $BFF4, two NOP $3C3C,X, BEQ $BFFC, NOP $33C0,X, a 6-cycle SLO abs, CPY #$0F, NOP
// $0FC0,X, an 8-cycle SLO (zp,X), NOP $3F30,X, another, CPY $83CF, RLA abs,X, SLO abs, DCP abs,
// NOP $CF00,X, a 7-cycle ISC abs,X and the BRK at $C030.
const Bytes fixed_start = {0xF0, 0xF0, 0xB0, 0xF0, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0xF0, 0xF0, 0xFC,
                           0xC0, 0x33, 0x0F, 0x00, 0x00, 0xC0, 0x0F, 0x1C, 0xC0, 0x0F, 0x03, 0x00, 0x3C,
                           0x30, 0x3F, 0x03, 0x00, 0xCC, 0xCF, 0x83, 0x3F, 0x00, 0x00, 0x0F, 0x00, 0x00,
                           0xCF, 0x00, 0x00, 0xDC, 0x00, 0xCF, 0xFF, 0x00, 0x00, 0x00};

// The first bytes of bank 0's song table, $8D60-$8D81, as the fill runs decode them: ADC
// $6EB5,X / LDA $6E,X / ROR $7D67 by alignment, RRA $7D, LDA $6464, ADC $7D,X, STA $95, ADC
// $958D,X, STA $BDA5,X, CMP $CD, CMP $DD,X, CMP $E5,X, SBC $2C24, NOP $3C,X, NOP $34, JMP $5C54.
const Bytes song_table = {0x7D, 0xB5, 0x6E, 0x67, 0x7D, 0xAD, 0x64, 0x64, 0x75, 0x7D, 0x85, 0x95,
                          0x7D, 0x8D, 0x95, 0x9D, 0xA5, 0xBD, 0xC5, 0xCD, 0xD5, 0xDD, 0xD5, 0xE5,
                          0xED, 0x24, 0x2C, 0x34, 0x3C, 0x04, 0x34, 0x4C, 0x54, 0x5C};

// Bank 1's routine at $A000: STA $84; LDA $84; STA $84,X; LDA #$00; STA $70,X; LDA #$2E;
// STA $034F,X; RTS.
const Bytes bank1_a000 = {0x85, 0x84, 0xA5, 0x84, 0x95, 0x84, 0xA9, 0x00, 0x95, 0x70,
                          0xA9, 0x2E, 0x9D, 0x4F, 0x03, 0x60};

struct Range {
    int bank;
    uint16_t first, last;
};

// The fill of each switchable bank, as the descriptions of its translations give it.
const std::vector<Range> fill = {
    {0, 0x8015, 0x8D5F}, {0, 0xA018, 0xBF4F}, {1, 0x9FA9, 0x9FFF}, {1, 0xA440, 0xA4FF}, {1, 0xB78F, 0xBF4F},
    {2, 0xB000, 0xBF4F}, {3, 0xACB5, 0xBF4F}, {4, 0xB4E8, 0xBF4F}, {5, 0xB9AA, 0xBF4F}, {6, 0xB000, 0xBF4F},
};

// Where the translations lie whose decodes read only the bytes above.
const std::vector<Range> stated = {
    {0, 0x8015, 0x8D81}, {0, 0xA018, 0xBFBF}, {1, 0x9FA9, 0xA00F}, {1, 0xA477, 0xA501}, {1, 0xB78F, 0xBFBF},
    {2, 0xB000, 0xBFBF}, {3, 0xACB5, 0xBFBF}, {4, 0xB4E8, 0xBFBF}, {5, 0xB9AA, 0xBFBF}, {6, 0xB000, 0xBFBF},
    {0, 0xBFE0, 0xBFFF}, {1, 0xBFE0, 0xBFFF}, {2, 0xBFE0, 0xBFFF}, {3, 0xBFE0, 0xBFFF}, {4, 0xBFE0, 0xBFFF},
    {5, 0xBFE0, 0xBFFF}, {6, 0xBFE0, 0xBFFF},
};

const std::vector<std::string> tables = {"bank0_data",    "bank0_filler_a018",        "bank0_filler_reset",
                                         "bank1_data",    "bank12_filler_bank2_data", "bank3_filler",
                                         "bank6_filler",  "bank36_data",              "bank45_data_bank7"};

bool in_stated(const Loc& loc) {
    return std::any_of(stated.begin(), stated.end(),
                       [&](const Range& r) { return r.bank == loc.bank && loc.addr >= r.first && loc.addr <= r.last; });
}

class StatedBytes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        Manifest game;
        ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, game, &error)) << error;
        make_image();
        make_manifest(game);
        ASSERT_TRUE(translate(manifest, rom, 1, result, &error)) << error;
    }

    static void put(int bank, uint16_t addr, const Bytes& bytes) {
        size_t physical = bank == FIXED ? 7 : size_t(bank);
        for (size_t i = 0; i < bytes.size(); ++i) prg[physical * 0x4000 + ((addr + i) & 0x3FFF)] = bytes[i];
    }

    static void make_image() {
        prg.assign(8 * 0x4000, 0x00);
        for (const Range& r : fill) put(r.bank, r.first, Bytes(size_t(r.last - r.first + 1), 0xFF));
        for (int bank = 0; bank <= 6; ++bank) {
            put(bank, STUB, reset_stub());
            put(bank, 0xBFE0, Bytes(26, 0xFF));  // fill up to the vectors
            put(bank, 0xBFFA, {0x84, 0xE4, 0x50, 0xBF, 0xF0, 0xBF});
        }
        put(0, 0x8D60, song_table);
        put(1, 0xA000, bank1_a000);
        put(1, 0xA500, {0xA9, 0x00});  // the library's first instruction, LDA #$00
        put(FIXED, 0xC000, fixed_start);
        put(FIXED, 0xE440, {0x60});  // the reset continuation, as far as these decodes call it
        std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        file.insert(file.end(), prg.begin(), prg.end());
        std::string error;
        ASSERT_TRUE(parse_rom(file, rom, &error)) << error;
    }

    // The game's manifest reduced to these translations, the routines they call and their facts.
    static void make_manifest(const Manifest& game) {
        manifest = game;
        manifest.translations.clear();
        manifest.translation_index.clear();
        std::set<std::string> callees = {"func_E440",    "func_BF98_b0", "func_BF98_b3", "func_BF98_b6",
                                         "func_BFAC_b0", "func_BFAC_b3", "func_BFAC_b6"};
        std::set<std::string> bodies;
        for (const TranslationRecord& t : game.translations) {
            bool ours = std::any_of(tables.begin(), tables.end(),
                                    [&](const std::string& d) { return t.subsystem == "unreached/" + d; });
            if (!(ours && in_stated(t.entry)) && !callees.count(t.label)) continue;
            if (ours) members.insert(t.label);
            manifest.translation_index[t.label] = manifest.translations.size();
            manifest.translations.push_back(t);
            if (!t.body.empty()) bodies.insert(t.body);
        }
        for (auto it = manifest.bodies.begin(); it != manifest.bodies.end();) {
            if (!bodies.count(it->first)) {
                it = manifest.bodies.erase(it);
                continue;
            }
            BodyRecord& b = it->second;
            for (auto c = b.cases.begin(); c != b.cases.end();)
                c = in_stated(c->second) ? std::next(c) : b.cases.erase(c);
            if (!b.cases.count(b.out_of_range)) b.out_of_range = b.cases.begin()->first;
            ++it;
        }
        auto kept = [&](const std::string& in) { return manifest.translation_index.count(in) > 0; };
        std::erase_if(manifest.calls, [&](const CallOverride& c) { return !kept(c.in); });
        std::erase_if(manifest.traces, [&](const TraceOverride& t) { return !kept(t.in); });
        std::erase_if(manifest.txs_hooks, [](const TxsHookRecord& h) { return h.site.bank == FIXED; });
        manifest.parts.clear();
        manifest.parts_held.clear();
        manifest.table_jumps.clear();
        manifest.unit_table_jumps.clear();
        manifest.inlines.clear();
        manifest.branches.clear();
        manifest.ends.clear();
        manifest.pins.clear();
    }

    // The lines of a decode table about the translations checked here.
    static std::string rows_of(const std::string& table, std::set<std::string>& labels) {
        std::ifstream in(std::string(DECODE_TABLE_DIR) + "/" + table + ".txt");
        std::string line, text;
        while (std::getline(in, line)) {
            std::string label = line.substr(0, line.find(' '));
            if (members.count(label)) {
                labels.insert(label);
                text += line;
            } else {
                text += "#";  // keeps the line numbers of the file
            }
            text += "\n";
        }
        return text;
    }

    static const Unit* unit(const std::string& name) {
        for (const Unit& u : result.units)
            if (u.name == name) return &u;
        return nullptr;
    }

    static std::vector<uint8_t> prg;
    static Rom rom;
    static Manifest manifest;
    static TranslationResult result;
    static std::set<std::string> members;
};

std::vector<uint8_t> StatedBytes::prg;
Rom StatedBytes::rom;
Manifest StatedBytes::manifest;
TranslationResult StatedBytes::result;
std::set<std::string> StatedBytes::members;

TEST_F(StatedBytes, EveryRowHoldsAndEveryTranslationHasOne) {
    std::set<std::string> rows;
    for (const std::string& table : tables)
        for (const std::string& difference : check_decode_table(manifest, result, rows_of(table, rows), table + ".txt"))
            ADD_FAILURE() << difference;
    std::vector<std::string> without;
    std::set_difference(members.begin(), members.end(), rows.begin(), rows.end(), std::back_inserter(without));
    EXPECT_TRUE(without.empty()) << "no row for " << without.front() << " and " << without.size() - 1 << " more";
    EXPECT_GE(rows.size(), 200u);
}

// The fill charges of whole families: bank 3's 25 runs make 25,302, bank 0's fifteen runs from
// $A018 to $A5F3 2,048 each.
TEST_F(StatedBytes, FillChargesOfTheFamilies) {
    auto fill_charges = [](const std::string& label, uint16_t entry) {
        const Unit* u = unit(label);
        int n = 0;
        if (u)
            for (const auto& [addr, in] : u->span)
                if (addr >= entry && addr < STUB && in.opcode == 0xFF) ++n;
        return n;
    };
    int bank3 = 0, runs = 0;
    std::map<uint16_t, int> resumes;
    for (const TranslationRecord& t : manifest.translations) {
        if (t.subsystem == "unreached/bank3_filler") {
            int n = fill_charges(t.label, t.entry.addr);
            bank3 += n;
            ++runs;
            ++resumes[uint16_t(t.entry.addr + 3 * n)];
        }
        if (t.subsystem == "unreached/bank0_filler_a018") {
            EXPECT_EQ(fill_charges(t.label, t.entry.addr), 2048) << t.label;
        }
    }
    EXPECT_EQ(runs, 25);
    EXPECT_EQ(bank3, 25302);
    EXPECT_EQ(resumes, (std::map<uint16_t, int>{{0xBF50, 5}, {0xBF51, 12}, {0xBF52, 8}}));
}

// Every fill run and reset-stub copy that holds the stub's TXS calls the stack hook there: 121
// native functions of banks 0-6 (the fixed bank's reset code and its re-decodes add theirs).
TEST_F(StatedBytes, TheStubsTxsCallsTheHookInEveryDecodeThatHoldsIt) {
    int hooked = 0, plain = 0;
    for (const Unit& u : result.units)
        for (const auto& [addr, in] : u.span)
            if (!in.is_part_call() && in.opcode == 0x9A) (in.txs_hook ? hooked : plain) += 1;
    EXPECT_EQ(hooked, 121);
    EXPECT_EQ(plain, 0);
}

// The RTS at $BFBF entered on its own returns twice, as a stub of the $BFAC routine's body does.
TEST_F(StatedBytes, TheLoneReturnAtBfbfReturnsTwice) {
    for (const char* name : {"func_BFBF_b1", "func_BFBF_b2"}) {
        std::string code;
        for (const GeneratedFile& f : result.files) {
            size_t at = f.text.find(std::string("void ") + name + "() {");
            if (at != std::string::npos) code = f.text.substr(at, f.text.find("\n}\n", at) - at);
        }
        size_t returns = 0;
        for (size_t at = code.find("trace_return();"); at != std::string::npos; at = code.find("trace_return();", at + 1))
            ++returns;
        EXPECT_EQ(returns, 2u) << name << ":\n" << code;
    }
}

}  // namespace
