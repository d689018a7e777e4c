// The fixed bank's stretches whose bytes the game's code states outright: the table-jump
// routine at $E5E2-$E5F6, the far-jump stubs at $FE40-$FE97 with the half-rate timer step and
// the sound-request routine behind them ($FE98-$FEB0), and the top of the bank from $FF34 (the
// reset code, the two MMC1 serial writers, the $FF fill, the record bytes and the CPU vectors).
// An image is built from those bytes alone (every other byte a BRK), the translations whose
// entries lie in them are taken from the game's manifest with their families and records, and
// their decodes are compared with the table tests/rom/stated/fixed_bank.txt (the decode-table
// format of tests/rom/decode/README.md). No ROM is needed: this runs everywhere.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "rom.h"
#include "translate.h"

namespace {

struct Stretch {
    uint16_t first;
    std::vector<uint8_t> bytes;
};

// The stated bytes, by stretch.
const std::vector<Stretch>& stated_stretches() {
    static const std::vector<Stretch> stretches = {
        // table_jump: ASL A; TAY; PLA; STA $00; PLA; STA $01; INY; LDA ($00),Y; STA $02; INY;
        // LDA ($00),Y; STA $03; JMP ($0002).
        {0xE5E2, {0x0A, 0xA8, 0x68, 0x85, 0x00, 0x68, 0x85, 0x01, 0xC8, 0xB1, 0x00, 0x85, 0x02, 0xC8, 0xB1, 0x00,
                  0x85, 0x03, 0x6C, 0x02, 0x00}},
        // The eleven far-jump stubs: LDA #$01; JSR $FFAC; JMP target (bank 1's object handlers).
        {0xFE40, {0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0x18, 0xA0, 0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xE2, 0xA2,
                  0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xEE, 0xA3, 0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0x1A, 0xA3,
                  0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0x4A, 0xA3, 0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xFC, 0x89,
                  0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0x40, 0x8A, 0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xB4, 0x8A,
                  0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xD9, 0x8A, 0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0xA6, 0x8B,
                  0xA9, 0x01, 0x20, 0xAC, 0xFF, 0x4C, 0x5A, 0x8C}},
        // The half-rate timer step: LDA $04F0,X; BEQ $FEA5; LDA $15; LSR A; BCS $FEA5;
        // DEC $04F0,X; RTS. The sound request: LDA #$20; STA $0602; LDA #$10; STA $0405,X; RTS.
        {0xFE98, {0xBD, 0xF0, 0x04, 0xF0, 0x08, 0xA5, 0x15, 0x4A, 0xB0, 0x03, 0xDE, 0xF0, 0x04, 0x60,
                  0xA9, 0x20, 0x8D, 0x02, 0x06, 0xA9, 0x10, 0x9D, 0x05, 0x04, 0x60}},
        // The backward step of the record effect: LDA $15; AND #$04; BEQ $FF28; DEC $051A;
        // LDY $051A; JMP $FF0A; then 13 bytes of $FF fill.
        {0xFF34, {0xA5, 0x15, 0x29, 0x04, 0xF0, 0xEE, 0xCE, 0x1A, 0x05, 0xAC, 0x1A, 0x05, 0x4C, 0x0A, 0xFF,
                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // The reset code: SEI; CLD; LDA #$00; STA $2000; LDX #$FF; TXS; two waits for the vertical
        // blank (LDA $2002; AND #$80; BEQ back); ORA #$FF; STA $8000, $A000, $C000, $E000;
        // LDA #$0F; JSR $FF98; LDA #$00; STA $A000 and four times LSR A, STA $A000; LDA #$07;
        // JSR $FFAC; JMP $E440.
        {0xFF50, {0x78, 0xD8, 0xA9, 0x00, 0x8D, 0x00, 0x20, 0xA2, 0xFF, 0x9A, 0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0,
                  0xF9, 0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0, 0xF9, 0x09, 0xFF, 0x8D, 0x00, 0x80, 0x8D, 0x00, 0xA0,
                  0x8D, 0x00, 0xC0, 0x8D, 0x00, 0xE0, 0xA9, 0x0F, 0x20, 0x98, 0xFF, 0xA9, 0x00, 0x8D, 0x00, 0xA0,
                  0x4A, 0x8D, 0x00, 0xA0, 0x4A, 0x8D, 0x00, 0xA0, 0x4A, 0x8D, 0x00, 0xA0, 0x4A, 0x8D, 0x00, 0xA0,
                  0xA9, 0x07, 0x20, 0xAC, 0xFF, 0x4C, 0x40, 0xE4}},
        // The control-register and PRG-register serial writes: STA $8000 (or $E000) five times,
        // LSR A between them, RTS.
        {0xFF98, {0x8D, 0x00, 0x80, 0x4A, 0x8D, 0x00, 0x80, 0x4A, 0x8D, 0x00, 0x80, 0x4A, 0x8D, 0x00, 0x80, 0x4A,
                  0x8D, 0x00, 0x80, 0x60, 0x8D, 0x00, 0xE0, 0x4A, 0x8D, 0x00, 0xE0, 0x4A, 0x8D, 0x00, 0xE0, 0x4A,
                  0x8D, 0x00, 0xE0, 0x4A, 0x8D, 0x00, 0xE0, 0x60}},
        // 43 bytes of $FF fill.
        {0xFFC0, std::vector<uint8_t>(43, 0xFF)},
        // The record bytes in front of the vectors. Only their kinds are stated; these are bytes
        // of those kinds: a one-byte no-op ($1A); ORA zero page with the JMP opcode $4C as its
        // operand; a zero-page no-op ($04) whose operand $41 is EOR (zp,X), which makes $FFEE-$FFEF
        // a JMP target of $4104; at $FFF0 a two-byte 6-cycle opcode ($D7) whose operand is INY;
        // the BRK bytes $FFF2 and $FFF3; two more; two (zp,X) logical operations at $FFF6-$FFF9.
        {0xFFEB, {0x1A, 0x05, 0x4C, 0x04, 0x41, 0xD7, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x21, 0x12}},
        // The CPU vectors: NMI $E484, RESET $FF50, IRQ $FFF0.
        {0xFFFA, {0x84, 0xE4, 0x50, 0xFF, 0xF0, 0xFF}},
    };
    return stretches;
}

bool stated(uint16_t addr) {
    for (const Stretch& s : stated_stretches())
        if (addr >= s.first && addr < s.first + s.bytes.size()) return true;
    return false;
}

std::vector<uint8_t> stated_image() {
    std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> prg(8 * 0x4000, 0x00);
    for (const Stretch& s : stated_stretches())
        for (size_t i = 0; i < s.bytes.size(); ++i) prg[7 * 0x4000 + ((s.first + i) & 0x3FFF)] = s.bytes[i];
    file.insert(file.end(), prg.begin(), prg.end());
    return file;
}

// The game's manifest cut down to the translations whose entries lie in the stated bytes (the
// entry stubs of table_jump with them), the translations they call by name, and the records
// that name places in the stated bytes.
Manifest stated_manifest(const Manifest& game, std::set<std::string>& units) {
    Manifest m;
    m.prg_banks = game.prg_banks;
    m.mapper = game.mapper;
    m.families = game.families;
    const std::set<std::string> called = {"func_E440", "func_FF98", "func_FFAC"};
    const std::set<std::string> stubs = {"func_E5E2", "func_E5E3"};
    for (const TranslationRecord& t : game.translations) {
        bool own = t.body.empty() && t.entry.bank == FIXED && stated(t.entry.addr);
        if (!own && !called.count(t.label) && !stubs.count(t.label)) continue;
        m.translation_index[t.label] = m.translations.size();
        m.translations.push_back(t);
        units.insert(t.body.empty() ? t.label : t.body);
    }
    // A body keeps only the cases of these stubs (check_manifest gathers them); an index
    // without a case runs the lowest of them.
    for (const auto& [name, body] : game.bodies) {
        if (!units.count(name)) continue;
        BodyRecord b = body;
        b.cases.clear();
        b.case_origins.clear();
        b.case_banks.clear();
        b.out_of_range = -1;
        for (const TranslationRecord& t : m.translations)
            if (t.body == name && (b.out_of_range < 0 || t.index < b.out_of_range)) b.out_of_range = t.index;
        m.bodies[name] = b;
    }
    auto keep = [&](const Loc& site, const std::string& in) {
        return site.bank == FIXED && stated(site.addr) && (in.empty() || units.count(in));
    };
    for (const CallOverride& c : game.calls)
        if (keep(c.site, c.in)) m.calls.push_back(c);
    for (const BranchOverride& b : game.branches)
        if (keep(b.site, b.in)) m.branches.push_back(b);
    for (const TraceOverride& t : game.traces)
        if (keep(t.site, t.in)) m.traces.push_back(t);
    for (const EndRecord& e : game.ends)
        if (keep(e.site, e.in)) m.ends.push_back(e);
    for (const PinRecord& p : game.pins)
        if (keep(p.site, p.in)) m.pins.push_back(p);
    for (const TxsHookRecord& h : game.txs_hooks)
        if (keep(h.site, "")) m.txs_hooks.push_back(h);
    for (const InlineRule& rule : game.inlines)
        if (units.count(rule.label)) m.inlines.push_back(rule);
    for (const auto& [site, table] : game.table_jumps)
        if (keep(site, "")) m.table_jumps[site] = table;
    return m;
}

// The stretches cover table_jump ($E5E2-$E5F6), the stubs with the routines behind them
// ($FE40-$FEB0) and the whole top of the bank ($FF34-$FFFF), each byte once.
TEST(StatedBytes, TheStretchesCoverTheirRangesOnce) {
    std::set<uint32_t> seen, expected;
    for (const Stretch& s : stated_stretches())
        for (size_t i = 0; i < s.bytes.size(); ++i) EXPECT_TRUE(seen.insert(s.first + uint32_t(i)).second) << s.first + i;
    for (uint32_t a = 0xE5E2; a <= 0xE5F6; ++a) expected.insert(a);
    for (uint32_t a = 0xFE40; a <= 0xFEB0; ++a) expected.insert(a);
    for (uint32_t a = 0xFF34; a <= 0xFFFF; ++a) expected.insert(a);
    EXPECT_EQ(seen, expected);
}

TEST(StatedBytes, DecodesOfTheFixedBanksStatedStretches) {
    Manifest game;
    std::string error;
    ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, game, &error)) << error;
    std::set<std::string> units;
    Manifest m = stated_manifest(game, units);
    ASSERT_TRUE(check_manifest(m, &error)) << error;
    Rom rom;
    ASSERT_TRUE(parse_rom(stated_image(), rom, &error)) << error;
    TranslationResult result;
    ASSERT_TRUE(translate(m, rom, 1, result, &error)) << error;

    std::ifstream in(std::string(STATED_TABLE_DIR) + "/fixed_bank.txt");
    ASSERT_TRUE(in) << "no table " << STATED_TABLE_DIR << "/fixed_bank.txt";
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& d : check_decode_table(m, result, text.str(), "fixed_bank.txt")) ADD_FAILURE() << d;
}

}  // namespace
