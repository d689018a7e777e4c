// The reader of the stated layout: its assembler against the translator's own disassembly, its
// errors, and the game's layout as a whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analysis.h"
#include "opcodes.h"
#include "stated_layout.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", text.empty() ? "" : " ", v);
        text += b;
    }
    return text;
}

// Every opcode that has one form for its mnemonic and mode (or is the documented one of several)
// assembles from the text the translator writes for it, back to its own bytes.
TEST(StatedLayoutAssembler, AssemblesWhatTheTranslatorDisassembles) {
    int checked = 0;
    for (int code = 0; code < 256; ++code) {
        const Opcode& op = opcode_table[code];
        int same = 0;
        for (const Opcode& other : opcode_table) same += std::string(other.mnemonic) == op.mnemonic && other.mode == op.mode;
        if (same > 1 && !op.documented) continue;
        Instr in;
        in.addr = 0xC123;
        in.opcode = uint8_t(code);
        in.op = &op;
        in.length = mode_length(op.mode);
        in.operand = in.length == 3 ? 0xE584 : op.mode == Mode::Relative ? 0xF6 : 0x42;
        std::vector<uint8_t> expected = {uint8_t(code)};
        if (in.length >= 2) expected.push_back(uint8_t(in.operand & 0xFF));
        if (in.length == 3) expected.push_back(uint8_t(in.operand >> 8));
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(assemble_instruction(disassemble(in), 0xC123, bytes, &error)) << disassemble(in) << ": " << error;
        EXPECT_EQ(hex(bytes), hex(expected)) << disassemble(in);
        ++checked;
    }
    EXPECT_GT(checked, 151);  // the documented instructions and the undocumented ones of one form
}

TEST(StatedLayoutReader, LaysItemsOneAfterTheOther) {
    StatedLayout layout;
    std::string error;
    ASSERT_TRUE(parse_layout("# a comment\n$FF5A LDA $2002; AND #$80; BEQ $FF5A  # a wait\n$8000/b4 0A FF*3; RTS\n"
                             "$8000/b7 EA\n",
                             "t.txt", layout, &error))
        << error;
    std::vector<uint8_t> wait;
    for (int a = 0xFF5A; a < 0xFF61; ++a) wait.push_back(layout.bytes.at(layout_place(Loc{uint16_t(a), FIXED})).value);
    EXPECT_EQ(hex(wait), "AD 02 20 29 80 F0 F9");
    std::vector<uint8_t> bank4;
    for (int a = 0x8000; a < 0x8005; ++a) bank4.push_back(layout.bytes.at(layout_place(Loc{uint16_t(a), 4})).value);
    EXPECT_EQ(hex(bank4), "0A FF FF FF 60");
    // Bank 7 at $8000 is the fixed bank's $C000.
    EXPECT_EQ(layout.bytes.at(layout_place(Loc{0xC000, FIXED})).value, 0xEA);
    const StatedByte& operand = layout.bytes.at(layout_place(Loc{0xFF5B, FIXED}));
    EXPECT_TRUE(operand.operand);
    EXPECT_EQ(operand.origin, "t.txt:2");
    EXPECT_TRUE(layout.bytes.at(layout_place(Loc{0xFF5A, FIXED})).starts_instruction);
    EXPECT_FALSE(layout.stated(Loc{0xFF61, FIXED}));
}

