// stream_generator OUT_DIR
//
// Lays out a cartridge for the differential test of the translator: an iNES image (mapper 1,
// eight 16 KB PRG banks, CHR RAM) whose banks hold a set of hand-laid routines for the named
// edge cases and a few hundred random instruction streams, plus the manifest of their
// translations and a table of the translations' native functions for the test. Everything comes
// from a fixed seed, so the image and the manifest are the same on every build.
//
// Writes OUT_DIR/diff.nes, OUT_DIR/manifest/streams.txt and OUT_DIR/native_entries.cpp, and
// prints a few figures of what it generated.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reference_opcodes.h"
#include "deterministic_random.h"

namespace {

using reference::Mode;
using reference::Op;

constexpr int FIXED = -1;
constexpr int BANKS = 8;
constexpr uint64_t SEED = 0x5EED'C0A7'1E00'0001ull;
constexpr int SLOT = 144;

// ---- The image and the manifest ---------------------------------------------------------------

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

std::string label_of(int bank, uint16_t addr) {
    return "func_" + hex4(addr) + (bank == FIXED ? "" : "_b" + std::to_string(bank));
}

std::string place_of(int bank, uint16_t addr) {
    return "$" + hex4(addr) + (bank == FIXED ? "" : "/b" + std::to_string(bank));
}

struct Cartridge {
    std::vector<uint8_t> prg = std::vector<uint8_t>(size_t(BANKS) * 0x4000, 0x00);
    std::vector<std::vector<bool>> used = std::vector<std::vector<bool>>(BANKS, std::vector<bool>(0x4000, false));
    std::map<std::pair<int, uint16_t>, std::string> translations;  // (bank, addr) -> manifest line
    std::vector<std::string> bodies;                                // body and stub lines
    std::map<std::pair<int, uint16_t>, int> tables;                 // (bank, site) -> cases
    std::vector<std::pair<int, uint16_t>> txs_hooks;
    std::vector<std::string> labels;                                // every translation label
    std::vector<std::string> records;                               // the other records

    static int physical(int bank, uint16_t addr) { return bank == FIXED || addr >= 0xC000 ? BANKS - 1 : bank; }

    void put(int bank, uint16_t addr, uint8_t value) {
        int b = physical(bank, addr);
        size_t offset = addr & 0x3FFF;
        if (used[size_t(b)][offset]) {
            std::fprintf(stderr, "stream_generator: $%04X of bank %d laid out twice\n", addr, b);
            std::exit(1);
        }
        used[size_t(b)][offset] = true;
        prg[size_t(b) * 0x4000 + offset] = value;
    }
    void put(int bank, uint16_t addr, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) put(bank, uint16_t(addr + i), bytes[i]);
    }
    uint8_t at(int bank, uint16_t addr) const { return prg[size_t(physical(bank, addr)) * 0x4000 + (addr & 0x3FFF)]; }

    void translation(int bank, uint16_t addr, const char* origin = nullptr, const std::string& family = "code") {
        std::string label = label_of(bank, addr);
        translations[{bank, addr}] = "translation " + label + " family=" + family + (origin ? std::string(" origin=") + origin : "");
        labels.push_back(label);
    }
    void table_jump(int bank, uint16_t site, int cases) { tables[{site >= 0xC000 ? FIXED : bank, site}] = cases; }
};

// ---- The hand-laid routines of the named edge cases ---------------------------------------------

