// Images laid for single decode rows on small hand-made manifests: rows of every key, family and
// kind of unit are laid and then pass the decode-table checker on the laid image, with the fixed
// bytes kept; rows that no image can satisfy are refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "row_image.h"

namespace {

// Physical offset of bank 7, the fixed bank, in the eight-bank image: 7 × $4000 = $1C000. So $C000
// lands at $1C000 and $FFFF at $1FFFF.
constexpr size_t FIXED_BANK = 7 * 0x4000;

// A run of stated bytes. It is written over the filler at consecutive CPU addresses from addr in
// the given bank and marked fixed, so lay_row_image must keep those values in the image it lays.
struct Bytes {
    // CPU address of the first byte. Any address at $C000 or above goes to the fixed bank whatever
    // bank says, and only the low 14 bits choose the offset within a bank.
    uint16_t addr;
    // A bank number picks bank × $4000 in physical order, so bank 7 at $8000 reaches the same
    // physical bytes as FIXED at $C000.
    int bank;  // FIXED for $C000-$FFFF
    // Values in address order; an empty vector states nothing and fixes nothing.
    std::vector<uint8_t> bytes;
};

// A cartridge of pseudo-random bytes (so that nothing laid leans on the filler), some of them
// fixed, and a manifest of the test's records.
struct Cartridge {
    // Parsed and checked from the prelude plus the test's records; meaningful only when ok is
    // true.
    Manifest manifest;
    // The whole PRG image in physical order, first filled with pseudo-random bytes by the
    // constructor, then overwritten where bytes are stated.
    std::vector<uint8_t> prg = std::vector<uint8_t>(ROW_IMAGE_PRG_BYTES);
    // One flag per physical byte, true only where a Bytes run was written; these are the positions
    // expect_laid requires the laid image to keep.
    std::vector<bool> fixed = std::vector<bool>(ROW_IMAGE_PRG_BYTES, false);

    // Builds the filler, then the stated bytes, then the manifest. Stated bytes come after the
    // filler so they win, and a later run overwrites an earlier one at the same place.
    Cartridge(const std::string& records, const std::vector<Bytes>& stated = {}) {
        // Fixed seed, so every Cartridge gets the same filler and a case's outcome is the same on
        // every run.
        uint32_t state = 0x2545F491;
        // xorshift32 with shifts 13, 17 and 5, stepped once per byte in physical order; only the
        // low 8 bits of the state are kept.
        for (uint8_t& b : prg) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = uint8_t(state);
        }
        // For each stated byte, addr + i is narrowed back to 16 bits by index's parameter, so a
        // run crossing $FFFF wraps to $0000, where the bank alone decides the place.
        for (const Bytes& s : stated)
            for (size_t i = 0; i < s.bytes.size(); ++i) {
                // Examples: {$8000, bank 2} gives 2 × $4000 + 0 = $8000. {$FFFE, FIXED} gives
                // $1C000 + $3FFE = $1FFFE. {$C010, FIXED} gives $1C010.
                size_t at = index(s.addr + uint16_t(i), s.bank);
                prg[at] = s.bytes[i];
                // Marking the byte here lets expect_laid compare the position afterwards. It also
                // lets the refusal cases state values the row cannot have there, such as the $60
                // at $C010 where a BRK is wanted.
                fixed[at] = true;
            }
        std::string text = "rom prg_banks=8 mapper=1\nfamily code\nfamily linear decode=linear\n"
                           "family sweep decode=sweep\nfamily overlap overlapping_targets=dispatch\n" + records;
        // Parse and check errors land in the same string; && skips check_manifest when parsing has
        // already failed.
        std::string error;
        // The name m.txt is what expected reasons cite for a record's line.
        ok = parse_manifest_text(text, "m.txt", "", manifest, &error) && check_manifest(manifest, &error);
        // Kept so the ASSERT and EXPECT on ok can print what went wrong with the records.
        manifest_error = error;
    }

    // Maps a CPU address and bank to a physical offset. $C000-$FFFF, or any address with bank
    // FIXED, goes into the last 16 KB; otherwise the offset is bank × $4000 plus the low 14 bits.
    // Examples: ($C010, any bank) gives $1C010, and ($8123, 3) gives $C123. Bank 7 at $8000 and
    // the fixed bank at $C000 both give $1C000.
    static size_t index(uint16_t addr, int bank) {
        return addr >= 0xC000 || bank == FIXED ? FIXED_BANK + (addr & 0x3FFF) : size_t(bank) * 0x4000 + (addr & 0x3FFF);
    }

    // Set by the constructor. The helpers check it before using the manifest, so a broken record
    // list fails with its own error instead of an unrelated refusal.
    bool ok = false;
    // The parse or check error text; it stays empty while ok is true.
    std::string manifest_error;
};

// Parses one table line under the name t.txt, which is why every expected reason and difference
// begins with t.txt:1.
DecodeRow row_of(const std::string& line) {
    // Each call parses a single line, so at most the first row matters here.
    std::vector<DecodeRow> rows = parse_decode_table(line, "t.txt");
    // A line that yields no row gives a default DecodeRow instead of reading the front of an empty
    // vector.
    return rows.empty() ? DecodeRow{} : rows.front();
}