TEST(StatedLayoutReader, RefusesWhatItCannotLay) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"$8000 EA\n", "t.txt:1: $8000 needs its bank, as $8000/bN"},
        {"$C000/b2 EA\n", "t.txt:1: $C000/b2 lies outside $8000-$BFFF"},
        {"$8000/b9 EA\n", "t.txt:1: '$8000/b9' has no bank b0-b7 after the '/'"},
        {"C000 EA\n", "t.txt:1: 'C000' is not a place like $C0DE or $8123/b4"},
        {"$C000\n", "t.txt:1: a place without bytes or instructions"},
        {"$C000 EA;; EA\n", "t.txt:1: an empty item between ';'"},
        {"$C000 EA 1\n", "t.txt:1: '1' is not a byte like A9 or FF*12"},
        {"$C000 LDA $12,Z\n", "t.txt:1: 'LDA $12,Z' is not an instruction like LDA $0300,X"},
        {"$C000 STA #$12\n", "t.txt:1: 'STA #$12': no opcode is STA in that addressing mode"},
        {"$C000 NOP $12\n", "t.txt:1: 'NOP $12' has 3 opcodes: write its bytes"},
        {"$C000 BNE $C100\n", "t.txt:1: 'BNE $C100' at $C000: the target lies out of a branch's reach"},
        {"$BFFE/b3 JMP $8000\n", "t.txt:1: 'JMP $8000' at $BFFE/b3 runs past the end of its bank"},
        {"$FFFF FF*2\n", "t.txt:1: 'FF*2' at $FFFF runs past the end of its bank"},
        {"$C000 A9 01\n$C001 02\n", "t.txt:2: $C001 is $02 here, but $01 at t.txt:1"},
        {"$C000 EA; chosen\n", "t.txt:1: 'chosen' without the bytes or instruction it marks"},
        {"$C000 chosenEA\n", "t.txt:1: 'chosenEA': no opcode is chosenEA in that addressing mode"},
    };
    for (const Case& c : cases) {
        StatedLayout layout;
        std::string error;
        EXPECT_FALSE(parse_layout(c.text, "t.txt", layout, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

// Two decodes of one routine state its bytes twice, once as instructions and once as bytes; a
// stray decode from an operand byte states an instruction where the routine has an operand.
TEST(StatedLayoutReader, TheSameBytesTwiceAgree) {
    StatedLayout layout;
    std::string error;
    EXPECT_TRUE(parse_layout("$C000 LDA #$01; RTS\n$C000 A9 01 60\n$C001 01\n$C010 AND #$F0; ORA $00\n$C011 BEQ $C018\n",
                             "t.txt", layout, &error))
        << error;
    EXPECT_EQ(layout.bytes.size(), 7u);
    EXPECT_TRUE(layout.bytes.at(layout_place(Loc{0xC011, FIXED})).operand);
    EXPECT_TRUE(layout.bytes.at(layout_place(Loc{0xC011, FIXED})).starts_instruction);
    EXPECT_EQ(layout.bytes.at(layout_place(Loc{0xC001, FIXED})).origin, "t.txt:1");
}

// Bytes marked chosen are the ones an image's checks change; a byte that any line states is not
// chosen, and the change leaves every other byte as it is.
TEST(StatedLayoutReader, ChosenBytesAreMarkedAndChanged) {
    StatedLayout layout;
    std::string error;
    ASSERT_TRUE(parse_layout("$C000 LDA $C010,Y; RTS\n$C010 chosen 00 7F F0; chosen LDA #$12\n$C012 F0\n"
                             "$8003/b1 chosen 80\n",
                             "t.txt", layout, &error))
        << error;
    auto chosen = [&](uint16_t addr, int bank) { return layout.chosen(layout_place(Loc{addr, bank})); };
    EXPECT_FALSE(chosen(0xC000, FIXED));
    EXPECT_TRUE(chosen(0xC010, FIXED));
    EXPECT_TRUE(chosen(0xC011, FIXED));
    EXPECT_FALSE(chosen(0xC012, FIXED));  // stated by the third line too
    EXPECT_TRUE(chosen(0xC013, FIXED));   // an instruction the code also reads as data
    EXPECT_TRUE(chosen(0x8003, 1));
    EXPECT_FALSE(chosen(0x8003, 2));

    std::vector<uint8_t> prg(LAYOUT_BANKS * LAYOUT_BANK_SIZE, 0x5A);
    for (const auto& [place, b] : layout.bytes) prg[size_t(place.bank) * LAYOUT_BANK_SIZE + size_t(place.offset)] = b.value;
    auto at = [](const std::vector<uint8_t>& image, uint16_t addr, int bank) {
        LayoutPlace p = layout_place(Loc{addr, bank});
        return image[size_t(p.bank) * LAYOUT_BANK_SIZE + size_t(p.offset)];
    };
    std::vector<uint8_t> plus = change_chosen_bytes(prg, layout, ChosenChange::plus_13);
    std::vector<uint8_t> inverted = change_chosen_bytes(prg, layout, ChosenChange::xor_ff);
    EXPECT_EQ(at(plus, 0xC010, FIXED), 0x13);
    EXPECT_EQ(at(plus, 0xC011, FIXED), 0x92);
    EXPECT_EQ(at(plus, 0xC013, FIXED), 0xBC);
    EXPECT_EQ(at(plus, 0x8003, 1), 0x93);
    EXPECT_EQ(at(inverted, 0xC010, FIXED), 0xFF);
    EXPECT_EQ(at(inverted, 0xC014, FIXED), 0xED);
    EXPECT_EQ(at(inverted, 0x8003, 1), 0x7F);
    size_t differing = 0;
    for (size_t i = 0; i < prg.size(); ++i) differing += plus[i] != prg[i];
    EXPECT_EQ(differing, 5u);  // $C010, $C011, $C013, $C014 and bank 1's $8003, nothing else

    // By line, so that each line's chosen bytes can be changed on their own.
    std::map<std::string, std::vector<uint32_t>> by_line = {{"t.txt:2", {0x1C010, 0x1C011, 0x1C013, 0x1C014}},
                                                            {"t.txt:4", {0x4003}}};
    EXPECT_EQ(chosen_bytes_by_line(layout), by_line);
    std::vector<uint8_t> one_line = change_bytes(prg, by_line["t.txt:4"], ChosenChange::xor_ff);
    EXPECT_EQ(at(one_line, 0x8003, 1), 0x7F);
    EXPECT_EQ(at(one_line, 0xC010, FIXED), 0x00);
}

// Every contradiction of a file is reported, not only the first.
TEST(StatedLayoutReader, ReportsEveryContradiction) {
    StatedLayout layout;
    std::string error;
    EXPECT_FALSE(parse_layout("$C000 EA EA\n$C000 60\n$C001 40\n", "t.txt", layout, &error));
    EXPECT_EQ(error, "t.txt:2: $C000 is $60 here, but $EA at t.txt:1\nt.txt:3: $C001 is $40 here, but $EA at t.txt:1");
}

// The game's stated layout agrees with itself.
TEST(StatedLayoutReader, TheGamesLayoutHoldsTogether) {
    StatedLayout layout;
    std::string error;
    EXPECT_TRUE(load_layout(LAYOUT_DIR, layout, &error)) << error;
    EXPECT_FALSE(layout.bytes.empty());
}

}  // namespace