void lay_edge_cases(Cartridge& c) {
    auto routine = [&](uint16_t addr, std::vector<uint8_t> bytes) {
        c.put(FIXED, addr, bytes);
        c.translation(FIXED, addr, "code");
    };
    routine(0xC000, {0xBD, 0xF0, 0x12, 0x60});              // LDA $12F0,X; RTS
    routine(0xC010, {0xF0, 0x02, 0xEA, 0xEA, 0x60});        // BEQ $C014; NOP; NOP; RTS
    routine(0xC020, {0xCA, 0xD0, 0xFD, 0x60});              // DEX; BNE $C020; RTS
    routine(0xC030, {0x4C, 0x35, 0xC0, 0x60, 0xEA, 0x4C, 0x33, 0xC0});  // JMP $C035; RTS; NOP; JMP $C033
    routine(0xC040, {0x6C, 0xFF, 0x02});                    // JMP ($02FF)
    routine(0xC050, {0x08, 0x60});                          // PHP; RTS
    routine(0xC058, {0x28, 0x60});                          // PLP; RTS
    routine(0xC060, {0x40});                                // RTI
    routine(0xC068, {0xB1, 0xFF, 0x60});                    // LDA ($FF),Y; RTS
    routine(0xC070, {0xA9, 0x50, 0x18, 0x69, 0x50, 0x60});  // LDA #$50; CLC; ADC #$50; RTS
    routine(0xC078, {0xA9, 0x50, 0x38, 0xE9, 0xB0, 0x60});  // LDA #$50; SEC; SBC #$B0; RTS
    routine(0xC080, {0xF8, 0xA9, 0x50, 0x18, 0x69, 0x50, 0x60});  // SED; then as $C070
    std::vector<uint8_t> ff_run(30, 0xFF);                   // ten ISC $FFFF,X; RTS
    ff_run.push_back(0x60);
    routine(0xC090, ff_run);
    routine(0xC0B0, {0xA9, 0x01, 0x00, 0xEA});              // LDA #1; BRK; NOP
    // Calls from the fixed bank: JSR $C0D0 direct, JSR $B010 (banks 2 and 3) and JSR $C0D8 (no
    // translation) through the dispatcher.
    routine(0xC0C0, {0x20, 0xD0, 0xC0, 0x20, 0x10, 0xB0, 0x20, 0xD8, 0xC0, 0x60});
    routine(0xC0D0, {0x60});
    c.put(FIXED, 0xC0D8, {0x60});
    // LDA #3; JSR $FFAC; LDA $10; then a table jump whose cases call bank 3's translations.
    routine(0xC0E0, {0xA9, 0x03, 0x20, 0xAC, 0xFF, 0xA5, 0x10, 0x20, 0xE2, 0xE5,
                     0x10, 0xB0, 0x18, 0xB0, 0x20, 0xB0});
    c.table_jump(FIXED, 0xC0E7, 3);
    routine(0xC0F0, {0xA2, 0x10, 0x9A, 0x60});  // LDX #$10; TXS; RTS: no hook here
    // LDA #3; JSR $FFAC; LDA $10; JSR $FFAC; LDA $11; then a table jump: the last switch maps a
    // bank that the code does not show, so the case into $8000-$BFFF is dispatched.
    routine(0xC100, {0xA9, 0x03, 0x20, 0xAC, 0xFF, 0xA5, 0x10, 0x20, 0xAC, 0xFF, 0xA5, 0x11, 0x20, 0xE2, 0xE5,
                     0x10, 0xB0});
    c.table_jump(FIXED, 0xC10C, 1);
    // A table jump whose words straddle a page: cases 0, 1 and 2 charge 43, 44 and 45.
    routine(0xC1FA, {0x20, 0xE2, 0xE5, 0xD0, 0xC0, 0xD0, 0xC0, 0xD0, 0xC0});
    c.table_jump(FIXED, 0xC1FA, 3);

    // Boot continuation that runs into the idle loop, and the idle loop itself.
    std::vector<uint8_t> boot = {0xA9, 0x01};
    boot.resize(boot.size() + 25, 0xEA);
    boot.insert(boot.end(), {0x4C, 0x5B, 0xE4});
    routine(0xE440, boot);
    c.translation(FIXED, 0xE45B, "code");
    // The game's table-jump routine (done in line by every translation, never run itself).
    c.put(FIXED, 0xE5E2, {0x0A, 0xA8, 0x68, 0x85, 0x00, 0x68, 0x85, 0x01, 0xC8, 0xB1, 0x00,
                          0x85, 0x02, 0xC8, 0xB1, 0x00, 0x85, 0x03, 0x6C, 0x02, 0x00});
    // The table jump at $E920: 21 words, case 19 is $E9CB.
    std::vector<uint8_t> e920 = {0x20, 0xE2, 0xE5};
    for (int k = 0; k < 21; ++k) {
        uint16_t target = k == 19 ? 0xE9CB : 0xE9D0;
        e920.push_back(uint8_t(target));
        e920.push_back(uint8_t(target >> 8));
    }
    routine(0xE920, e920);
    c.table_jump(FIXED, 0xE920, 21);
    routine(0xE9CB, {0x86, 0x40, 0x60});  // STX $40; RTS (flags untouched)
    routine(0xE9D0, {0x60});
    // The table jump at $FBB1 (return address $FBB3): 40 words from $FBB4 to $FC03.
    std::vector<uint8_t> fbb1 = {0x20, 0xE2, 0xE5};
    for (int k = 0; k < 40; ++k) fbb1.insert(fbb1.end(), {0x30, 0xFC});  // every case runs $FC30
    routine(0xFBB1, fbb1);
    c.table_jump(FIXED, 0xFBB1, 40);
    routine(0xFC30, {0x60});
    // The reset code: one shared body with entries at the SEI and at the CLD; the TXS at
    // $FF59 starts the coroutine scheduler's bookkeeping.
    c.put(FIXED, 0xFF50, {0x78, 0xD8, 0xA9, 0x00, 0x8D, 0x00, 0x20, 0xA2, 0xFF, 0x9A, 0x60});
    c.bodies.push_back("body body_FF50 family=code");
    c.bodies.push_back("stub func_FF50 body=body_FF50 index=0");
    c.bodies.push_back("stub func_FF51 body=body_FF50 index=1");
    c.labels.push_back("func_FF50");
    c.labels.push_back("func_FF51");
    c.txs_hooks.push_back({FIXED, 0xFF59});
    // The bank switch: A to the mapper (the test's mapper takes the bank from one write).
    routine(0xFFAC, {0x8D, 0x00, 0xE0, 0x60});
    // Bank 2's copy of the reset code's stack set-up, its TXS at $BF59.
    c.put(2, 0xBF50, {0x78, 0xD8, 0xA9, 0x00, 0x8D, 0x00, 0x20, 0xA2, 0xFF, 0x9A, 0x60});
    c.translation(2, 0xBF50, "code");
    c.txs_hooks.push_back({2, 0xBF59});

    // Calls from bank 2: JSR $B010 direct; JSR $B018 dispatched (only bank 3 has it); after
    // LDA #3, JSR $FFAC the JSR $B010 is dispatched.
    c.put(2, 0xB000, {0x20, 0x10, 0xB0, 0x20, 0x18, 0xB0, 0xA9, 0x03, 0x20, 0xAC, 0xFF, 0x20, 0x10, 0xB0, 0x60});
    c.translation(2, 0xB000, "code");
    c.put(2, 0xB010, {0x60});
    c.translation(2, 0xB010, "code");
    c.put(3, 0xB010, {0xE6, 0x41, 0x60});  // INC $41; RTS
    c.translation(3, 0xB010, "code");
    c.put(3, 0xB018, {0xE6, 0x42, 0x60});  // INC $42; RTS
    c.translation(3, 0xB018, "code");
    // Bank 1's library runs from cartridge RAM: its calls into $8000-$BFFF are dispatched even
    // where bank 1 has the translation, its calls into the fixed bank are direct.
    c.put(1, 0xB800, {0x20, 0x10, 0xB8, 0x20, 0xD0, 0xC0, 0x60});
    c.translation(1, 0xB800, "code");
    c.put(1, 0xB810, {0x60});
    c.translation(1, 0xB810, "code");

    // Bank 5's code jumps and branches into the fixed bank where no translation starts: both
    // leave through the dispatcher rather than run the fixed bank's bytes as bank 5's code.
    c.put(5, 0xBFE0, {0x4C, 0xD8, 0xC0});  // JMP $C0D8 (an RTS without a translation)
    c.translation(5, 0xBFE0, "code");
    c.put(5, 0xBFF0, {0xF0, 0x11, 0x60});  // BEQ $C003 (the RTS of func_C000); RTS
    c.translation(5, 0xBFF0, "code");

    // A long run of $FF bytes: 2,066 instructions of ISC $FFFF,X, then RTS; the translation
    // stops at the 2,048th.
    for (uint16_t addr = 0x8000; addr < 0x8000 + 3 * 2066; ++addr) c.put(6, addr, 0xFF);
    c.put(6, uint16_t(0x8000 + 3 * 2066), 0x60);
    c.translation(6, 0x8000, "filler");
}


// ---- The manifest's constructs: split parts, routines in line, body calls, unit table jumps,
// ---- the records of one place, and every decode family -----------------------------------------