// Lays the row and checks it on the image alone; the fixed bytes keep their values.
void expect_laid(const Cartridge& c, const std::string& line) {
    // ASSERT returns from this helper only, so the calling loop goes on to the next case.
    ASSERT_TRUE(c.ok) << c.manifest_error;
    DecodeRow row = row_of(line);
    // Filled by lay_row_image from base_prg, with the free bytes laid.
    std::vector<uint8_t> laid;
    std::string why;
    // Laying must succeed; on failure why carries file:line, label, keys and reason.
    ASSERT_TRUE(lay_row_image(c.manifest, c.prg, c.fixed, row, laid, &why)) << why;
    // The laid image is checked by itself, with the same checker used on a user's ROM. Each
    // difference is reported as its own failure, so all of them show at once.
    for (const std::string& d : check_row_on_image(c.manifest, laid, row)) ADD_FAILURE() << d;
    for (size_t i = 0; i < laid.size(); ++i) {
        // Only flagged positions are compared; the free bytes may take any value the layer chose.
        if (c.fixed[i]) {
            // ASSERT stops at the first changed byte, so a moved run does not flood the log with
            // one failure per byte.
            ASSERT_EQ(laid[i], c.prg[i]) << "a fixed byte changed at physical " << i;
        }
    }
    // The same inputs, the same image.
    std::vector<uint8_t> again;
    // A second laying from identical inputs, with the same why string reused.
    ASSERT_TRUE(lay_row_image(c.manifest, c.prg, c.fixed, row, again, &why)) << why;
    // Must be byte-identical to the first image: the same inputs must always give the same result.
    EXPECT_EQ(again, laid);
}

// Returns the refusal text for a row that must not be laid. It uses EXPECT rather than ASSERT
// because gtest's ASSERT needs a void function, so why still reaches the caller's comparison.
std::string refusal(const Cartridge& c, const std::string& line) {
    EXPECT_TRUE(c.ok) << c.manifest_error;
    std::vector<uint8_t> laid;
    std::string why;
    // If laying succeeds here, this check fails and why holds whatever the layer left in it, so
    // the caller's comparison fails too.
    EXPECT_FALSE(lay_row_image(c.manifest, c.prg, c.fixed, row_of(line), laid, &why));
    // Compared whole by each caller against the expected reason.
    return why;
}

// One row that must be laid: a name for the trace, the manifest records, the stated fixed bytes
// and the table line.
struct LaidCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* what;
    // Appended after the shared family prelude.
    std::string records;
    // May be empty; each run is fixed in the cartridge built for the case.
    std::vector<Bytes> stated;
    // A single decode-table line, parsed by row_of.
    std::string row;
};

// Each case builds its own cartridge, so records and fixed bytes do not leak between cases. The
// rows cover counts, exits of each kind, the four families, stubs, parts, inline routines, call
// and branch records, and fixed bytes the laid path must run through or end on.
TEST(RowImage, RowsOfEveryKindAreLaidAndPassTheChecker) {
    // Some cases rest on what only records or fixed bytes give. A call record at $C004 makes a JSR
    // a dispatch. A family with past_bank_end=ff reads $FF past $FFFF, so the 2048-instruction
    // limit is met there around fixed branches. And a fixed bank-1 run at $8000 already holds both
    // exits, leaving only the bytes its branch reaches free.
    const std::vector<LaidCase> cases = {
        // Counts, places and cycles of a plain translation.
        {"every count", "translation func_C000 family=code\n", {},
         "func_C000 instructions=9 first=$C000 last=$C010 straight=7 cycles=24 back_edges=1 exits=rts"},
        {"a straight path to a BRK at a place", "translation func_C000 family=code\n", {},
         "func_C000 straight=5 cycles=19 exits=brk:$C00A"},
        {"two exits at places and one that repeats", "translation func_C000 family=code\n", {},
         "func_C000 instructions=6 straight=3 exits=brk:$C005,brk:$C020,rti"},
        {"jumps: direct, dispatched, idle, indirect", "translation func_C000 family=code\ntranslation func_D000 family=code\n", {},
         "func_C000 exits=jmp:func_D000,jmp:$8123,idle,jmpind:($0300)"},
        {"branches that leave: below the entry and to another translation",
         "translation func_C080 family=code\ntranslation func_C0A0 family=code\n", {},
         "func_C080 straight=4 exits=branch:$C040,branch:$C0A0,rts"},
        {"calls, dispatches and a bank's own call", "translation func_8000_b2 family=code\ntranslation func_8100_b2 family=code\n"
                                                     "translation func_E000 family=code\n", {},
         "func_8000_b2 calls=func_8100_b2,func_E000 dispatches=$0400,$9000 exits=rts"},
        {"a dispatch after a bank switch", "translation func_8000_b2 family=code\ntranslation func_8100_b2 family=code\n"
                                           "translation func_FFAC family=code\n", {},
         "func_8000_b2 calls=func_FFAC dispatches=$8100 exits=rts"},
        {"the instruction limit", "translation func_8000_b3 family=code\n", {},
         "func_8000_b3 instructions=2048 straight=2048 cycles=14336 limit=yes exits=limit last=$97FD"},
        // Families.
        {"a linear decode leaving for a target inside its run", "translation func_C000 family=linear\n", {},
         "func_C000 straight=6 exits=branch:$C003,brk:$C00C"},
        {"a swept decode", "translation func_C000 family=sweep\n", {},
         "func_C000 instructions=3 straight=2 cycles=9 exits=brk:$C002,rts"},
        {"a family that leaves for targets inside instructions", "translation func_C000 family=overlap\n", {},
         "func_C000 straight=4 exits=branch:$C003,rts"},
        // Units and records.
        {"a body's stub from its index", "body body_C000 family=code\nstub func_C000 body=body_C000 index=0\n"
                                         "stub func_C010 body=body_C000 index=1\n", {},
         "func_C010 instructions=3 first=$C010 cycles=10 exits=rts"},
        {"a part, and the owner's exit into it", "translation func_C000 family=code\npart part_C000 owner=func_C000 start=$C008\n", {},
         "func_C000 instructions=3 last=$C006 exits=part:part_C000"},
        {"a part's own decode", "translation func_C000 family=code\npart part_C000 owner=func_C000 start=$C008\n", {},
         "part_C000 instructions=2 first=$C008 exits=rts"},
        {"a routine written in line", "translation func_C000 family=code\ntranslation func_D000 family=code\n"
                                      "inline func_D000\n", {},
         "func_C000 inlined=func_D000 exits=rts"},
        {"a JMP written in line", "translation func_C000 family=code\ntranslation func_D000 family=code\n"
                                  "inline func_D000 jumps=yes\n", {},
         "func_C000 instructions=2 exits=jmp:inline:func_D000 inlined=func_D000"},
        {"a call record's place gives what a free JSR cannot",
         "translation func_C000 family=code\ntranslation func_E000 family=code\ncall site=$C004 mode=dispatched in=func_C000\n", {},
         "func_C000 dispatches=$E000 exits=rts"},
        {"a fixed instruction on the way", "translation func_C000 family=code\n", {{0xC003, FIXED, {0x8D, 0x00, 0x20}}},
         "func_C000 straight=4 cycles=18 exits=rts"},
        {"a fixed exit that is the one wanted", "translation func_C000 family=code\n", {{0xC006, FIXED, {0x40}}},
         "func_C000 straight=3 last=$C006 exits=rti"},
        {"the limit among the $FF bytes a decode reads past $FFFF, fixed branches leaving on the way",
         "family past past_bank_end=ff overlapping_targets=dispatch\ntranslation func_FFF6 family=past\n",
         {{0xFFFA, FIXED, {0x84, 0xE4, 0x50, 0xFF, 0xF0, 0xFF}}},
         "func_FFF6 instructions=2048 straight=2048 cycles=14320 limit=yes exits=branch:$FFFD,branch:$FFFF,limit"},
        {"fixed exits on both paths, and free bytes that a fixed branch reaches",
         "translation func_8000_b1 family=code\ntranslation func_8100_b1 family=code\n",
         {{0x8000, 1, {0xF0, 0x03, 0x4C, 0x00, 0x81, 0x90, 0x09, 0x60}}},
         "func_8000_b1 first=$8000 exits=rts,jmp:func_8100_b1"},
        {"the unit's own records on its path", "translation func_C000 family=code\ncall site=$C00A mode=dispatched in=func_C000\n"
                                               "branch site=$C010 mode=hold in=func_C000\n", {{0xC010, FIXED, {0x90, 0x00}}},
         "func_C000 straight=9 exits=rts"},
        {"a call record's place whose JSR the fixed bytes already hold",
         "translation func_C000 family=code\ntranslation func_D000 family=code\ncall site=$C008 mode=inline label=func_D000 in=func_C000\n",
         {{0xC008, FIXED, {0x20, 0x00, 0xD0}}},
         "func_C000 inlined=func_D000 exits=rts"},
    };
    // SCOPED_TRACE prefixes any failure inside expect_laid with the case's name, since all the
    // cases share one test.
    for (const LaidCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The Cartridge is a temporary bound to expect_laid's const reference and lives until the
        // end of this statement.
        expect_laid(Cartridge(c.records, c.stated), c.row);
    }
}

