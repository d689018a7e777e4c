// The fixed bank's stretches whose bytes the game's code states outright: the table-jump
// routine at $E5E2-$E5F6, the turn machine's last step with the routine at $F1DF after it
// ($F1DA-$F1FC), the far-jump stubs at $FE40-$FE97 with the half-rate timer step and
// the sound-request routine behind them ($FE98-$FEB0), and the top of the bank from $FF34 (the
// reset code, the two MMC1 serial writers, the $FF fill, the record bytes and the CPU vectors).
// An image is built from those bytes alone (every other byte a BRK), the translations whose
// entries lie in them are taken from the game's manifest with their families and records, and
// their decodes are compared with the table tests/rom/stated/fixed_bank.txt (the decode-table
// format of tests/rom/decode/README.md). A second image, laid from the descriptions of the code
// that bank 4's object handlers reach at $EE10 and $F391, checks those rows of the game's decode
// tables. No ROM is needed: this runs everywhere.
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
    int bank = FIXED;  // the switchable bank of a stretch at $8000-$BFFF
};

// The stated bytes, by stretch.
const std::vector<Stretch>& stated_stretches() {
    static const std::vector<Stretch> stretches = {
        // table_jump: ASL A; TAY; PLA; STA $00; PLA; STA $01; INY; LDA ($00),Y; STA $02; INY;
        // LDA ($00),Y; STA $03; JMP ($0002).
        {0xE5E2, {0x0A, 0xA8, 0x68, 0x85, 0x00, 0x68, 0x85, 0x01, 0xC8, 0xB1, 0x00, 0x85, 0x02, 0xC8, 0xB1, 0x00,
                  0x85, 0x03, 0x6C, 0x02, 0x00}},
        // The turn machine's last step: LDA #$00; STA $0E; RTS. The routine at $F1DF: LDA $0394,X;
        // BNE $F1FC; STA $0E; JSR $F1A0; STA $0F; BEQ $F1FC; JSR $EDFA; CMP $034A; BCS $F1E6;
        // JSR $6FB8; BEQ $F1E6; STA $98,X; RTS.
        {0xF1DA, {0xA9, 0x00, 0x85, 0x0E, 0x60, 0xBD, 0x94, 0x03, 0xD0, 0x18, 0x85, 0x0E, 0x20, 0xA0, 0xF1, 0x85,
                  0x0F, 0xF0, 0x0F, 0x20, 0xFA, 0xED, 0xCD, 0x4A, 0x03, 0xB0, 0xF1, 0x20, 0xB8, 0x6F, 0xF0, 0xEC,
                  0x95, 0x98, 0x60}},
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

bool inside(const std::vector<Stretch>& stretches, const Loc& loc) {
    for (const Stretch& s : stretches)
        if (loc.bank == s.bank && loc.addr >= s.first && loc.addr < s.first + s.bytes.size()) return true;
    return false;
}

// An image of the stretches alone: every other byte a BRK.
std::vector<uint8_t> image_of(const std::vector<Stretch>& stretches) {
    std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> prg(8 * 0x4000, 0x00);
    for (const Stretch& s : stretches) {
        size_t bank = s.bank == FIXED ? 7 : size_t(s.bank);
        for (size_t i = 0; i < s.bytes.size(); ++i) prg[bank * 0x4000 + ((s.first + i) & 0x3FFF)] = s.bytes[i];
    }
    file.insert(file.end(), prg.begin(), prg.end());
    return file;
}

// The game's manifest cut down to the translations whose entries lie in the stretches (and the
// entry stubs named in `called`), the translations they call by name, and the records that name
// places in the stretches or calls made by those translations.
Manifest cut_manifest(const Manifest& game, const std::vector<Stretch>& stretches, const std::set<std::string>& called,
                      std::set<std::string>& units) {
    Manifest m;
    m.prg_banks = game.prg_banks;
    m.mapper = game.mapper;
    m.families = game.families;
    for (const TranslationRecord& t : game.translations) {
        bool own = t.body.empty() && inside(stretches, t.entry);
        if (!own && !called.count(t.label)) continue;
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
        return inside(stretches, site) && (in.empty() || units.count(in));
    };
    for (const CallOverride& c : game.calls)
        if (c.by_target ? units.count(c.in) > 0 : keep(c.site, c.in)) m.calls.push_back(c);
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
        if (units.count(rule.label) && (rule.in.empty() || units.count(rule.in))) m.inlines.push_back(rule);
    for (const auto& [site, table] : game.table_jumps)
        if (keep(site, "")) m.table_jumps[site] = table;
    return m;
}

// The stretches translated with the cut-down game manifest, and the decode table's lines checked.
void check_stretches(const std::vector<Stretch>& stretches, const std::set<std::string>& called,
                     const std::string& table, const std::string& file) {
    Manifest game;
    std::string error;
    ASSERT_TRUE(load_manifest(GAME_MANIFEST_DIR, game, &error)) << error;
    std::set<std::string> units;
    Manifest m = cut_manifest(game, stretches, called, units);
    ASSERT_TRUE(check_manifest(m, &error)) << error;
    Rom rom;
    ASSERT_TRUE(parse_rom(image_of(stretches), rom, &error)) << error;
    TranslationResult result;
    ASSERT_TRUE(translate(m, rom, 1, result, &error)) << error;
    for (const std::string& d : check_decode_table(m, result, table, file)) ADD_FAILURE() << d;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "no table " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stretches cover table_jump ($E5E2-$E5F6), the routine at $F1DF with the step before it
// ($F1DA-$F1FC), the stubs with the routines behind them ($FE40-$FEB0) and the whole top of the
// bank ($FF34-$FFFF), each byte once.
TEST(StatedBytes, TheStretchesCoverTheirRangesOnce) {
    std::set<uint32_t> seen, expected;
    for (const Stretch& s : stated_stretches())
        for (size_t i = 0; i < s.bytes.size(); ++i) EXPECT_TRUE(seen.insert(s.first + uint32_t(i)).second) << s.first + i;
    for (uint32_t a = 0xE5E2; a <= 0xE5F6; ++a) expected.insert(a);
    for (uint32_t a = 0xF1DA; a <= 0xF1FC; ++a) expected.insert(a);
    for (uint32_t a = 0xFE40; a <= 0xFEB0; ++a) expected.insert(a);
    for (uint32_t a = 0xFF34; a <= 0xFFFF; ++a) expected.insert(a);
    EXPECT_EQ(seen, expected);
}

TEST(StatedBytes, DecodesOfTheFixedBanksStatedStretches) {
    const std::set<std::string> called = {"func_E440", "func_E5E2", "func_E5E3", "func_EDFA",
                                          "func_F1A0", "func_FF98", "func_FFAC"};
    check_stretches(stated_stretches(), called, read_file(std::string(STATED_TABLE_DIR) + "/fixed_bank.txt"),
                    "fixed_bank.txt");
}

// The code that bank 4's object handlers reach in the fixed bank at $EE10 and $F391, and the
// type-$16 tile test that calls $EE10, laid from what the routines' descriptions state: the
// operations, branch targets and entries of func_EDF4, func_EDFA and func_EE48 ($EDF4-$EEB7),
// of the slot-14 projectile's drawing ($F391-$F3D3) and of bank 4's $9CAE-$9CBC, with the bytes
// that the stray entries in them decode. Where a description leaves an instruction's form open,
// these are forms that do what it says: the TAY at $EE17 (the Down test compares Y), the
// horizontal offset at $EE33-$EE47 and the vertical adjustment at $F394-$F3A2.
const std::vector<Stretch>& described_stretches() {
    static const std::vector<Stretch> stretches = {
        // $EDF4: LDY #$00; STY $0F; BEQ $EE10. $EDFA: the offset ($F8, $F0 for slots other than
        // 0; $08 for Right or Down; $10 for Right without Down) into Y; $EE10: STY $04;
        // LDA $84,X; CLC; ADC #$0B; TAY; PHA; the vertical path (LDA $0F; AND #$0C; BEQ $EE31;
        // AND #$04; BEQ $EE27; CPY #$DD; BCS $EE2C; PLA; CLC; ADC $04; PHA; LDY $70,X;
        // JMP $EE48) and the horizontal one ($EE31: LDY $70,X; the offset added to Y unless it
        // would pass $F0 to the right or $10 to the left) running into $EE48.
        {0xEDF4, {0xA0, 0x00, 0x84, 0x0F, 0xF0, 0x16, 0xA0, 0xF8, 0xE0, 0x00, 0xF0, 0x02, 0xA0, 0xF0, 0xA5, 0x0F,
                  0x29, 0x05, 0xF0, 0x08, 0xA0, 0x08, 0x29, 0x04, 0xD0, 0x02, 0xA0, 0x10, 0x84, 0x04, 0xB5, 0x84,
                  0x18, 0x69, 0x0B, 0xA8, 0x48, 0xA5, 0x0F, 0x29, 0x0C, 0xF0, 0x12, 0x29, 0x04, 0xF0, 0x04, 0xC0,
                  0xDD, 0xB0, 0x05, 0x68, 0x18, 0x65, 0x04, 0x48, 0xB4, 0x70, 0x4C, 0x48, 0xEE, 0xB4, 0x70, 0xA5,
                  0x0F, 0x29, 0x01, 0xF0, 0x06, 0xC0, 0xF0, 0xB0, 0x0B, 0x90, 0x04, 0xC0, 0x10, 0x90, 0x05, 0x98,
                  0x18, 0x65, 0x04, 0xA8,
                  // $EE48: TYA; AND #$F8; LSR A; LSR A; TAY; the column pointer from $E400/$E401,Y
                  // into $00/$01; PLA; SEC; SBC #$40; three LSR A; TAY; LDA ($00),Y;
                  // STA $049E,X; for a vertical step the next column's tile when not smaller;
                  // LDA $049E,X; LDY $10; BNE $EEB7; in level 0 the alias search (LDA $049E,X;
                  // LDY #$09; DEY; BMI $EE90; CMP $EDEB,Y; BNE $EE86; LDA #$26), STA $049E,X and
                  // the room-$1F rule for slot 0; LDA $049E,X; RTS.
                  0x98, 0x29, 0xF8, 0x4A, 0x4A, 0xA8, 0xB9, 0x00, 0xE4, 0x85, 0x00, 0xB9, 0x01, 0xE4, 0x85, 0x01,
                  0x68, 0x38, 0xE9, 0x40, 0x4A, 0x4A, 0x4A, 0xA8, 0xB1, 0x00, 0x9D, 0x9E, 0x04, 0xA5, 0x0F, 0x29,
                  0x0C, 0xF0, 0x0F, 0x98, 0x18, 0x69, 0x16, 0xA8, 0xB1, 0x00, 0xDD, 0x9E, 0x04, 0x90, 0x03, 0x9D,
                  0x9E, 0x04, 0xBD, 0x9E, 0x04, 0xA4, 0x10, 0xD0, 0x36, 0xBD, 0x9E, 0x04, 0xA0, 0x09, 0x88, 0x30,
                  0x07, 0xD9, 0xEB, 0xED, 0xD0, 0xF8, 0xA9, 0x26, 0x9D, 0x9E, 0x04, 0xE0, 0x00, 0xD0, 0x1D, 0xA5,
                  0xEB, 0xC9, 0x1F, 0xD0, 0x17, 0xA5, 0x0F, 0x29, 0x0C, 0xF0, 0x11, 0xA5, 0x70, 0xC9, 0x80, 0xD0,
                  0x0B, 0xA5, 0x84, 0xC9, 0x56, 0xB0, 0x05, 0xA9, 0x26, 0x8D, 0x9E, 0x04, 0xBD, 0x9E, 0x04, 0x60}},
        // $F391: JSR $FA93; Y + 3 for a horizontal dir (LDA $98,X; AND #$03; BEQ $F3A1; LDA $01;
        // CLC; ADC #$03; STA $01); LDA $98,X; JSR $7013; LDA $15; AND #$03; ORA $F50D,Y;
        // JSR $7988; LDA $F509,Y; STA $0C; CPY #$02; BNE $F3BB; INC $0F; LDY #$22; CPX #$0D;
        // BCS $F3CA; LDA $034F,X; CMP #$57; BEQ $F3D1; BNE $F3CF; LDA $AC,X; ASL A; BCC $F3D1;
        // LDY #$23; JMP $7915.
        {0xF391, {0x20, 0x93, 0xFA, 0xB5, 0x98, 0x29, 0x03, 0xF0, 0x07, 0xA5, 0x01, 0x18, 0x69, 0x03, 0x85, 0x01,
                  0xB5, 0x98, 0x20, 0x13, 0x70, 0xA5, 0x15, 0x29, 0x03, 0x19, 0x0D, 0xF5, 0x20, 0x88, 0x79, 0xB9,
                  0x09, 0xF5, 0x85, 0x0C, 0xC0, 0x02, 0xD0, 0x02, 0xE6, 0x0F, 0xA0, 0x22, 0xE0, 0x0D, 0xB0, 0x09,
                  0xBD, 0x4F, 0x03, 0xC9, 0x57, 0xF0, 0x09, 0xD0, 0x05, 0xB5, 0xAC, 0x0A, 0x90, 0x02, 0xA0, 0x23,
                  0x4C, 0x15, 0x79}},
        // Bank 4, the type-$16 tile test: LDY #$00; JSR $EE10; LDA $049E,X; CMP $034A;
        // STA $041F,X; RTS.
        {0x9CAE, {0xA0, 0x00, 0x20, 0x10, 0xEE, 0xBD, 0x9E, 0x04, 0xCD, 0x4A, 0x03, 0x9D, 0x1F, 0x04, 0x60}, 4},
    };
    return stretches;
}

// A decode table with only the lines that describe the given translations (the others blank, so
// that messages name the table's own lines), and how many there are.
std::string rows_of(const std::string& text, const std::set<std::string>& labels, int& count) {
    std::istringstream lines(text);
    std::string line, rows;
    count = 0;
    while (std::getline(lines, line)) {
        bool wanted = labels.count(line.substr(0, line.find(' '))) > 0;
        count += wanted;
        rows += (wanted ? line : "") + "\n";
    }
    return rows;
}

// The rows of the game's decode tables for $EE10, $F391 and the tile test hold on those bytes, as
// the game's manifest translates them.
TEST(StatedBytes, DecodesOfTheCodeThatTheObjectHandlersReach) {
    struct Table {
        const char* file;
        std::set<std::string> labels;
    } tables[] = {{"objects_fixed.txt", {"func_EE10", "func_F391"}}, {"objects_bank4_low.txt", {"func_9CAE_b4"}}};
    for (const Table& t : tables) {
        int count = 0;
        std::string rows = rows_of(read_file(std::string(DECODE_TABLE_DIR) + "/" + t.file), t.labels, count);
        EXPECT_EQ(count, int(t.labels.size())) << t.file;
        check_stretches(described_stretches(), {"func_FA93"}, rows, t.file);
    }
}

}  // namespace