// The families the cartridge uses besides the code family; random streams take them too.
const char* const family_lines[] = {
    "family lin decode=linear",
    "family swp decode=sweep opcode_1b_length=3",
    "family ovl overlapping_targets=dispatch jmp_indirect=zero_page",
    "family fwd forward_targets=dispatch local_jmp_cycles=3",
    "family jloc jmp_to_entry=local",
    "family jback jmp_to_entry=backward_local",
    "family f1b opcode_1b_length=3",
    "family ffend past_bank_end=ff",
    "family bej body_entry_jumps=call",
    "family libd library_branches=direct",
};
const char* const stream_families[] = {"lin", "swp", "ovl", "fwd", "jloc", "jback", "f1b"};

void lay_constructs(Cartridge& c) {
    auto routine = [&](uint16_t addr, std::vector<uint8_t> bytes, const std::string& family = "code") {
        c.put(FIXED, addr, bytes);
        c.translation(FIXED, addr, "code", family);
    };
    auto record = [&](const std::string& line) { c.records.push_back(line); };

    // A split part: func_E600 calls part_E600 where its code reaches $E605; func_E604 keeps the
    // part's code in line; func_E610 calls the part directly.
    routine(0xE600, {0xA5, 0x10, 0xF0, 0x03, 0xE8, 0xC8, 0x60, 0xCA, 0x60});  // LDA $10; BEQ +3; INX; INY; RTS; DEX; RTS
    c.translation(FIXED, 0xE604, "code");
    routine(0xE610, {0x20, 0x05, 0xE6, 0x60});  // JSR $E605; RTS
    record("part part_E600 owner=func_E600 start=$E605");
    record("part_held part=part_E600 in=func_E604");
    record("call site=$E610 mode=direct label=part_E600");

    // A routine written in line at every JSR: LDA $0522; BNE (below its entry: it leaves); INX;
    // RTS, whose RTS returns twice, in the routine and in its copies.
    routine(0xE620, {0xAD, 0x22, 0x05, 0xD0, 0xF5, 0xE8, 0x60});
    record("inline func_E620");
    record("trace site=$E626 returns=2 in=func_E620");
    routine(0xE630, {0x20, 0x20, 0xE6, 0xA0, 0x01, 0x60});  // JSR $E620; LDY #1; RTS
    routine(0xE638, {0x20, 0x20, 0xE6, 0x60});              // the copy without its label
    record("call site=$E638 mode=inline label=func_E620 trace=none");
    routine(0xE640, {0x4C, 0x20, 0xE6});                    // a JMP written in line
    record("call site=$E640 mode=inline label=func_E620");
    // A routine in line that holds one: func_E648 in func_E650, without its own label.
    routine(0xE648, {0x20, 0x20, 0xE6, 0xC8, 0x60});  // JSR $E620; INY; RTS
    routine(0xE650, {0x20, 0x48, 0xE6, 0x60});
    record("inline func_E648 trace=none");
    // A routine in line only in one translation, and at its JMPs too: func_E720 holds func_E718
    // in line at its JSR and its JMP; func_E728 calls it.
    routine(0xE718, {0xE8, 0x60});                                       // INX; RTS
    routine(0xE720, {0x20, 0x18, 0xE7, 0x4C, 0x18, 0xE7});               // JSR $E718; JMP $E718
    routine(0xE728, {0x20, 0x18, 0xE7, 0x60});
    record("inline func_E718 in=func_E720 jumps=yes");
    // A body whose JMPs to its own entries are calls of those entries: INX, JMP to the next entry
    // (a stub); INY, JMP to an entry without a stub but with a translation; DEX, JMP to an entry
    // with neither; RTS.
    c.put(FIXED, 0xE740, {0xE8, 0x4C, 0x44, 0xE7, 0xC8, 0x4C, 0x48, 0xE7, 0xCA, 0x4C, 0x4C, 0xE7, 0x60});
    c.bodies.push_back("body body_E740 family=bej");
    c.bodies.push_back("stub func_E740 body=body_E740 index=0");
    c.bodies.push_back("stub func_E744 body=body_E740 index=1");
    c.bodies.push_back("body_case body_E740 index=2 address=$E748");
    c.bodies.push_back("body_case body_E740 index=3 address=$E74C");
    c.labels.push_back("func_E740");
    c.labels.push_back("func_E744");
    c.translation(FIXED, 0xE748, "code");
    // A body whose later cases branch and jump back below their own entries: LDY #1; LDX #1
    // ($E7A2); DEX ($E7A4, a stub); BPL $E7A4 ($E7A5, a stub); DEY; BPL $E7A2; BCC $E7B0; CLC
    // ($E7AC, a stub); JMP $E7AA; RTS. The case of $E7A0 holds both loops and the JMP in place;
    // the case of $E7A4 its own loop only, that of $E7A5 neither, that of $E7AC not the JMP.
    c.put(FIXED, 0xE7A0, {0xA0, 0x01, 0xA2, 0x01, 0xCA, 0x10, 0xFD, 0x88, 0x10, 0xF8, 0x90, 0x04, 0x18, 0x4C, 0xAA,
                          0xE7, 0x60});
    c.bodies.push_back("body body_E7A0 family=code");
    c.bodies.push_back("stub func_E7A0 body=body_E7A0 index=0");
    c.bodies.push_back("stub func_E7A4 body=body_E7A0 index=1");
    c.bodies.push_back("stub func_E7A5 body=body_E7A0 index=2");
    c.bodies.push_back("stub func_E7AC body=body_E7A0 index=3");
    for (const char* label : {"func_E7A0", "func_E7A4", "func_E7A5", "func_E7AC"}) c.labels.push_back(label);
    // A body whose records name the transfers it keeps below its later cases' entries: CLC; LDY #1;
    // LDX #2; DEX ($E7C5); BEQ $E7CB ($E7C6); NOP ($E7C8, a stub); BNE $E7C5 (kept); DEY ($E7CB, a
    // stub); BMI $E7D1; JMP $E7C6 (kept); BCS $E7C0 ($E7D1, not named); RTS.
    c.put(FIXED, 0xE7C0, {0x18, 0xA0, 0x01, 0xA2, 0x02, 0xCA, 0xF0, 0x03, 0xEA, 0xD0, 0xFA, 0x88, 0x30, 0x03, 0x4C,
                          0xC6, 0xE7, 0xB0, 0xED, 0x60});
    c.bodies.push_back("body body_E7C0 family=code");
    c.bodies.push_back("stub func_E7C0 body=body_E7C0 index=0");
    c.bodies.push_back("stub func_E7C8 body=body_E7C0 index=1");
    c.bodies.push_back("stub func_E7CB body=body_E7C0 index=2");
    for (const char* label : {"func_E7C0", "func_E7C8", "func_E7CB"}) c.labels.push_back(label);
    record("branch site=$E7C9 mode=hold in=body_E7C0");
    record("call site=$E7CE mode=local in=body_E7C0");
    // A record of a unit holds in the copies written in line in it too, unless a record of the
    // routine comes first: INY; DEX ($E7E1); BNE $E7E7; JMP $E7E8 (in line); NOP; DEY ($E7E8, a
    // routine of its own); BNE $E7E1; RTS. The copy's branch back to $E7E1 leaves through the
    // dispatcher, where the unit's record would hold it (and write the copy in line inside itself).
    routine(0xE7E0, {0xC8, 0xCA, 0xD0, 0x03, 0x4C, 0xE8, 0xE7, 0xEA, 0x88, 0xD0, 0xF6, 0x60});
    c.translation(FIXED, 0xE7E8, "code");
    record("call site=$E7E4 mode=inline label=func_E7E8 in=func_E7E0");
    record("branch site=$E7E9 mode=dispatch in=func_E7E8");
    record("branch site=$E7E9 mode=hold in=func_E7E0");
    // A call record that names its target rather than its place.
    routine(0xE750, {0x20, 0x18, 0xE7, 0x60});
    record("call target=$E718 mode=dispatched in=func_E750");
    // A branch that leaves by a direct tail call; an RTS that returns through the stack.
    routine(0xE760, {0x90, 0x06, 0x60});  // BCC $E768; RTS
    record("branch site=$E760 mode=direct label=func_E768 in=func_E760");
    routine(0xE768, {0xE8, 0x60});        // INX; RTS
    routine(0xE770, {0x60});
    record("stack_return site=$E770 in=func_E770");
    // A case rule of one translation before the rule of every decode: func_E778 and func_E77C
    // share the switch of $E77C; in func_E778 its case 0 runs func_E718 in line.
    routine(0xE778, {0xA9, 0x00, 0xEA, 0xEA, 0x20, 0xE2, 0xE5, 0x18, 0xE7, 0x20, 0xE6});  // LDA #0; NOP; NOP; JSR $E5E2
    c.translation(FIXED, 0xE77C, "code");
    c.table_jump(FIXED, 0xE77C, 2);
    record("table_case site=$E77C case=0 mode=inline label=func_E718 in=func_E778");
    record("table_case site=$E77C case=1 mode=dispatched");
    // The routine library: a branch out of a routine to another of the library runs bank 1's
    // translation directly, whatever bank is mapped.
    c.put(1, 0xB840, {0xF0, 0x0E, 0x60});  // BEQ $B850; RTS
    c.translation(1, 0xB840, "code", "libd");
    c.put(1, 0xB850, {0xE8, 0x60});
    c.translation(1, 0xB850, "code");
    // Cases in line and into a body; a body called without its stub.
    routine(0xE658, {0x20, 0xE2, 0xE5, 0x20, 0xE6, 0x60, 0xE6});  // JSR $E5E2 .word $E620, $E660
    record("table_case site=$E658 case=0 mode=inline label=func_E620 trace=none");
    record("table_case site=$E658 case=1 mode=body body=body_E660 index=0 label=func_E660");
    c.table_jump(FIXED, 0xE658, 2);
    c.put(FIXED, 0xE660, {0xE8, 0xC8, 0x60});  // INX; INY; RTS
    c.bodies.push_back("body body_E660 family=code");
    c.bodies.push_back("stub func_E660 body=body_E660 index=0");
    c.bodies.push_back("body_case body_E660 index=1 address=$E661");
    c.labels.push_back("func_E660");
    routine(0xE668, {0x20, 0x61, 0xE6, 0x60});  // JSR $E661: the body at index 1
    record("call site=$E668 mode=body body=body_E660 index=1");

    // A table jump named by its unit, with a third case past its words; one whose case into
    // bank 5 goes through the dispatcher although the code maps bank 5 before it.
    routine(0xE670, {0xA5, 0x10, 0x20, 0xE2, 0xE5, 0x60, 0xE6, 0x20, 0xE6, 0x60});
    record("table_jump unit=func_E670 cases=3");
    routine(0xE680, {0xA9, 0x05, 0x20, 0xAC, 0xFF, 0xA9, 0x00, 0x20, 0xE2, 0xE5, 0x00, 0x8C});
    record("table_jump site=$E687 cases=1 banked=dispatched");
    c.put(5, 0x8C00, {0xE6, 0x41, 0x60});  // INC $41; RTS
    c.translation(5, 0x8C00, "code");

    // Records of one place: a stretch that ends, a branch left through the dispatcher, a call
    // through the dispatcher, a pinned opcode.
    routine(0xE690, {0xE8, 0xC8, 0xCA, 0x60});  // INX; INY (the end); DEX; RTS
    record("end site=$E691 in=func_E690");
    routine(0xE698, {0xF0, 0x01, 0x60, 0xE8, 0x60});  // BEQ +1; RTS; INX; RTS
    record("branch site=$E698 mode=dispatch in=func_E698");
    routine(0xE6A0, {0x20, 0x20, 0xE6, 0x60});
    record("call site=$E6A0 mode=dispatched");
    routine(0xE6A8, {0x02, 0xE8, 0x60});  // KIL: one byte, two cycles
    record("pin site=$E6A8 opcode=$02 in=func_E6A8");

    // The families, each on its telling bytes.
    routine(0xE6B0, {0x90, 0x01, 0xAD, 0xEA, 0xEA, 0x60}, "lin");        // a branch into an operand
    routine(0xE6B8, {0x90, 0x01, 0x60, 0xE8, 0x60}, "lin");              // past a return, in step
    routine(0xE6C0, {0xE8, 0xF0, 0x03, 0x4C, 0xC0, 0xE6, 0x60}, "lin");  // a JMP back in place
    routine(0xE6C8, {0x90, 0x01, 0x00, 0x60, 0xA9}, "swp");              // over a BRK
    routine(0xE6D0, {0x4C, 0xD3, 0xE6, 0x60}, "swp");                    // a JMP always leaves
    routine(0xE6D8, {0x90, 0x01, 0xAD, 0xEA, 0xEA, 0x60}, "ovl");
    routine(0xE6E0, {0x6C, 0x02, 0x00}, "ovl");                          // JMP ($0002) from the zero page
    routine(0xE6E8, {0x90, 0x01, 0x60, 0xE8, 0x60}, "fwd");
    routine(0xE6F0, {0xE8, 0xF0, 0x03, 0x4C, 0xF0, 0xE6, 0x60}, "fwd");  // a JMP back charges 3
    // NOP; INX (another entry); BEQ to the RTS; JMP back to the INX; RTS.
    routine(0xE6F8, {0xEA, 0xE8, 0xF0, 0x03, 0x4C, 0xF9, 0xE6, 0x60}, "jloc");  // a JMP to another entry, in place
    c.translation(FIXED, 0xE6F9, "code");
    routine(0xE700, {0x4C, 0x03, 0xE7, 0x60}, "jback");                        // ahead: a tail call
    c.translation(FIXED, 0xE703, "code");
    routine(0xE708, {0xEA, 0xE8, 0xF0, 0x03, 0x4C, 0x09, 0xE7, 0x60}, "jback");  // behind: in place
    c.translation(FIXED, 0xE709, "code");
    routine(0xE710, {0x1B, 0x60, 0xEA, 0x60}, "f1b");                    // SLO $EA60,Y: three bytes
    c.translation(FIXED, 0xE711, "code");                                // the same bytes, $1B one byte
    // Decodes past $FFFF: the fixed bank again from $C000, or $FF bytes to the instruction limit.
    c.put(FIXED, 0xFFF8, {0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xAD});
    c.translation(FIXED, 0xFFF8, "code");
    c.translation(FIXED, 0xFFFD, "code", "ffend");
}