// Table rows give each case's target as a translation, a bare address, an inline routine or a
// body's entry, and may give a case's cycles. Each row is backed by table_jump and table_case
// records.
TEST(RowImage, TableLinesGetTheirWordsAndThePathToTheirJump) {
    // A bank-5 jump site at $8010 with five cases. The case records make case 3 run func_E100 in
    // line and case 4 enter body_E200 at index 0, matching the row's inline: and body(index)
    // forms.
    std::string records =
        "translation func_8000_b5 family=code\ntranslation func_8200_b5 family=code\ntranslation func_E000 family=code\n"
        "translation func_E100 family=code\nbody body_E200 family=code\nstub func_E200 body=body_E200 index=0\n"
        "table_jump site=$8010/b5 cases=5\n"
        "table_case site=$8010/b5 case=3 mode=inline label=func_E100\n"
        "table_case site=$8010/b5 case=4 mode=body body=body_E200 index=0\n";
    // The laid image must hold at the site the words for all five cases, and cycles.0=43 must
    // match what case 0 costs from its place.
    expect_laid(Cartridge(records),
                "table site=$8010/b5 cases=5 case.0=func_8200_b5 case.1=$9000 case.2=func_E000 case.3=inline:func_E100 "
                "case.4=body_E200(0) cycles.0=43");
    // A fixed-bank site switches to the bank its cases call.
    std::string fixed_site = "translation func_C000 family=code\ntranslation func_8200_b5 family=code\n"
                             "translation func_FFAC family=code\ntable_jump unit=func_C000 cases=2\n";
    // Here the table_jump record names the unit instead of a site, and the row's site=$C020 lies
    // in that unit. Case 0 is a bank-5 translation, and case 1 is $7000, below the $8000 window.
    expect_laid(Cartridge(fixed_site), "table site=$C020 unit=func_C000 cases=2 case.0=func_8200_b5 case.1=$7000");
    // The label row of the same unit, through its table jump.
    expect_laid(Cartridge(records), "func_8000_b5 exits=table:$8010 inlined=func_E100");
}

// One row that must be refused, with the exact reason expected.
struct RefusedCase {
    const char* what;
    std::string records;
    std::vector<Bytes> stated;
    // The line handed to lay_row_image.
    std::string row;
    // Compared whole, so the wording of each reason, its line references and its numbers are all
    // part of what is tested.
    std::string why;
};

// Each expected reason names the key that cannot hold and the rule that forbids it. The cycle
// cases give a bound of 2 to 8 cycles per instruction: 3 instructions cost at least 6, and 2 cost
// at most 16.
TEST(RowImage, RowsNoImageCanSatisfyAreRefusedWithTheReason) {
    const std::string one = "translation func_C000 family=code\n";
    // In the reach case, the fixed branch at $C020 is the unit's own record. The reason counts
    // what the free bytes up to $10000 can make: 11 to 16381 instructions, then 13 to 16383 with
    // the fixed one and one of the run's own. That range never comes down to the straight=2 the
    // row asks for.
    const std::vector<RefusedCase> cases = {
        {"too few cycles", one, {}, "func_C000 straight=3 cycles=4 exits=rts",
         "t.txt:1: func_C000: straight=3 cycles=4: 3 instructions cost at least 6"},
        {"too many cycles", one, {}, "func_C000 straight=2 cycles=17 exits=rts",
         "t.txt:1: func_C000: straight=2 cycles=17: 2 instructions cost at most 16"},
        {"a straight path longer than the decode", one, {}, "func_C000 instructions=2 straight=3",
         "t.txt:1: func_C000: straight=3 instructions=2: the straight path's instructions are among those reached"},
        {"the limit without its exit", one, {}, "func_C000 limit=yes exits=rts",
         "t.txt:1: func_C000: limit=yes but exits do not name limit: the limit is an exit of the decode that reaches it"},
        {"first above the entry", one, {}, "func_C000 first=$C002 exits=rts",
         "t.txt:1: func_C000: first=$C002 lies above the entry $C000, an instruction of the decode"},
        {"a BRK where a fixed byte is no BRK", one, {{0xC010, FIXED, {0x60}}}, "func_C000 exits=brk:$C010",
         "t.txt:1: func_C000: exits name brk:$C010, but the fixed byte at $C010 is $60"},
        {"a table jump without a record", one, {}, "func_C000 exits=table:$C005",
         "t.txt:1: func_C000: exits name table:$C005, but no table_jump record names $C005 or func_C000"},
        {"a dispatched JMP that the decode holds", one, {}, "func_C000 exits=jmp:$C010",
         "t.txt:1: func_C000: exits name jmp:$C010, but a JMP to $C010 stays in the decode of func_C000"},
        {"a branch that the decode holds", one, {}, "func_C000 exits=branch:$C010,rts",
         "t.txt:1: func_C000: exits name branch:$C010, but a branch to $C010 stays in the decode of func_C000: no "
         "translation starts there and the family holds such targets"},
        {"a banked call from the fixed bank", one + "translation func_8000_b2 family=code\n", {},
         "func_C000 calls=func_8000_b2 exits=rts",
         "t.txt:1: func_C000: calls name func_8000_b2, but a JSR from func_C000 to $8000 goes through the dispatcher, and no "
         "record gives it otherwise"},
        {"a call that a routine in line takes", one + "translation func_D000 family=code\ninline func_D000\n", {},
         "func_C000 calls=func_D000 exits=rts",
         "t.txt:1: func_C000: calls name func_D000, but a JSR from func_C000 to $D000 runs func_D000 in line, and no record "
         "gives it otherwise"},
        {"only branches that leave, in a swept decode", "translation func_C000 family=sweep\n", {},
         "func_C000 exits=branch:$BFF0",
         "t.txt:1: func_C000: exits name no exit that ends the straight path (branch:$BFF0): it can end without one only at "
         "a JMP back into it, and in this family every JMP leaves"},
        // (A filler may hold the first two of fixed bytes as its operand, not the fifth.)
        {"a fixed exit in the way", one, {{0xC002, FIXED, {0xEA, 0xEA, 0xEA, 0xEA, 0x60}}}, "func_C000 exits=brk:$C010",
         "t.txt:1: func_C000: the straight path from $C000 to brk:$C010: the fixed RTS at $C006 ends the decode before $C010"},
        {"a table's case count", one + "table_jump site=$C010 cases=3\n", {}, "table site=$C010 cases=4",
         "t.txt:1: table: cases=4, but the table_jump record at m.txt:7 gives 3"},
        {"a case that its record runs in line", one + "translation func_D000 family=code\ntable_jump site=$C010 cases=2\n"
                                                      "table_case site=$C010 case=1 mode=inline label=func_D000\n", {},
         "table site=$C010 cases=2 case.1=func_D000",
         "t.txt:1: table: case.1=func_D000, but the case record at m.txt:9 makes it inline:func_D000"},
        {"a case's cycles that its place does not give", one + "table_jump site=$C0F8 cases=4\n", {},
         "table site=$C0F8 cases=4 cycles.3=43",
         "t.txt:1: table: cycles.3=43, but the words of case 3 at $C101 make it 45"},
        {"a record of the unit out of its path's reach", one + "branch site=$C020 mode=hold in=func_C000\n",
         {{0xC020, FIXED, {0x90, 0x00}}}, "func_C000 straight=2 exits=rts",
         "t.txt:1: func_C000: the straight path from $C000 to rts: up to $10000 the free bytes take 11 to 16381 instructions, "
         "with 1 fixed instruction (BCC $C022 at $C020) and 1 of its own the run holds 13 to 16383, it needs 2"},
        {"a case word on fixed bytes", one + "translation func_D000 family=code\ntable_jump site=$C010 cases=2\n",
         {{0xC015, FIXED, {0x12, 0x34}}}, "table site=$C010 cases=2 case.1=func_D000",
         "t.txt:1: table: case.1 needs the word $D000 at $C015, where the fixed bytes $12 $34 stand"},
    };
    // Fresh cartridge per case; the refusal must equal the expected reason character for
    // character.
    for (const RefusedCase& c : cases) {
        // Labels a mismatch with the case name, since the expected texts differ only in detail.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(Cartridge(c.records, c.stated), c.row), c.why);
    }
}