// ---- Random streams -----------------------------------------------------------------------------

struct Slot {
    int bank;
    uint16_t start;
    int size;
    bool translated;
    bool body = false;
};

struct Instr {
    std::vector<uint8_t> bytes;
    enum Fix { None, Branch, Jump } fix = None;
    int target = -1;        // instruction index in the stream (Branch, Jump)
    int target_offset = 0;  // bytes into that instruction (a branch into an operand)
    uint32_t outside = 0;   // a target outside the stream when target < 0 (Branch)
    bool table = false;     // a JSR $E5E2: the words follow in `bytes`
    uint16_t addr = 0;
};

struct Figures {
    int streams = 0, translations = 0, bodies = 0, stubs = 0, extra_entries = 0, instructions = 0;
    int tables = 0, table_cases = 0, cases_44 = 0, cases_45 = 0, cases_past_words = 0, records = 0;
    std::set<int> opcodes;
};

class StreamMaker {
public:
    StreamMaker(Cartridge& c, Random& r, const std::vector<Slot>& slots, Figures& f) : c_(c), r_(r), f_(f) {
        for (size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            if (s.translated) (s.bank == FIXED ? fixed_entries_ : bank_entries_[s.bank]).push_back({int(i), s.start});
            else untranslated_.push_back(s.start);
        }
        for (uint16_t leaf : {0xC0D0, 0xC000, 0xC070, 0xE9D0, 0xFC30, 0xFFAC}) fixed_entries_.push_back({1 << 30, leaf});
        for (int op = 0; op < 256; ++op) {
            Op kind = reference::decode(uint8_t(op)).op;
            if (!reference::is_control(kind)) plain_opcodes_.push_back(op);
            if (kind == Op::SLO || kind == Op::RLA || kind == Op::SRE || kind == Op::RRA || kind == Op::DCP ||
                kind == Op::ISC || kind == Op::Unstable || kind == Op::Nop)
                charge_only_opcodes_.push_back(op);
        }
    }

    void make(const Slot& slot, int order) {
        slot_ = slot;
        order_ = order;
        stream_.clear();
        int limit = slot.size - 4;
        int length = 0;
        int wanted = 6 + r_.below(30);
        while (int(stream_.size()) < wanted) {
            // Now and then a run of instructions that only charge cycles (as data bytes decode),
            // which the translator may render as one loop.
            std::vector<Instr> next;
            if (r_.chance(3)) {
                for (int k = 4 + r_.below(6); k > 0; --k) next.push_back(Instr{with_operand(uint8_t(r_.pick(charge_only_opcodes_)))});
            } else {
                next.push_back(random_instruction());
            }
            int size = 0;
            for (const Instr& in : next) size += int(in.bytes.size());
            if (length + size + 3 > limit) break;
            length += size;
            stream_.insert(stream_.end(), next.begin(), next.end());
        }
        Instr last = terminator();
        stream_.push_back(last);
        layout();
        choose_body_entries();
        resolve_targets();
        for (const Instr& in : stream_) c_.put(slot.bank, in.addr, in.bytes);
        for (const Instr& in : stream_) f_.opcodes.insert(in.bytes[0]);
        for (const Instr& in : stream_)
            if (in.table) record_table(in);
        f_.instructions += int(stream_.size());
        ++f_.streams;
        if (slot.translated) add_entries();
    }

    // A straight run of `count` instructions (plain ones, forward branches, calls of routines
    // that only return) ending in RTS, longer than the instruction limit; its 2,048th
    // instruction is a JSR, which the translation charges and does not make. No branch lies
    // within reach of the limit but one, 7 instructions before it, whose target mostly lies
    // past the limit and so outside the span.
    void make_long(const Slot& slot, int count) {
        slot_ = slot;
        order_ = 1 << 29;  // calls only the hand-laid leaf routines
        stream_.clear();
        for (int i = 0; i < count; ++i) {
            Instr in;
            int kind = r_.below(100);
            bool branch_allowed = i < 1900 || i == 2040;
            if (i == 2047) in.bytes = word_op(0x20, 0xC0D0);
            else if (i == 2040 || (kind >= 78 && kind < 93 && branch_allowed)) in = Instr{{0xF0, 0}, Instr::Branch};
            else if (kind < 93) in.bytes = with_operand(uint8_t(r_.pick(plain_opcodes_)));
            else in.bytes = word_op(0x20, pick_later(fixed_entries_));
            stream_.push_back(in);
        }
        stream_.push_back(Instr{{0x60}});
        layout();
        forward_only_ = true;
        resolve_targets();
        forward_only_ = false;
        for (const Instr& in : stream_) c_.put(slot.bank, in.addr, in.bytes);
        f_.instructions += int(stream_.size());
        ++f_.streams;
        c_.translation(slot.bank, slot.start, "code");
        ++f_.translations;
    }

private:
    // -- operands --
    uint8_t immediate() {
        static const uint8_t special[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x50, 0xB0, 0x03};
        return r_.chance(40) ? special[r_.below(8)] : r_.byte();
    }
    uint8_t zero_page() {
        if (r_.chance(25)) return uint8_t(0xF0 + r_.below(16));
        if (r_.chance(25)) return uint8_t(r_.below(8));
        return r_.byte();
    }
    uint16_t absolute() {
        uint16_t base;
        int kind = r_.below(100);
        if (kind < 40) base = uint16_t(r_.below(0x800));
        else if (kind < 48) base = uint16_t(0x800 + r_.below(0x1800));
        else if (kind < 58) base = uint16_t(0x2000 + r_.below(0x4000));
        else if (kind < 73) base = uint16_t(0x6000 + r_.below(0x2000));
        else if (kind < 93) base = uint16_t(0x8000 + r_.below(0x8000));
        else base = uint16_t(0xFF00 + r_.below(0x100));
        if (r_.chance(30)) base = uint16_t((base & 0xFF00) | (0xF0 + r_.below(16)));
        return base;
    }