// until= checks the run up to an always-taken branch on the bytes as they are: its figures, a
// site the straight path does not reach and a value of another form are differences, and no image
// is laid for it.
TEST(RowImage, AnUntilRunIsCheckedOnTheBytesAndNeverLaid) {
    // PHP; CLC; BCC $C010: the branch always leaves, and what follows it is filler.
    const Cartridge c("translation func_C000 family=code\n", {{0xC000, FIXED, {0x08, 0x18, 0x90, 0x0C}}});
    // The until= rows are checked on this cartridge as built; only the last check tries to lay
    // one.
    ASSERT_TRUE(c.ok) << c.manifest_error;
    // Each line with its full list of expected differences, empty meaning the row holds. The
    // passing lines fix the figures: up to $C001, 2 instructions and 5 cycles; up to $C002, 3
    // instructions and 7 cycles. Wrong figures, a site past the branch, and a value with only two
    // parts each give exactly one difference.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"func_C000 until=$C002,3,7", {}},
        {"func_C000 until=$C001,2,5", {}},
        {"func_C000 until=$C002,3,8",
         {"t.txt:1: func_C000 until $C002: the table says 3 instructions, 8 cycles, the decode gives 3 instructions, 7 cycles"}},
        {"func_C000 until=$C002,2,7",
         {"t.txt:1: func_C000 until $C002: the table says 2 instructions, 7 cycles, the decode gives 3 instructions, 7 cycles"}},
        {"func_C000 until=$C003,3,7", {"t.txt:1: func_C000 until: the straight path does not reach $C003"}},
        {"func_C000 until=$C002,3", {"t.txt:1: until=$C002,3 is not $XXXX,instructions,cycles"}},
    };
    // The structured binding names each line and its expected differences.
    for (const auto& [line, differences] : cases) {
        SCOPED_TRACE(line);
        // c.prg is the cartridge with filler and fixed bytes, not a laid image, so what follows
        // the branch never matters.
        EXPECT_EQ(check_row_on_image(c.manifest, c.prg, row_of(line)), differences);
    }
    // Laying refuses an until= row even when it holds on the stated bytes.
    EXPECT_EQ(refusal(c, "func_C000 until=$C002,3,7"),
              "t.txt:1: func_C000: until=$C002,3,7 is checked on stated bytes only: no image is laid for it");
}