    std::vector<uint8_t> with_operand(uint8_t opcode) {
        const reference::Instruction& info = reference::decode(opcode);
        std::vector<uint8_t> bytes = {opcode};
        switch (info.mode) {
        case Mode::Immediate: bytes.push_back(immediate()); break;
        case Mode::ZeroPage: case Mode::ZeroPageX: case Mode::ZeroPageY: case Mode::IndirectX: case Mode::IndirectY:
            bytes.push_back(zero_page());
            break;
        case Mode::Absolute: case Mode::AbsoluteX: case Mode::AbsoluteY: {
            uint16_t a = absolute();
            bytes.push_back(uint8_t(a));
            bytes.push_back(uint8_t(a >> 8));
            break;
        }
        default: break;
        }
        return bytes;
    }

    static std::vector<uint8_t> word_op(uint8_t opcode, uint16_t operand) {
        return {opcode, uint8_t(operand), uint8_t(operand >> 8)};
    }

    // -- targets of calls and jumps --
    struct Entry {
        int order;  // slots call only later slots, so that calls end
        uint16_t addr;
    };

    uint16_t pick_later(const std::vector<Entry>& list) {
        std::vector<uint16_t> later;
        for (const Entry& e : list)
            if (e.order > order_) later.push_back(e.addr);
        return later.empty() ? uint16_t(0xC0D0) : r_.pick(later);
    }

    uint16_t call_target() {
        int kind = r_.below(100);
        if (kind < 30) return pick_later(fixed_entries_);
        if (kind < 55) return pick_later(slot_.bank == FIXED ? fixed_entries_ : bank_entries_[slot_.bank]);
        if (kind < 65) return pick_later(bank_entries_[r_.below(6)]);
        if (kind < 75) return r_.pick(untranslated_);
        if (kind < 83) return uint16_t(0x6000 + r_.below(0x2000));
        if (kind < 90) return uint16_t(r_.below(0x6000));
        return uint16_t(0x8000 + r_.below(0x8000));
    }

    // Where a JMP (ind) finds its target: the entry words at $0300-$03FF of the test's
    // machine states, a word that straddles a page end, or anywhere.
    uint16_t jump_pointer() {
        if (r_.chance(40)) return uint16_t(0x0300 + 2 * r_.below(0x80));
        if (r_.chance(50)) return uint16_t((absolute() & 0xFF00) | 0xFF);
        return absolute();
    }

    // A table word: mostly translations, some misses.
    uint16_t table_word() {
        for (;;) {
            uint16_t t = call_target();
            if (t != 0xE5E2) return t;
        }
    }

    Instr table_jump() {
        Instr in;
        in.table = true;
        in.bytes = word_op(0x20, 0xE5E2);
        int words = 1 + r_.below(8);
        for (int k = 0; k < words; ++k) {
            uint16_t t = table_word();
            in.bytes.push_back(uint8_t(t));
            in.bytes.push_back(uint8_t(t >> 8));
        }
        return in;
    }

    Instr random_instruction() {
        int kind = r_.below(100);
        Instr in;
        if (kind < 60) {
            in.bytes = with_operand(uint8_t(r_.pick(plain_opcodes_)));
        } else if (kind < 66) {
            static const uint8_t branches[] = {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0};
            in.bytes = {branches[r_.below(8)], 0};
            in.fix = Instr::Branch;
        } else if (kind < 74) {
            static const uint8_t counters[] = {0xCA, 0x88, 0xE8, 0xC8};  // DEX DEY INX INY
            in.bytes = {counters[r_.below(4)]};
        } else if (kind < 84) {
            in.bytes = word_op(0x20, call_target());
        } else if (kind < 88) {
            in.bytes = {0xA9, uint8_t(r_.chance(85) ? r_.below(7) : r_.below(9)), 0x20, 0xAC, 0xFF};
        } else if (kind < 90) {
            in.bytes = word_op(0x20, 0xFFAC);
        } else if (kind < 93) {
            in.bytes = word_op(0x4C, 0);
            in.fix = Instr::Jump;
        } else if (kind < 95) {
            in = table_jump();
        } else if (kind < 98) {
            static const uint8_t stops[] = {0x60, 0x60, 0x40, 0x00, 0x6C};  // RTS RTI BRK JMP (ind)
            in.bytes = {stops[r_.below(5)]};
            if (in.bytes[0] == 0x00) in.bytes.push_back(r_.byte());
            if (in.bytes[0] == 0x6C) in.bytes = word_op(0x6C, jump_pointer());
        } else {
            in.bytes = {0x8A, 0x9A};  // TXA; TXS
        }
        return in;
    }

    Instr terminator() {
        int kind = r_.below(100);
        Instr in;
        if (kind < 50) in.bytes = {0x60};
        else if (kind < 60) in.bytes = {0x40};
        else if (kind < 65) in.bytes = {0x00, 0xEA};
        else if (kind < 75) in.bytes = word_op(0x4C, call_target());
        else if (kind < 85) in.bytes = word_op(0x6C, jump_pointer()); else if (kind < 92) {
            in = table_jump();
        } else {
            in.bytes = word_op(0x4C, 0);
            in.fix = Instr::Jump;
        }
        return in;
    }

    void layout() {
        uint16_t addr = slot_.start;
        for (Instr& in : stream_) {
            in.addr = addr;
            addr = uint16_t(addr + in.bytes.size());
        }
    }

    int first_table() const {
        for (size_t i = 0; i < stream_.size(); ++i)
            if (stream_[i].table) return int(i);
        return int(stream_.size());
    }