// instep= names where a decode falls in step with another: the first instruction of its straight
// path that starts an instruction of the other's decode, after so many of its own, and the same
// instructions from there (of the same bank); or that it never does. The laid image holds it where the other decode's
// bytes are fixed; where it does not hold, no image is laid and the refusal says why.
TEST(RowImage, InStepPointsAreCheckedAndLaidOnlyWhereTheyHold) {
    // A value that is none of the forms.
    auto malformed = [](const std::string& value) { return "t.txt:1: instep=" + value + " is not " + INSTEP_FORMS; };
    // LDA #$EA; NOP; RTS: the decode of $C001 runs NOP, NOP, RTS and is in step at $C002.
    const std::string records = "translation func_C000 family=code\ntranslation func_C001 family=code\n"
                                "translation func_C002 family=code\ntranslation func_D000 family=code\n"
                                "translation func_8000_b2 family=code\ntranslation func_8001_b3 family=code\n"
                                "body body_D100 family=code\nstub func_D100 body=body_D100 index=0\n"
                                "stub func_D104 body=body_D100 index=1\ntranslation func_D105 family=code\n"
                                "translation func_C100 family=code\ntranslation func_C104 family=code\n"
                                "translation func_C108 family=code\npart part_C108 owner=func_C108 start=$C10A\n"
                                "translation func_C109 family=code\ntranslation func_C110 family=code\n"
                                "translation func_C118 family=code\ntranslation func_8000_b7 family=code\n"
                                "translation func_8001_b7 family=code\ntranslation func_BFFE_b7 family=code\n"
                                "translation func_C11C family=code\ntranslation func_C120 family=code\n"
                                "call site=$C120 mode=body body=body_D100 index=1\ntranslation func_C124 family=code\n"
                                "inline func_D000 in=func_C124\ntranslation func_C130 family=code\n"
                                "part part_C130 owner=func_C130 start=$C132\nbody body_C131 family=code\n"
                                "stub func_C131 body=body_C131 index=0\npart_held part=part_C130 in=body_C131\n";
    // A shared body: its entry $D100 an RTS, its entry $D104 LDA #$EA; NOP; RTS, which $D105 joins.
    const Cartridge c(records, {{0xC000, FIXED, {0xA9, 0xEA, 0xEA, 0x60}}, {0xD000, FIXED, {0x60}},
                                {0xD100, FIXED, {0x60, 0x60, 0x60, 0x60, 0xA9, 0xEA, 0xEA, 0x60}},
                                {0x8000, 2, {0xA9, 0xEA, 0xEA, 0x60}}, {0x8000, 3, {0xA9, 0xEA, 0xEA, 0x60}},
                                // BCC $C103; RTS; NOP; NOP; JMP $C001: the branch's path runs into
                                // $C104's decode and on into $C001's.
                                {0xC100, FIXED, {0x90, 0x01, 0x60, 0xEA, 0xEA, 0x4C, 0x01, 0xC0}},
                                // NOP; NOP; the part from $C10A: NOP; RTS.
                                {0xC108, FIXED, {0xEA, 0xEA, 0xEA, 0x60}},
                                // NOP; BRK; NOP; RTS; and JSR $C104; RTS.
                                {0xC110, FIXED, {0xEA, 0x00, 0xEA, 0x60}}, {0xC118, FIXED, {0x20, 0x04, 0xC1, 0x60}},
                                // JMP $C11C: the idle loop.
                                {0xC11C, FIXED, {0x4C, 0x1C, 0xC1}},
                                // NOP; NOP; the part from $C132: NOP; RTS, which the body of $C131
                                // holds in line.
                                {0xC130, FIXED, {0xEA, 0xEA, 0xEA, 0x60}},
                                // JSR $D104, the body's case; JSR $D000, held in line.
                                {0xC120, FIXED, {0x20, 0x04, 0xD1, 0x60, 0x20, 0x00, 0xD0, 0x60}},
                                // Bank 7's $BFFE is the fixed bank's $FFFE: NOP; NOP, then on at $C000.
                                {0xFFFE, FIXED, {0xEA, 0xEA}}});
    // All instep cases share this one cartridge. Its records and fixed runs form small decodes
    // that fall in step with one another: across banks, through a shared body, through a part
    // split off and held in line, and past a BRK.
    ASSERT_TRUE(c.ok) << c.manifest_error;
    // The forms tested are LABEL@$ADDR with an optional count, LABEL,count, LABEL@by$ADDR as an
    // upper bound, never:LABEL, a bare address as the label, and via= sites by address or by path
    // position, joined with +. Several points join with ;. Example: func_C001 runs NOP, NOP, RTS
    // from $C001 and meets func_C000's decode at $C002 after 1, since LDA #$EA at $C000 covers two
    // bytes. The same bytes in banks 2 and 3 are still refused, because the instructions at $8002
    // belong to different banks.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"func_C001 instep=func_C000@$C002,1 straight=3", {}},
        {"func_C002 instep=func_C000@$C002,0;func_C001@$C002,0", {}},
        {"func_C000 instep=func_C001@$C002,1", {}},
        {"func_C001 instep=func_C000@$C002", {}},
        {"func_C001 instep=func_C000@$C003",
         {"t.txt:1: func_C001 in step with func_C000: the table says at $C003, the decode gives at $C002, after 1"}},
        {"func_C001 instep=func_C000@$C003,2",
         {"t.txt:1: func_C001 in step with func_C000: the table says after 2, at $C003, the decode gives after 1, at $C002"}},
        {"func_C002 instep=func_C001@$C003,1",
         {"t.txt:1: func_C002 in step with func_C001: the table says after 1, at $C003, the decode gives after 0, at $C002"}},
        {"func_C001 instep=func_D000@$C002,1",
         {"t.txt:1: func_C001 in step with func_D000: the table says after 1, at $C002, the decode gives no instruction start "
          "of that decode on its straight path"}},
        {"func_8001_b3 instep=func_8000_b2@$8002,1",
         {"t.txt:1: func_8001_b3 in step with func_8000_b2 at $8002: the table says the same instructions, the decode gives "
          "NOP of $8002/b3 in this decode, NOP of $8002/b2 in that one"}},
        {"func_D105 instep=body_D100@$D106,1;func_D104@$D106,1", {}},
        {"func_D105 instep=func_D100@$D106,1",
         {"t.txt:1: func_D105 in step with func_D100: the table says after 1, at $D106, the decode gives no instruction start "
          "of that decode on its straight path"}},
        // never:LABEL: no instruction of the straight path starts where one of LABEL's decode
        // starts, in the same bank.
        {"func_C001 instep=never:func_D000", {}},
        {"func_8001_b3 instep=never:func_8000_b2", {}},
        {"func_D105 instep=never:func_D100;func_D104@$D106,1", {}},
        {"func_C001 instep=never:func_C000",
         {"t.txt:1: func_C001 in step with func_C000: the table says never, the decode gives after 1, at $C002"}},
        {"func_C000 instep=never:func_C002",
         {"t.txt:1: func_C000 in step with func_C002: the table says never, the decode gives after 1, at $C002"}},
        {"func_D105 instep=never:body_D100",
         {"t.txt:1: func_D105 in step with body_D100: the table says never, the decode gives after 1, at $D106"}},
        {"func_C001 instep=never:func_C005", {"t.txt:1: instep: func_C005 is not a translation, part or body of the manifest"}},
        {"func_C001 instep=never:", {malformed("never:")}},
        {"func_C001 instep=never:func_C000@$C002", {malformed("never:func_C000@$C002")}},
        {"func_C001 instep=func_C005@$C002,1", {"t.txt:1: instep: func_C005 is not a translation, part or body of the manifest"}},
        {"func_C001 instep=func_C000@C002,1", {malformed("func_C000@C002,1")}},
        {"func_C001 instep=func_C000@$C00", {malformed("func_C000@$C00")}},
        // A count without a place, and a bound: the place found is at or below it. From the place
        // found both decodes hold the same instructions, whichever entry of a body holds it.
        {"func_C001 instep=func_C000,1", {}},
        {"func_C001 instep=func_C000,2",
         {"t.txt:1: func_C001 in step with func_C000: the table says after 2, the decode gives after 1, at $C002"}},
        {"func_C001 instep=func_D000,1",
         {"t.txt:1: func_C001 in step with func_D000: the table says after 1, the decode gives no instruction start "
          "of that decode on its straight path"}},
        {"func_C001 instep=func_C000@by$C002", {}},
        {"func_C001 instep=func_C000@by$C003", {}},
        {"func_C001 instep=func_C000@by$C002,1", {}},
        {"func_C001 instep=func_C000@by$C001",
         {"t.txt:1: func_C001 in step with func_C000: the table says by $C001, the decode gives at $C002, after 1"}},
        {"func_C001 instep=func_C000@by$C003,2",
         {"t.txt:1: func_C001 in step with func_C000: the table says after 2, by $C003, the decode gives after 1, at $C002"}},
        {"func_D105 instep=body_D100,1;func_D104@by$D106", {}},
        {"func_8001_b3 instep=func_8000_b2,1",
         {"t.txt:1: func_8001_b3 in step with func_8000_b2 at $8002: the table says the same instructions, the decode gives "
          "NOP of $8002/b3 in this decode, NOP of $8002/b2 in that one"}},
        {"func_8001_b3 instep=func_8000_b2@by$8003",
         {"t.txt:1: func_8001_b3 in step with func_8000_b2 at $8002: the table says the same instructions, the decode gives "
          "NOP of $8002/b3 in this decode, NOP of $8002/b2 in that one"}},
        {"func_C100 instep=func_C104,2,via=$C100;func_C000@by$C002,via=$C100+$C105", {}},
        {"func_C100 instep=func_C104,2,via=$C102",
         {"t.txt:1: instep: func_C104,2: RTS at $C102 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_C100 instep=func_C104@by$C104,3,via=$C100",
         {"t.txt:1: func_C100 in step with func_C104 via $C100: the table says after 3, by $C104, the decode gives "
          "after 2, at $C104"}},
        {"func_C001 instep=func_C000", {malformed("func_C000")}},
        {"func_C001 instep=func_C000,via=$C001", {malformed("func_C000,via=$C001")}},
        {"func_C001 instep=func_C000,x", {malformed("func_C000,x")}},
        {"func_C001 instep=func_C000@by", {malformed("func_C000@by")}},
        {"func_C001 instep=func_C000@by$C0", {malformed("func_C000@by$C0")}},
        {"func_C001 instep=func_C000@on$C002", {malformed("func_C000@on$C002")}},
        // via=: the path that takes the transfers at the sites, in order: a branch held in the
        // decode, a JMP or JSR into another translation, a shared body's case or a routine held in
        // line, the call of a part, the run past a BRK.
        {"func_C100 instep=func_C104@$C104,2,via=$C100", {}},
        {"func_C100 instep=func_C104@$C104,via=$C100", {}},
        {"func_C100 instep=func_C000@$C002,5,via=$C100+$C105", {}},
        {"func_C118 instep=func_C104@$C104,1,via=$C118", {}},
        {"func_C109 instep=part_C108@$C10A,1,via=$C10A", {}},
        // Where one decode calls a split part at the code the other holds in line, both go on
        // in step through the part's decode.
        {"func_C131 instep=func_C130@$C131,0", {}},
        {"func_C130 instep=func_C131@$C131,1", {}},
        {"func_C130 instep=func_C131@$C131,1;part_C130@$C132,2,via=$C132", {}},
        {"func_C110 instep=$C112@$C112,2,via=$C111", {}},
        {"func_C100 instep=func_C104@$C104,3,via=$C100",
         {"t.txt:1: func_C100 in step with func_C104 via $C100: the table says after 3, at $C104, the decode gives "
          "after 2, at $C104"}},
        {"func_C100 instep=func_C104@$C104,2",
         {"t.txt:1: func_C100 in step with func_C104: the table says after 2, at $C104, the decode gives no "
          "instruction start of that decode on its straight path"}},
        {"func_C100 instep=func_C104@$C104,2,via=$C100+$C104",
         {"t.txt:1: instep: func_C104@$C104: NOP at $C104 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_C100 instep=func_C104@$C104,2,via=$C102",
         {"t.txt:1: instep: func_C104@$C104: RTS at $C102 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_C100 instep=func_C104@$C104,2,via=$C105",
         {"t.txt:1: instep: func_C104@$C104: $C105 is not met on the path from the entry"}},
        {"func_C100 instep=func_C104@$C104,2,via=$C105+$C100",
         {"t.txt:1: instep: func_C104@$C104: $C105 is not met on the path from the entry"}},
        // A site by its place on the path: the K-th instruction from the entry, the transfers
        // before it counted.
        {"func_C100 instep=func_C104@$C104,2,via=1", {}},
        {"func_C100 instep=func_C000@$C002,5,via=1+4", {}},
        {"func_C100 instep=func_C000@$C002,5,via=$C100+4", {}},
        {"func_C100 instep=func_C104@$C104,2,via=2",
         {"t.txt:1: instep: func_C104@$C104: RTS at $C102 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_C100 instep=func_C000@$C002,5,via=1+3",
         {"t.txt:1: instep: func_C000@$C002: NOP at $C104 is no branch, JMP, JSR, BRK or call of a part"}},
        {"func_C100 instep=func_C104@$C104,2,via=4",
         {"t.txt:1: instep: func_C104@$C104: instruction 4 is not met on the path from the entry"}},
        {"func_C100 instep=func_C104@$C104,3,via=1",
         {"t.txt:1: func_C100 in step with func_C104 via instruction 1: the table says after 3, at $C104, the decode gives "
          "after 2, at $C104"}},
        {"func_C120 calls=body_D100(1) instep=func_D104@$D104,1,via=$C120", {}},
        {"func_C124 inlined=func_D000 instep=func_D000@$D000,1,via=$C124", {}},
        {"func_C124 instep=func_D000@$D000,1",
         {"t.txt:1: func_C124 in step with func_D000: the table says after 1, at $D000, the decode gives no "
          "instruction start of that decode on its straight path"}},
        {"func_C11C instep=func_C000@$C002,via=$C11C",
         {"t.txt:1: instep: func_C000@$C002: JMP $C11C at $C11C is an idle loop: the path goes nowhere from it"}},
        {"func_C109 instep=part_C108@$C10A,1",
         {"t.txt:1: func_C109 in step with part_C108: the table says after 1, at $C10A, the decode gives no "
          "instruction start of that decode on its straight path"}},
        {"func_C110 instep=$C112@$C112,2",
         {"t.txt:1: func_C110 in step with $C112: the table says after 2, at $C112, the decode gives no instruction "
          "start of that decode on its straight path"}},
        // An address label: the decode from that address in the row's bank.
        {"func_C001 instep=$C000@$C002,1", {}},
        {"func_C001 instep=never:$C000",
         {"t.txt:1: func_C001 in step with $C000: the table says never, the decode gives after 1, at $C002"}},
        {"func_C001 instep=never:$D000", {}},
        {"func_8001_b3 instep=$8000@$8002,1", {}},
        {"func_C001 instep=$C000@$C003,1",
         {"t.txt:1: func_C001 in step with $C000: the table says after 1, at $C003, the decode gives after 1, at $C002"}},
        {"func_C001 instep=$7000@$C002,1",
         {"t.txt:1: instep: $7000 has no decode: $7000 is no address of the fixed bank"}},
        {"func_8001_b3 instep=$C000@$C002,1",
         {"t.txt:1: func_8001_b3 in step with $C000: the table says after 1, at $C002, the decode gives no "
          "instruction start of that decode on its straight path"}},
        // Bank 7 is the fixed bank seen at $8000: a point in the other window is written in the
        // other decode's addresses.
        {"func_8001_b7 instep=func_C000@$C002,1", {}},
        {"func_C001 instep=func_8000_b7@$8002,1", {}},
        {"func_8001_b7 instep=func_C000@$8002,1",
         {"t.txt:1: func_8001_b7 in step with func_C000: the table says after 1, at $8002, the decode gives after 1, "
          "at $C002"}},
        {"func_8001_b3 instep=func_C000@$C002,1",
         {"t.txt:1: func_8001_b3 in step with func_C000: the table says after 1, at $C002, the decode gives no "
          "instruction start of that decode on its straight path"}},
        {"func_BFFE_b7 instep=func_C000@$C000,2", {}},
        {"func_C001 instep=func_C000@$C002,1,via=", {malformed("func_C000@$C002,1,via=")}},
        {"func_C001 instep=func_C000@$C002,via=$C00", {malformed("func_C000@$C002,via=$C00")}},
        {"func_C001 instep=func_C000@$C002,1,via=$C001+", {malformed("func_C000@$C002,1,via=$C001+")}},
        {"func_C001 instep=func_C000@$C002,1,via=0", {malformed("func_C000@$C002,1,via=0")}},
        {"func_C001 instep=func_C000@$C002,1,via=1A", {malformed("func_C000@$C002,1,via=1A")}},
        {"func_C001 instep=func_C000@$C002,1,via=12345", {malformed("func_C000@$C002,1,via=12345")}},
        {"func_C001 instep=$C00@$C002,1", {malformed("$C00@$C002,1")}},
        {"func_C001 instep=func_C000@$C002,", {malformed("func_C000@$C002,")}},
    };
    // Checked on the stated cartridge directly; each line's whole list of differences must match,
    // in order.
    for (const auto& [line, differences] : cases) {
        SCOPED_TRACE(line);
        // An empty expected list requires that the checker find nothing at all for the line.
        EXPECT_EQ(check_row_on_image(c.manifest, c.prg, row_of(line)), differences);
    }
    // Only the row's own decode is laid. The point holds because the bytes of func_C000's decode
    // at $C000-$C003 are all fixed.
    expect_laid(c, "func_C001 instep=func_C000@$C002,1 straight=3 exits=rts");
    // A point the fixed bytes contradict cannot be made to hold by laying. The refusal quotes the
    // row's key, then the checker's difference on the laid image.
    EXPECT_EQ(refusal(c, "func_C001 instep=func_C000@$C003,2 exits=rts"),
              "t.txt:1: func_C001: instep=func_C000@$C003,2 does not hold on the image laid for the row's own decode, and no "
              "image is laid for the decodes it falls in step with: t.txt:1: func_C001 in step with func_C000: the table says "
              "after 2, at $C003, the decode gives after 1, at $C002");
    // never: holds against func_D000, whose decode starts at $D000, away from the path
    // $C001-$C003.
    expect_laid(c, "func_C001 instep=never:func_D000 straight=3 exits=rts");
    // Two points under one key joined by ;, a count and a bound, both naming func_C000.
    expect_laid(c, "func_C001 instep=func_C000,1;func_C000@by$C003 straight=3 exits=rts");
    // A bound below the place actually found, $C002, is refused with the same wrapping as a wrong
    // place.
    EXPECT_EQ(refusal(c, "func_C001 instep=func_C000@by$C001 exits=rts"),
              "t.txt:1: func_C001: instep=func_C000@by$C001 does not hold on the image laid for the row's own decode, and no "
              "image is laid for the decodes it falls in step with: t.txt:1: func_C001 in step with func_C000: the table says "
              "by $C001, the decode gives at $C002, after 1");
    // Path from $C100 taking the branch at $C100, then the JMP at $C105 into func_C001, which
    // meets func_C000 at $C002 after 5. The exits name the RTS at $C102 on the straight path and
    // that JMP.
    expect_laid(c, "func_C100 instep=func_C104@$C104,2,via=$C100;func_C000@$C002,5,via=$C100+$C105 exits=rts,jmp:func_C001");
    // An address label: the decode from $C112 in the row's bank, reached by running past the BRK
    // at $C111, which is also the row's exit.
    expect_laid(c, "func_C110 instep=$C112@$C112,2,via=$C111 exits=brk:$C111");
    // Bank 7's $8001 reads the same physical bytes as $C001, so its point is written in
    // func_C000's $C000 addresses.
    expect_laid(c, "func_8001_b7 instep=func_C000@$C002,1 straight=3 exits=rts");
    // $7000 is in no PRG window, so there is no decode to be in step with on any image.
    EXPECT_EQ(refusal(c, "func_C001 instep=$7000@$C002,1 exits=rts"),
              "t.txt:1: func_C001: instep=$7000@$C002,1 does not hold on the image laid for the row's own decode, and no "
              "image is laid for the decodes it falls in step with: t.txt:1: instep: $7000 has no decode: $7000 is no address "
              "of the fixed bank");
    // via=$C109 names a NOP, not a transfer, so no laid bytes could make the path turn there.
    EXPECT_EQ(refusal(c, "func_C109 instep=part_C108@$C10A,1,via=$C109 exits=part:part_C108"),
              "t.txt:1: func_C109: instep=part_C108@$C10A,1,via=$C109 does not hold on the image laid for the row's own "
              "decode, and no image is laid for the decodes it falls in step with: t.txt:1: instep: part_C108@$C10A: NOP at "
              "$C109 is no branch, JMP, JSR, BRK or call of a part");
    // never: is refused when the fixed bytes already put the two decodes in step at $C002.
    EXPECT_EQ(refusal(c, "func_C001 instep=never:func_C000 exits=rts"),
              "t.txt:1: func_C001: instep=never:func_C000 does not hold on the image laid for the row's own decode, and no "
              "image is laid for the decodes it falls in step with: t.txt:1: func_C001 in step with func_C000: the table says "
              "never, the decode gives after 1, at $C002");
}

}  // namespace