    // Branch offsets and in-stream JMP targets, once every address is known.
    void resolve_targets() {
        int n = int(stream_.size());
        for (int i = 0; i < n; ++i) {
            Instr& in = stream_[size_t(i)];
            if (in.fix == Instr::Branch) {
                // Forward, backward (a loop: mostly a short one counted by the instruction
                // before the branch), into an operand, or out of the stream.
                std::vector<uint32_t> candidates;
                int kind = forward_only_ ? 0 : r_.below(100);
                if (forward_only_) in.bytes[0] = uint8_t(0x10 + 0x20 * r_.below(8));
                bool counted = kind >= 55 && kind < 75 && i > 0 && stream_[size_t(i - 1)].bytes.size() == 1 &&
                               r_.chance(75);
                if (counted) in.bytes[0] = 0xD0;  // BNE after DEX, DEY, INX or INY
                for (int j = 0; j < n; ++j) {
                    bool forward = j > i;
                    if ((kind < 55 && forward) || (kind >= 55 && kind < 75 && !forward && (!counted || j >= i - 6)))
                        candidates.push_back(stream_[size_t(j)].addr);
                    if (kind >= 75 && kind < 82 && stream_[size_t(j)].bytes.size() >= 2 && !stream_[size_t(j)].table &&
                        mid_target_safe(j))
                        candidates.push_back(stream_[size_t(j)].addr + 1u);
                }
                if (kind >= 82) {
                    // Out of the stream: below its start or past its end.
                    uint32_t end = stream_.back().addr + stream_.back().bytes.size();
                    candidates.push_back(slot_.start - 1u - uint32_t(r_.below(40)));
                    candidates.push_back(end + uint32_t(r_.below(40)));
                    candidates.push_back(uint32_t(slot_.start + slot_.size));  // the next slot's entry
                }
                std::vector<uint32_t> in_range;
                for (uint32_t t : candidates) {
                    int offset = int(t) - int(in.addr + 2);
                    if (offset >= -128 && offset <= 127) in_range.push_back(t);
                }
                uint32_t target = in_range.empty() ? in.addr + 2u : r_.pick(in_range);
                in.bytes[1] = uint8_t(int(target) - int(in.addr + 2));
            } else if (in.fix == Instr::Jump) {
                // A JMP inside the stream, never to a shared body's other entries.
                // Mostly forward: a JMP back loops without a poll.
                std::vector<int> choices;
                bool back = r_.chance(25);
                for (int j = 0; j < n; ++j)
                    if (j != i && (j < i) == back && !std::count(body_entries_.begin(), body_entries_.end(), j))
                        choices.push_back(j);
                uint16_t target = choices.empty() ? uint16_t(stream_.back().addr) : stream_[size_t(r_.pick(choices))].addr;
                in.bytes[1] = uint8_t(target);
                in.bytes[2] = uint8_t(target >> 8);
            }
        }
    }

    // A branch into the operand of instruction j: the bytes from there decode as other
    // instructions; refuse targets whose decode would meet a JSR $E5E2 that is no table site.
    bool mid_target_safe(int j) const {
        std::vector<uint8_t> bytes;
        for (size_t k = size_t(j); k < stream_.size(); ++k) bytes.insert(bytes.end(), stream_[k].bytes.begin(), stream_[k].bytes.end());
        for (size_t at = 1; at + 2 < bytes.size(); ++at)
            if (bytes[at] == 0x20 && bytes[at + 1] == 0xE2 && bytes[at + 2] == 0xE5) return false;
        return true;
    }

    // A shared body: the stream's start and one or two later instructions before any table
    // jump. In-stream JMPs avoid them (a JMP to an entry is a call of that entry's stub).
    void choose_body_entries() {
        body_entries_.clear();
        if (!slot_.body || !slot_.translated) return;
        body_entries_.push_back(0);
        for (int i = 1; i < first_table() && body_entries_.size() < 3; ++i)
            if (r_.chance(30)) body_entries_.push_back(i);
        if (body_entries_.size() < 2) body_entries_.clear();
    }

    void add_entries() {
        const Slot& s = slot_;
        int bank = s.bank;
        int table_at = first_table();
        if (s.body) {
            // Indexes that do not follow the address order.
            std::vector<uint16_t> entries;
            for (int i : body_entries_) entries.push_back(stream_[size_t(i)].addr);
            if (entries.size() < 2) {
                c_.translation(bank, s.start, "code");
                ++f_.translations;
                return;
            }
            std::string body = "body_" + hex4(s.start) + (bank == FIXED ? "" : "_b" + std::to_string(bank));
            c_.bodies.push_back("body " + body + " family=code out_of_range=1");
            std::vector<int> indexes;
            for (size_t i = 0; i < entries.size(); ++i) indexes.push_back(int(entries.size() - 1 - i) * 2 + 1);
            for (size_t i = 0; i < entries.size(); ++i) {
                std::string label = label_of(bank, entries[i]);
                c_.bodies.push_back("stub " + label + " body=" + body + " index=" + std::to_string(indexes[i]));
                c_.labels.push_back(label);
                ++f_.stubs;
            }
            ++f_.bodies;
            return;
        }
        std::string family = r_.chance(30) ? stream_families[r_.below(int(std::size(stream_families)))] : "code";
        c_.translation(bank, s.start, "code", family);
        ++f_.translations;
        add_records(label_of(bank, s.start));
        if (table_at > 2 && r_.chance(20)) {
            int i = 1 + r_.below(table_at - 1);
            c_.translation(bank, stream_[size_t(i)].addr, "code");
            ++f_.extra_entries;
        }
    }

    // Now and then a record of one place on the stream's straight run (every family decodes it):
    // a stretch that ends, a traced exit, a branch held or left, a call through the dispatcher.
    void add_records(const std::string& label) {
        if (!r_.chance(35)) return;
        std::vector<size_t> straight;
        for (size_t i = 0; i < stream_.size(); ++i) {
            straight.push_back(i);
            const std::vector<uint8_t>& b = stream_[i].bytes;
            Op op = reference::decode(b[0]).op;
            if (stream_[i].table || op == Op::RTS || op == Op::RTI || op == Op::BRK || op == Op::JMP || op == Op::JMPIndirect) break;
        }
        size_t pick = straight[size_t(r_.below(int(straight.size())))];
        const Instr& in = stream_[pick];
        Op op = reference::decode(in.bytes[0]).op;
        std::string site = place_of(slot_.bank, in.addr);
        std::string scope = " in=" + label;
        ++f_.records;
        if (pick == straight.back() && !in.table) {
            c_.records.push_back("trace site=" + site + " returns=" + std::to_string(r_.below(3)) + scope);
        } else if (op == Op::Branch) {
            // Held only where the target is this stream's code or the next.
            uint32_t target = uint32_t(int32_t(in.addr + 2) + int8_t(in.bytes[1]));
            bool may_hold = target >= slot_.start && target < uint32_t(slot_.start + slot_.size);
            c_.records.push_back("branch site=" + site + (may_hold && r_.chance(50) ? " mode=hold" : " mode=dispatch") + scope);
        } else if (op == Op::JSR && !in.table) {
            c_.records.push_back("call site=" + site + " mode=dispatched" + scope);
        } else if (!in.table) {
            c_.records.push_back("end site=" + site + scope);
            if (r_.chance(50)) c_.records.push_back("trace site=" + site + " returns=1" + scope);
        } else {
            --f_.records;
        }
    }

    void record_table(const Instr& in) {
        int words = int(in.bytes.size() - 3) / 2;
        int cases = words + (r_.chance(20) ? 1 : 0);
        c_.table_jump(slot_.bank, in.addr, cases);
        ++f_.tables;
        uint32_t ret = in.addr + 2u;
        for (int k = 0; k < cases; ++k) {
            uint32_t low = ret + 1 + 2u * uint32_t(k), high = low + 1;
            int extra = int((low >> 8) > (ret >> 8)) + int((high >> 8) > (ret >> 8));
            f_.cases_44 += extra == 1;
            f_.cases_45 += extra == 2;
            f_.cases_past_words += k >= words;
            ++f_.table_cases;
        }
    }

    Cartridge& c_;
    Random& r_;
    Figures& f_;
    Slot slot_{};
    std::vector<Instr> stream_;
    std::vector<int> body_entries_;
    int order_ = 0;
    bool forward_only_ = false;
    std::vector<Entry> fixed_entries_, bank_entries_[BANKS];
    std::vector<uint16_t> untranslated_;
    std::vector<int> plain_opcodes_, charge_only_opcodes_;
};

std::vector<Slot> plan_slots(Random& r) {
    std::vector<Slot> slots;
    // Slots of 144 bytes, so that streams start at every offset in a page and some of their
    // tables straddle a page boundary.
    auto add = [&](int bank, uint16_t start, int translated_percent) {
        Slot s{bank, start, SLOT, r.chance(translated_percent)};
        s.body = s.translated && r.chance(12);
        slots.push_back(s);
    };
    // The fixed bank around the hand-laid routines.
    for (unsigned a = 0xC280; a + SLOT <= 0xE400; a += SLOT) add(FIXED, uint16_t(a), 85);
    for (unsigned a = 0xEA00; a + SLOT <= 0xFB00; a += SLOT) add(FIXED, uint16_t(a), 85);
    for (unsigned a = 0xFC80; a + SLOT <= 0xFF00; a += SLOT) add(FIXED, uint16_t(a), 85);
    // Banks 0-5 at the same addresses (banked dispatch entries), then a stretch of each bank's
    // own (direct entries), bank 1's library stretch and bank 6 after its run of $FF bytes.
    for (int bank = 0; bank < 6; ++bank)
        for (unsigned a = 0x8000; a + SLOT <= 0x8B40; a += SLOT) add(bank, uint16_t(a), 85);
    for (int bank = 0; bank < 6; ++bank)
        for (int i = 0; i < 7; ++i) add(bank, uint16_t(0x9000 + bank * 0x400 + i * SLOT), 100);
    for (unsigned a = 0xA500; a + SLOT <= 0xAE00; a += SLOT) add(1, uint16_t(a), 100);
    for (unsigned a = 0x9900; a + SLOT <= 0x9D80; a += SLOT) add(6, uint16_t(a), 100);
    return slots;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stream_generator OUT_DIR\n");
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out / "manifest");

    Cartridge cart;
    Random random{SEED};
    Figures figures;
    lay_edge_cases(cart);
    lay_constructs(cart);
    std::vector<Slot> slots = plan_slots(random);
    StreamMaker maker(cart, random, slots, figures);
    for (size_t i = 0; i < slots.size(); ++i) maker.make(slots[i], int(i));
    maker.make_long(Slot{6, 0xA000, 0x1F00, true}, 2100);

    std::string image = std::string("NES\x1A", 4);
    image += char(BANKS);
    image += char(0);     // CHR RAM
    image += char(0x12);  // mapper 1, battery
    image += std::string(9, '\0');
    image.append(reinterpret_cast<const char*>(cart.prg.data()), cart.prg.size());

    std::string manifest = "# Generated by stream_generator for the translator's differential test.\n";
    manifest += "rom prg_banks=8 mapper=1\n\nfamily code\n";
    for (const char* line : family_lines) manifest += std::string(line) + "\n";
    manifest += "\n";
    std::map<std::pair<int, uint16_t>, std::string> sorted = cart.translations;
    for (const auto& [where, line] : sorted) manifest += line + "\n";
    manifest += "\n";
    for (const std::string& line : cart.bodies) manifest += line + "\n";
    manifest += "\n";
    for (const auto& [where, cases] : cart.tables)
        manifest += "table_jump site=" + place_of(where.first, where.second) + " cases=" + std::to_string(cases) + "\n";
    for (const auto& [bank, site] : cart.txs_hooks) manifest += "txs_hook site=" + place_of(bank, site) + "\n";
    for (const std::string& line : cart.records) manifest += line + "\n";

    std::string entries = "// Generated by stream_generator: the native function of every translation.\n"
                          "#include \"native_entries.h\"\n\n";
    std::sort(cart.labels.begin(), cart.labels.end());
    for (const std::string& label : cart.labels) entries += "void " + label + "();\n";
    entries += "\nconst NativeEntry native_entries[] = {\n";
    for (const std::string& label : cart.labels) entries += "    {\"" + label + "\", " + label + "},\n";
    entries += "};\nconst int native_entry_count = " + std::to_string(cart.labels.size()) + ";\n";

    if (!write_file(out / "diff.nes", image) || !write_file(out / "manifest" / "streams.txt", manifest) ||
        !write_file(out / "native_entries.cpp", entries)) {
        std::fprintf(stderr, "stream_generator: cannot write to %s\n", out.string().c_str());
        return 1;
    }
    std::printf("stream_generator: %d streams (%d translations, %d shared bodies with %d stubs, %d entries "
                "inside streams), %d instructions, %zu distinct opcodes; %d table jumps with %d cases "
                "(%d charge 44, %d charge 45, %d past the words), %d records of one place; %zu labels\n",
                figures.streams, figures.translations, figures.bodies, figures.stubs, figures.extra_entries,
                figures.instructions, figures.opcodes.size(), figures.tables, figures.table_cases,
                figures.cases_44, figures.cases_45, figures.cases_past_words, figures.records, cart.labels.size());
    return 0;
}
