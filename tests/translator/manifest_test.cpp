// The translator's manifest checks: every malformed or inconsistent manifest is refused with a
// message that names the file and line, and a translator run that fails writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../runtime/crc32.h"
#include "hostile_files.h"
#include "manifest.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The error of reading the text as one manifest file "m.txt", or "" when it is accepted.
std::string manifest_error(const std::string& text) {
    // parse_manifest_text reads the text as one file named m.txt. check_manifest runs only when
    // the parse succeeds, so a parse error is the one returned even when the text would also fail
    // the checks.
    Manifest m;
    std::string error;
    if (parse_manifest_text(text, "m.txt", "", m, &error) && check_manifest(m, &error)) return "";
    return error;
}

const std::string head = "rom prg_banks=8 mapper=1\nfamily code\n";  // lines 1 and 2

// One manifest text and the exact message it must give. what names the case when it fails, and an
// error of "" means the text must be accepted.
struct ErrorCase {
    const char* what;
    std::string text;
    std::string error;
};

TEST(ManifestChecks, RefusesMalformedLines) {
    // The rules these cases show: labels carry four upper-case hexadecimal digits, with fixed-bank
    // names at $C000 or above and banked names (_bN) below $C000. Places are written $XXXX, and a
    // banked place adds /bN with N from 0 to 7 and lies in $8000-$BFFF. cases= runs from 1 to 128
    // and index= from 0 to 4095. Keys that belong to one mode are refused under another, and each
    // message quotes the word as written.
    std::vector<ErrorCase> cases = {
        {"a word without '='", head + "translation func_C000 family\n", "m.txt:3: 'family' is not key=value"},
        {"an empty key", head + "translation func_C000 =code\n", "m.txt:3: '=code' is not key=value"},
        {"an empty value", head + "translation func_C000 family=\n", "m.txt:3: 'family=' is not key=value"},
        {"an unknown kind", head + "\n# comment\nroutine func_C000 family=code\n",
         "m.txt:5: unknown record kind 'routine'"},
        {"an unknown key", head + "translation func_C000 family=code colour=red\n",
         "m.txt:3: 'translation' has no key 'colour'"},
        {"a key twice", head + "translation func_C000 family=code family=code\n", "m.txt:3: key 'family' given twice"},
        {"a missing key", head + "translation func_C000\n", "m.txt:3: 'translation' needs family="},
        {"a kind that takes no name", head + "txs_hook func_FF59 site=$FF59\n", "m.txt:3: 'txs_hook' takes no name"},
        {"a short label", head + "translation func_C00 family=code\n",
         "m.txt:3: 'func_C00' is not a translation label (func_XXXX or func_XXXX_bN)"},
        {"a fixed-bank label below $C000", head + "translation func_8000 family=code\n",
         "m.txt:3: 'func_8000' is not a translation label (func_XXXX or func_XXXX_bN)"},
        {"a banked label above $BFFF", head + "translation func_C000_b1 family=code\n",
         "m.txt:3: 'func_C000_b1' is not a translation label (func_XXXX or func_XXXX_bN)"},
        {"a body name that is no label", head + "body body_12 family=code\n",
         "m.txt:3: 'body_12' is not a body name (body_XXXX or body_XXXX_bN)"},
        {"a part name that is no label", head + "part part_C01 owner=func_C000 start=$C010\n",
         "m.txt:3: 'part_C01' is not a part label (part_XXXX or part_XXXX_bN)"},
        {"a part without its start", head + "part part_C010 owner=func_C000\n", "m.txt:3: 'part' needs start="},
        {"a part_held without its unit", head + "part_held part=part_C000\n", "m.txt:3: 'part_held' needs in="},
        {"lower-case hexadecimal", head + "table_jump site=$e5e2 cases=1\n",
         "m.txt:3: site=$e5e2 is not an address like $C0DE"},
        {"a branch target that is no address", head + "branch site=$E000 mode=hold target=$C0\n",
         "m.txt:3: target=$C0 is not an address like $C0DE"},
        {"a banked place without its bank", head + "table_jump site=$8000 cases=1\n",
         "m.txt:3: site=$8000 needs its bank, as $8000/bN"},
        {"a bank beyond 7", head + "table_jump site=$9000/b9 cases=1\n",
         "m.txt:3: site=$9000/b9 has no bank b0-b7 after the '/'"},
        {"a banked place above $BFFF", head + "table_jump site=$C000/b1 cases=1\n",
         "m.txt:3: site=$C000/b1: a banked place lies in $8000-$BFFF"},
        {"no cases", head + "table_jump site=$E000 cases=0\n", "m.txt:3: cases=0 is not a whole number from 1 to 128"},
        {"a number with letters", head + "stub func_C000 body=body_C000 index=1x\n",
         "m.txt:3: index=1x is not a whole number from 0 to 4095"},
        {"a value out of its list", head + "family odd opcode_1b_length=2\n",
         "m.txt:3: opcode_1b_length=2 is not one of 1|3"},
        {"an unknown decode", head + "family odd decode=zigzag\n",
         "m.txt:3: decode=zigzag is not one of walk|linear|sweep"},
        {"dispatched forward targets of a linear decode", head + "family odd decode=linear forward_targets=dispatch\n",
         "m.txt:3: forward_targets=dispatch goes with decode=walk"},
        {"a rule for all of a body's cases, where records name each transfer a body keeps",
         head + "body body_C000 family=code cases=stretch\n", "m.txt:3: 'body' has no key 'cases'"},
        {"an unknown JMP rule", head + "family odd jmp_to_entry=maybe\n",
         "m.txt:3: jmp_to_entry=maybe is not one of call|local|backward_local"},
        {"an unknown rule for the library's branches", head + "family odd library_branches=bank1\n",
         "m.txt:3: library_branches=bank1 is not one of dispatch|direct"},
        {"a bad CRC", "rom prg_banks=8 mapper=1 crc32=57b7e142\n",
         "m.txt:1: crc32=57b7e142 is not eight upper-case hexadecimal digits"},
        {"a second rom record", head + "rom prg_banks=8 mapper=1\n", "m.txt:3: a second 'rom' record"},
        {"an inline call without its routine", head + "call site=$E000 mode=inline\n",
         "m.txt:3: mode=inline needs label="},
        {"a body call without its index", head + "call site=$E000 mode=body body=body_E220\n",
         "m.txt:3: mode=body needs body= and index="},
        {"an index without a body call", head + "call site=$E000 mode=direct index=3\n",
         "m.txt:3: body= and index= go with mode=body"},
        {"a trace choice of a direct call", head + "call site=$E000 mode=direct trace=none\n",
         "m.txt:3: trace= goes with mode=inline"},
        {"a bank of a dispatched call", head + "call site=$E000 mode=dispatched bank=3\n",
         "m.txt:3: bank= goes with mode=direct"},
        {"a label of a local jump", head + "call site=$E000 mode=local label=func_E000\n",
         "m.txt:3: label= does not go with mode=local"},
        {"a call with site and target", head + "call site=$E000 target=$E010 mode=dispatched\n",
         "m.txt:3: give either site= or target="},
        {"a call with neither", head + "call mode=dispatched in=func_E000\n", "m.txt:3: give either site= or target="},
        {"a banked target without its bank", head + "call target=$8000 mode=dispatched\n",
         "m.txt:3: target=$8000 needs its bank, as $8000/bN"},
        {"an unknown body-entry rule", head + "family odd body_entry_jumps=maybe\n",
         "m.txt:3: body_entry_jumps=maybe is not one of local|call"},
        {"a table jump with site and unit", head + "table_jump site=$E000 unit=func_E000 cases=2\n",
         "m.txt:3: give either site= or unit="},
        {"a table jump with neither", head + "table_jump cases=2\n", "m.txt:3: give either site= or unit="},
        {"a pin that is no byte", head + "pin site=$E000 opcode=$2\n", "m.txt:3: opcode=$2 is not a byte like $A9"},
        {"an inline rule without its routine", head + "inline trace=none\n",
         "m.txt:3: 'inline' needs the label of the routine"},
        {"an inline rule with an unknown jump rule", head + "inline func_E000 jumps=always\n",
         "m.txt:3: jumps=always is not one of yes|no"},
        {"an unknown branch rule", head + "branch site=$E000 mode=maybe\n",
         "m.txt:3: mode=maybe is not one of hold|dispatch|direct"},
        {"a label of a held branch", head + "branch site=$E000 mode=hold label=func_E000\n",
         "m.txt:3: label= goes with mode=direct"},
        {"a stack return with a return count", head + "stack_return site=$E000 returns=1\n",
         "m.txt:3: 'stack_return' has no key 'returns'"},
    };
    // EXPECT rather than ASSERT, so every case is compared in one run and a failure is labelled
    // with the case's what.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
}

TEST(ManifestChecks, RefusesDuplicates) {
    // Duplicates are named at the later line. Most messages also give the first line, but a
    // repeated body_case does not. A stub's label and a translation's label share one set of
    // names, so a stub at func_C000 collides with the translation. A table case or call given with
    // in= is a duplicate only within the same unit.
    std::vector<ErrorCase> cases = {
        {"a label twice", head + "translation func_C000 family=code\n\ntranslation func_C000 family=code\n",
         "m.txt:5: duplicate label func_C000 (first at m.txt:3)"},
        {"a stub with a translation's label",
         head + "translation func_C000 family=code\nbody body_C000 family=code\nstub func_C000 body=body_C000 index=0\n",
         "m.txt:5: duplicate label func_C000 (first at m.txt:3)"},
        {"a family twice", head + "family code\n", "m.txt:3: family 'code' defined twice"},
        {"a body twice", head + "body body_C000 family=code\nbody body_C000 family=code\n",
         "m.txt:4: body body_C000 defined twice"},
        {"a (body, index) twice",
         head + "body body_C000 family=code\nstub func_C000 body=body_C000 index=0\nstub func_C003 body=body_C000 index=0\n",
         "m.txt:5: duplicate (body, index): body_C000 index 0 (first at m.txt:4)"},
        {"a body case twice",
         head + "body body_C000 family=code\nbody_case body_C000 index=2 address=$C010\nbody_case body_C000 index=2 address=$C020\n",
         "m.txt:5: duplicate (body, index): body_C000 index 2"},
        {"a table jump twice", head + "table_jump site=$E000 cases=2\ntable_jump site=$E000 cases=3\n",
         "m.txt:4: a second table_jump at $E000"},
        {"a table case twice",
         head + "table_jump site=$E000 cases=2\ntable_case site=$E000 case=1 mode=dispatched\n"
                "table_case site=$E000 case=1 mode=direct\n",
         "m.txt:5: case 1 of $E000 given twice"},
        {"a table case of one unit twice",
         head + "table_jump site=$E000 cases=2\ntable_case site=$E000 case=1 mode=dispatched in=func_C000\n"
                "table_case site=$E000 case=1 mode=direct in=func_C000\n",
         "m.txt:5: case 1 of $E000 in func_C000 given twice"},
        {"a part twice", head + "part part_C010 owner=func_C000 start=$C010\npart part_C010 owner=func_C000 start=$C010\n",
         "m.txt:4: part part_C010 defined twice"},
        {"an end twice at one place", head + "end site=$E000\nend site=$E000\n",
         "m.txt:4: a second end record at $E000 (first at m.txt:3)"},
        {"a stack hook twice at one place", head + "txs_hook site=$E000\ntxs_hook site=$E000\n",
         "m.txt:4: a second txs_hook record at $E000 (first at m.txt:3)"},
        {"a call twice at one place of one unit",
         head + "translation func_E000 family=code\ncall site=$E003 mode=dispatched in=func_E000\n"
                "call site=$E003 mode=direct in=func_E000\n",
         "m.txt:5: a second call record at $E003 in func_E000 (first at m.txt:4)"},
        {"a unit's table jump twice", head + "table_jump unit=func_E000 cases=2\ntable_jump unit=func_E000 cases=3\n",
         "m.txt:4: a second table_jump in func_E000"},
        {"an inline rule twice", head + "inline func_E000\ninline func_E000 trace=none\n",
         "m.txt:4: inline func_E000 given twice"},
    };
    // Each case is compared whole, as in the malformed-line test.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
}

TEST(ManifestChecks, RefusesReferencesToWhatIsMissing) {
    // These texts parse, and each is refused because a record names something no other record
    // defines. The cases also show the bank and window rules. prg_banks=4 leaves banks 0-3, so b5
    // is refused; prg_banks=1 leaves only b0. A fixed-bank body's window is $C000-$FFFF and a
    // banked body's is $8000-$BFFF. A target=$9000/b2 makes any label, body or bank= of another
    // bank a conflict.
    std::vector<ErrorCase> cases = {
        {"a translation of a missing family", head + "translation func_C000 family=data\n",
         "m.txt:3: unknown family 'data'"},
        {"a body of a missing family", head + "body body_C000 family=data\nstub func_C000 body=body_C000 index=0\n",
         "m.txt:3: unknown family 'data'"},
        {"a stub of a missing body", head + "stub func_C000 body=body_C000 index=0\n",
         "m.txt:3: func_C000 refers to the missing body body_C000"},
        {"a body case of a missing body", head + "body_case body_C000 index=0 address=$C000\n",
         "m.txt:3: body_case of unknown body body_C000"},
        {"a body without entries", head + "body body_C000 family=code\n", "m.txt:3: body body_C000 has no entries"},
        {"an out_of_range index without a stub",
         head + "body body_C000 family=code out_of_range=4\nstub func_C000 body=body_C000 index=0\n",
         "m.txt:3: out_of_range=4 is not an index of body_C000"},
        {"a part of a missing translation", head + "part part_C010 owner=func_C000 start=$C010\n",
         "m.txt:3: part_C010 refers to the missing translation func_C000"},
        {"an inline call of a missing routine", head + "call site=$E000 mode=inline label=func_D000\n",
         "m.txt:3: label=func_D000 is not a translation"},
        {"a record scoped to a missing unit", head + "branch site=$E000 mode=hold in=func_D000\n",
         "m.txt:3: in=func_D000 is not a translation, body or part"},
        {"an end in a missing body", head + "end site=$E000 in=body_D000\n",
         "m.txt:3: in=body_D000 is not a translation, body or part"},
        {"a part named after another address",
         head + "translation func_C000 family=code\npart part_C010 owner=func_C000 start=$C020\n",
         "m.txt:4: part_C010 is not named after its owner func_C000 or its start"},
        {"a part outside its owner's bank",
         head + "translation func_8000_b2 family=code\npart part_8000_b2 owner=func_8000_b2 start=$C010\n",
         "m.txt:4: start=$C010/b2 lies outside the owner's bank"},
        {"two parts at one start",
         head + "translation func_C000 family=code\ntranslation func_C004 family=code\n"
                "part part_C000 owner=func_C000 start=$C010\npart part_C004 owner=func_C004 start=$C010\n",
         "m.txt:6: part_C004 starts where part_C000 starts"},
        {"a part_held of a missing part", head + "translation func_C000 family=code\npart_held part=part_C000 in=func_C000\n",
         "m.txt:4: part=part_C000 is not a part"},
        {"a direct call of a missing part", head + "call site=$E000 mode=direct label=part_E000\n",
         "m.txt:3: label=part_E000 is not a translation or part"},
        {"a body call of a missing body", head + "call site=$E000 mode=body body=body_E220 index=0\n",
         "m.txt:3: body=body_E220 is not a body"},
        {"a body call of a missing index",
         head + "body body_D000 family=code out_of_range=1\nstub func_D000 body=body_D000 index=1\n"
                "call site=$E000 mode=body body=body_D000 index=2\n",
         "m.txt:5: index=2 is not an entry of body_D000"},
        {"an inline rule of a missing routine", head + "inline func_E000\n", "m.txt:3: func_E000 is not a translation"},
        {"a unit's table jump in a missing unit", head + "table_jump unit=func_E000 cases=2\n",
         "m.txt:3: unit=func_E000 is not a translation, body or part"},
        {"a direct branch to a missing translation", head + "branch site=$E000 mode=direct label=func_D000\n",
         "m.txt:3: label=func_D000 is not a translation"},
        {"a stack return in a missing unit", head + "stack_return site=$E000 in=func_D000\n",
         "m.txt:3: in=func_D000 is not a translation, body or part"},
        {"a call into a bank the cartridge does not have", "rom prg_banks=4 mapper=1\nfamily code\ncall site=$8000/b5 mode=dispatched\n",
         "m.txt:3: $8000/b5 names a bank the cartridge does not have"},
        {"a call of a target in a bank the cartridge does not have",
         "rom prg_banks=4 mapper=1\nfamily code\ncall target=$8000/b5 mode=dispatched\n",
         "m.txt:3: $8000/b5 names a bank the cartridge does not have"},
        {"a call by target in a missing unit", head + "call target=$E000 mode=dispatched in=func_D000\n",
         "m.txt:3: in=func_D000 is not a translation, body or part"},
        {"a body of a bank the cartridge does not have", "rom prg_banks=1 mapper=1\nfamily code\nbody body_8000_b7 family=code\n"
         "body_case body_8000_b7 index=0 address=$8000\n",
         "m.txt:3: body_8000_b7 names a bank the cartridge does not have"},
        {"a table case without its table", head + "table_case site=$E000 case=0 mode=direct\n",
         "m.txt:3: table_case for $E000 without its table_jump record"},
        {"a table case past the table",
         head + "table_jump site=$E000 cases=2\ntable_case site=$E000 case=2 mode=dispatched\n",
         "m.txt:4: case 2 is beyond the 2 cases of $E000"},
        {"an inline table case of a missing routine",
         head + "table_jump site=$E000 cases=2\ntable_case site=$E000 case=0 mode=inline label=func_D000\n",
         "m.txt:4: label=func_D000 is not a translation"},
        {"a table case of a missing unit",
         head + "table_jump site=$E000 cases=2\ntable_case site=$E000 case=0 mode=dispatched in=func_D000\n",
         "m.txt:4: in=func_D000 is not a translation, body or part"},
        {"a unit's inline table case of a missing routine",
         head + "translation func_C000 family=code\ntable_jump site=$E000 cases=2\n"
                "table_case site=$E000 case=0 mode=inline label=func_D000 in=func_C000\n",
         "m.txt:5: label=func_D000 is not a translation"},
        {"a bank the cartridge does not have", "rom prg_banks=4 mapper=1\nfamily code\ntranslation func_8000_b5 family=code\n",
         "m.txt:3: func_8000_b5 names a bank the cartridge does not have"},
        {"a banked stub of a fixed-bank body", head + "body body_C000 family=code\nstub func_8000_b1 body=body_C000 index=0\n",
         "m.txt:4: func_8000_b1 lies outside the window $C000-$FFFF of body_C000"},
        {"a fixed-bank stub of a banked body", head + "body body_8000_b1 family=code\nstub func_C000 body=body_8000_b1 index=0\n",
         "m.txt:4: func_C000 lies outside the window $8000-$BFFF of body_8000_b1"},
        {"a body case below the fixed bank",
         head + "body body_FF50 family=code\nstub func_FF50 body=body_FF50 index=0\nbody_case body_FF50 index=7 address=$0000\n",
         "m.txt:5: address=$0000 lies outside the window $C000-$FFFF of body_FF50"},
        {"a banked body case in the fixed bank", head + "body body_8000_b1 family=code\nbody_case body_8000_b1 index=0 address=$C000\n",
         "m.txt:4: address=$C000 lies outside the window $8000-$BFFF of body_8000_b1"},
        {"a call by a banked target with a label of another bank",
         head + "translation func_9000_b3 family=code\ncall target=$9000/b2 mode=inline label=func_9000_b3\n",
         "m.txt:4: label=func_9000_b3 is not of bank 2, which target=$9000/b2 names"},
        {"a call by a banked target with a body of another bank",
         head + "body body_9000_b3 family=code\nbody_case body_9000_b3 index=0 address=$9000\n"
                "call target=$9000/b2 mode=body body=body_9000_b3 index=0\n",
         "m.txt:5: body=body_9000_b3 is not of bank 2, which target=$9000/b2 names"},
        {"a call by a banked target with bank= of another bank", head + "call target=$9000/b2 mode=direct bank=3\n",
         "m.txt:3: bank=3 is not bank 2, which target=$9000/b2 names"},
    };
    // Each case is compared whole, with what naming a failure.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
    // A missing rom record concerns the whole text, so its message carries no file or line.
    EXPECT_EQ(manifest_error("family code\ntranslation func_C000 family=code\n"), "the manifest has no 'rom' record");
    // The control: a manifest with every kind of record that the checks accept.
    EXPECT_EQ(manifest_error(head + "translation func_C000 family=code origin=data\nbody body_D000 family=code\n"
                                    "stub func_D000 body=body_D000 index=1\nbody_case body_D000 index=0 address=$D004\n"
                                    "table_jump site=$E000 cases=2 bank=3\ntable_case site=$E000 case=1 mode=dispatched\n"
                                    "call site=$C003 mode=direct in=func_C000\nbranch site=$C006 mode=dispatch target=$C000\n"
                                    "trace site=$C009 returns=2\ntxs_hook site=$FF59\nend site=$D008 in=body_D000\n"
                                    "part part_C000 owner=func_C000 start=$C010\npart_held part=part_C000 in=body_D000\n"
                                    "inline func_C000 trace=none\ninline func_C000 in=body_D000 jumps=yes\ncall site=$D00C mode=body body=body_D000 index=0 label=func_D000\n"
                                    "table_jump unit=func_C000 cases=3 banked=dispatched\n"
                                    "table_case unit=func_C000 case=2 mode=inline label=func_C000 trace=none\n"
                                    "pin site=$C00C opcode=$02 in=part_C000\n"
                                    "call target=$C000 mode=inline label=func_C000 in=body_D000\n"
                                    "table_case site=$E000 case=0 mode=inline label=func_C000 in=func_C000\n"
                                    "translation func_C100 family=code\npart part_C120 owner=func_C100 start=$C120\n"
                                    "inline func_D000 jumps=yes\nbranch site=$C00E mode=direct label=func_C000\n"
                                    "stack_return site=$C00F in=func_C000\n"
                                    "family data opcode_1b_length=3 decode=linear overlapping_targets=dispatch "
                                    "jmp_to_entry=backward_local jmp_indirect=zero_page body_entry_jumps=call "
                                    "library_branches=direct\n"),
              "");
}

TEST(ManifestChecks, MessagesShowNonPrintingBytesEscaped) {
    // In messages, control bytes, DEL and bytes that are not UTF-8 are written \xNN. A C1 control
    // in UTF-8 is written byte by byte, and characters that show as nothing or as a blank are
    // written <U+XXXX>, while printable UTF-8 is kept. The strings with a nul are built with an
    // explicit length (26, 32, 35), because the literal would otherwise end at the nul. The
    // expected messages keep the bytes after the nul, so the whole value is shown.
    std::vector<ErrorCase> cases = {
        {"a terminal escape in a kind", head + "trans\x1B[2Jlation func_C000 family=code\n",
         "m.txt:3: unknown record kind 'trans\\x1B[2Jlation'"},
        {"a bell in a value", head + "translation func_C000 family=co\ade\n", "m.txt:3: unknown family 'co\\x07de'"},
        {"an escape inside a key", head + "table_jump site=$E000 ca\x1Bses=1\n",
         "m.txt:3: 'table_jump' has no key 'ca\\x1Bses'"},
        {"a delete and a byte that is no UTF-8", head + "branch site=$E000 mode=ho\x7Fld\xFF\n",
         "m.txt:3: mode=ho\\x7Fld\\xFF is not one of hold|dispatch|direct"},
        {"a C1 control in UTF-8", head + "family f decode=\xC2\x9B" "31m\n",
         "m.txt:3: decode=\\xC2\\x9B31m is not one of walk|linear|sweep"},
        {"a nul", head + std::string("pin site=$E000 opcode=$0\0\n", 26),
         "m.txt:3: opcode=$0\\x00 is not a byte like $A9"},
        {"a nul inside a number", head + std::string("table_jump site=$E000 cases=1\0" "9\n", 32),
         "m.txt:3: cases=1\\x009 is not a whole number from 1 to 128"},
        {"a nul before letters in a number", head + std::string("table_jump site=$E000 cases=3\0junk\n", 35),
         "m.txt:3: cases=3\\x00junk is not a whole number from 1 to 128"},
        {"printable UTF-8 stays", head + "family f decode=caf\xC3\xA9\n",
         "m.txt:3: decode=caf\xC3\xA9 is not one of walk|linear|sweep"},
        {"a scope checked across records", head + "end site=$E000 in=func_\x1B]0;title\x07\n",
         "m.txt:3: in=func_\\x1B]0;title\\x07 is not a translation, body or part"},
        // Characters that show as nothing, or as a blank that reads as a space between words.
        {"a byte-order mark inside a line", head + "\xEF\xBB\xBFtranslation func_C000 family=code\n",
         "m.txt:3: unknown record kind '<U+FEFF>translation'"},
        {"a zero-width space", head + "translation func_C000 family=co\xE2\x80\x8B" "de\n",
         "m.txt:3: unknown family 'co<U+200B>de'"},
        {"a no-break space", head + "family f decode=walk\xC2\xA0linear\n",
         "m.txt:3: decode=walk<U+00A0>linear is not one of walk|linear|sweep"},
        {"a right-to-left override", head + "end site=$E000 in=func_\xE2\x80\xAE" "000C\n",
         "m.txt:3: in=func_<U+202E>000C is not a translation, body or part"},
        {"a tag character", head + "translation func_C000 family=code\xF3\xA0\x80\x81\n",
         "m.txt:3: unknown family 'code<U+E0001>'"},
        {"a visible character of the same block stays", head + "translation func_C000 family=\xE2\x80\xA0\n",
         "m.txt:3: unknown family '\xE2\x80\xA0'"},
    };
    // Each case is compared whole, with what naming a failure.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
}

// A quoted value over 64 bytes is cut to its first 48 bytes, followed by "..." and its full length
// in bytes. Values of up to 64 bytes are shown whole.
TEST(ManifestChecks, MessagesCutLongValues) {
    // 1 << 20 gives 1,048,576 bytes, far past the 64-byte bound.
    const std::string huge(1 << 20, 'x');
    const std::string shown = std::string(48, 'x') + "... (1048576 bytes)";
    std::vector<ErrorCase> cases = {
        {"a value", head + "translation func_C000 family=" + huge + "\n", "m.txt:3: unknown family '" + shown + "'"},
        {"a word that is no key=value", head + "translation func_C000 " + huge + "\n",
         "m.txt:3: '" + shown + "' is not key=value"},
        {"a key", head + "translation func_C000 family=code " + huge + "=1\n",
         "m.txt:3: 'translation' has no key '" + shown + "'"},
        {"a kind", head + huge + "\n", "m.txt:3: unknown record kind '" + shown + "'"},
        {"a scope checked across records", head + "end site=$E000 in=" + huge + "\n",
         "m.txt:3: in=" + shown + " is not a translation, body or part"},
        {"escaped bytes", head + "family f decode=" + std::string(100, '\a') + "\n",
         "m.txt:3: decode=" + [] {
             // 48 bells, each written as the four characters \x07. The cut counts raw bytes before
             // escaping, so the shown text is 192 characters from 48 bytes, and the length given
             // is the 100 raw bytes.
             std::string bells;
             for (int i = 0; i < 48; ++i) bells += "\\x07";
             return bells;
         }() + "... (100 bytes) is not one of walk|linear|sweep"},
        {"never inside a character", head + "family f decode=" + std::string(47, 'a') + "\xC3\xA9" + std::string(50, 'b') + "\n",
         "m.txt:3: decode=" + std::string(47, 'a') + "... (99 bytes) is not one of walk|linear|sweep"},
        {"64 bytes are shown whole", head + "family f decode=" + std::string(64, 'w') + "\n",
         "m.txt:3: decode=" + std::string(64, 'w') + " is not one of walk|linear|sweep"},
    };
    // Each case is compared whole, with what naming a failure.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
}

TEST(ManifestChecks, LineEndsInLfOrCrLfAndACrAloneIsRefused) {
    // Lines may end in LF or CR LF, and the last line may have no end. A CR not followed at once
    // by LF is refused at the line where it stands. In CR CR LF the first CR is such a CR. A
    // byte-order mark at the start of the text is refused on its own; inside a line it is an
    // unknown character, as the escape test shows.
    const std::string cr_message =
        ": a carriage return (CR, \\r) without a line feed after it: the manifest's lines end in LF or CR LF, and "
        "lines that end in CR alone are not understood";
    // Cases whose error is "" must be accepted.
    std::vector<ErrorCase> cases = {
        {"CR LF", "# a comment\r\nrom prg_banks=8 mapper=1\r\nfamily code\r\ntranslation func_C000 family=code\r\n", ""},
        {"CR LF and a line without an end", "rom prg_banks=8 mapper=1\r\nfamily code\r\ntranslation func_C000 family=code", ""},
        {"CR LF keeps the line numbers", "rom prg_banks=8 mapper=1\r\nfamily code\r\n\r\ntranslation func_C000 family=c\r\n",
         "m.txt:4: unknown family 'c'"},
        {"CR alone after a comment", "# a comment\rrom prg_banks=8 mapper=1\rfamily code\r", "m.txt:1" + cr_message},
        {"CR alone on a later line", head + "translation func_C000 family=code\rend site=$C000\n", "m.txt:3" + cr_message},
        {"CR alone at the end of the text", head + "translation func_C000 family=code\r", "m.txt:3" + cr_message},
        {"CR CR LF", head + "translation func_C000 family=code\r\r\n", "m.txt:3" + cr_message},
        {"a byte-order mark at the start", "\xEF\xBB\xBF" + head + "translation func_C000 family=code\n",
         "m.txt:1: the file begins with a byte-order mark (U+FEFF, bytes \\xEF\\xBB\\xBF); the manifest is read as "
         "UTF-8 without one"},
    };
    // Each case is compared whole, with what naming a failure.
    for (const ErrorCase& c : cases) EXPECT_EQ(manifest_error(c.text), c.error) << c.what;
}

// ---- The translator program: nothing is written unless everything translates -------------------

class TranslatorRun : public testing::Test {
protected:
    // Removes the whole run directory: manifests, cartridge, output and the captured stdout and
    // stderr files.
    void TearDown() override { fs::remove_all(dir_); }

    void SetUp() override {
        // Named by the process too: test runs of other build trees share the temporary directory.
        dir_ = fs::path(testing::TempDir()) / ("translator_run_" + std::to_string(getpid()) + "_" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory of the same name left by an earlier process with this pid is cleared first,
        // so its files cannot mix with this test's.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "manifest");
        fs::create_directories(dir_ / "out");
        // Eight banks of BRK bytes; the fixed bank has LDA #1, RTS at $C000 and a table jump
        // at $C010.
        std::vector<uint8_t> image = {'N', 'E', 'S', 0x1A, 8, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The image is the 16-byte header plus eight 16 KiB banks of zero bytes: 16 + 8 * 0x4000 =
        // 131,088 bytes. Header byte 4 gives 8 PRG banks and the high nibble of byte 6 gives
        // mapper 1, which the manifests' rom record must match.
        image.resize(16 + 8 * 0x4000, 0x00);
        // File offset 16 + 7 * 0x4000 = 114,704 begins the last bank, which the manifests address
        // as $C000.
        size_t fixed = 16 + 7 * 0x4000;
        for (uint8_t b : {0xA9, 0x01, 0x60}) image[fixed++] = b;
        fixed = 16 + 7 * 0x4000 + 0x10;
        // At $C010: JSR $E5E2 followed by the word $C000, low byte first. A manifest that
        // translates func_C010 must then give this table jump its table_jump record, which the
        // failure test relies on.
        for (uint8_t b : {0x20, 0xE2, 0xE5, 0x00, 0xC0}) image[fixed++] = b;
        std::ofstream(dir_ / "cart.nes", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                                 std::streamsize(image.size()));
    }


    // Always writes m.txt in the given directory, replacing any earlier text, so a test changes
    // its manifest by calling this again.
    void write_manifest(const std::string& text, const std::string& directory = "manifest") {
        fs::create_directories(dir_ / directory);
        std::ofstream(dir_ / directory / "m.txt") << text;
    }

    // The shell command for one run. Its stdout and stderr go to <name>.stdout and <name>.stderr
    // in the run directory, and --files passes files_, the number of translations_NN.cpp files.
    std::string translator_command(const std::string& manifest, const std::string& name) const {
        return std::string(TRANSLATOR) + " --rom " + (dir_ / "cart.nes").string() + " --manifest " +
               (dir_ / manifest).string() + " --out " + (dir_ / "out").string() + " --files " +
               std::to_string(files_) + " > " +
               (dir_ / (name + ".stdout")).string() + " 2> " + (dir_ / (name + ".stderr")).string();
    }

    // Runs the translator (after `prefix`: variables of its environment, a command that runs it);
    // returns its exit status, 128 + the signal's number when a signal ended it, and keeps what it
    // wrote to stderr.
    int translate(const std::string& prefix = "") {
        // std::system runs the line through the shell, so prefix may be variable assignments, a
        // wrapper such as timeout or setpriv, or a command ending in ';' such as ulimit.
        int status = std::system((prefix + " " + translator_command("manifest", "run")).c_str());
        stderr_ = read_text((dir_ / "run.stderr").string());
        // Whether the shell runs the translator in its own process or the shell exits with 128 + n
        // for a killed child, a SIGKILL comes back as 137 here. A plain exit gives its status.
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    // Starts the translator on the manifest in the given directory without waiting for it; what it
    // prints goes to <name>.stdout and <name>.stderr. The process is the translator itself.
    pid_t start_translator(const std::string& environment, const std::string& manifest, const std::string& name) {
        // exec makes the shell replace itself with env, which runs the translator in the same
        // process. The pid fork returns is therefore the translator's own, and SIGSTOP, SIGCONT
        // and waitpid act on it.
        std::string command = "exec env " + environment + " " + translator_command(manifest, name);
        pid_t child = fork();
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the test
            // process's atexit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        return child;
    }

    // The output directory's files by name, without the temporary files a killed run leaves and
    // without directories.
    std::map<std::string, std::string> output() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
            // Directories are skipped, so a directory planted at an output's name is absent from
            // the map.
            if (entry.is_directory()) continue;
            std::string name = entry.path().filename().string();
            // Any name holding ".tmp" is left out, so only the files a run completes are compared.
            // translation.lock is kept.
            if (name.find(".tmp") == std::string::npos) files[name] = read_text(entry.path().string());
        }
        return files;
    }

    void set_output(const std::map<std::string, std::string>& files) {
        // The directory is rebuilt from nothing, so temporaries, directories and permissions left
        // by an earlier case are gone.
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        for (const auto& [name, text] : files) write_text((dir_ / "out" / name).string(), text);
    }

    // Every entry's name, directories and temporaries included, sorted so that it can be compared
    // with a fixed list.
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "out")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::string stderr_;
    // The number of translations_NN.cpp files a run writes. With 2 they are translations_00.cpp
    // and translations_01.cpp.
    int files_ = 2;  // --files
};

// func_C000 is the LDA #$01, RTS that SetUp puts at $C000.
const std::string good = "rom prg_banks=8 mapper=1\nfamily code\ntranslation func_C000 family=code\n";

TEST_F(TranslatorRun, WritesEveryFileWhenEverythingTranslates) {
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    // The two translations_NN.cpp files follow from files_ = 2. translation.lock stays in the
    // directory after the run.
    EXPECT_EQ(written(), (std::vector<std::string>{"dispatch_table.cpp", "rom_digest.cpp", "translation.lock",
                                                   "translation.stamp", "translations.h", "translations_00.cpp",
                                                   "translations_01.cpp"}));
    // The stamp names every other file with the CRC-32 of its text.
    std::map<std::string, std::string> files = output();
    // The stamp is a heading line, then one line per file as eight upper-case hex digits of the
    // CRC-32, a space and the name. The lines run in this order: header, sources, dispatch table,
    // digest. Neither the lock nor the stamp lists itself.
    std::string listing = "# Written after every file below, which together are one translation.\n";
    for (const char* name : {"translations.h", "translations_00.cpp", "translations_01.cpp", "dispatch_table.cpp",
                             "rom_digest.cpp"}) {
        // Eight digits, a space and the terminating zero take 10 of the 16 bytes.
        char line[16];
        const std::string& text = files[name];
        std::snprintf(line, sizeof line, "%08X ", crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        listing += line + std::string(name) + "\n";
    }
    EXPECT_EQ(files["translation.stamp"], listing);
}

TEST_F(TranslatorRun, ARunKilledWhileWritingLeavesNoStamp) {
    // The complete output of one manifest, and of a second one that changes most files.
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    std::map<std::string, std::string> first = output();
    // Adding func_C003 changes every file but the ROM digest, so the two outputs differ in most
    // files.
    write_manifest(good + "translation func_C003 family=code\n");
    ASSERT_EQ(translate(), 0) << stderr_;
    std::map<std::string, std::string> second = output();
    ASSERT_EQ(second.count("translation.stamp"), 1u);
    // From the first output, the second run killed before each of its renames in turn: no stamp,
    // although some files are new and others old; the next run makes the set whole again.
    std::string kill = std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=") +
                       KILL_ON_RENAME + " KILL_AT_RENAME=";
    bool mixed = false;
    int kills = 0;
    // Kills the second run just before its 1st rename, then its 2nd, and so on. The first run left
    // untouched by a kill ends the loop. With R renames that is attempt R + 1, so kills ends at R.
    for (int rename = 1;; ++rename) {
        ASSERT_LE(rename, 10) << "the run was never completed";
        // Each attempt starts again from the first run's complete output, so each kill interrupts
        // the change from the first set to the second.
        set_output(first);
        int status = translate(kill + std::to_string(rename));
        if (status == 0) break;
        ASSERT_EQ(status, 128 + SIGKILL) << stderr_;
        ++kills;
        std::map<std::string, std::string> left = output();
        // This holds even for a kill before the first rename. The old stamp must therefore be gone
        // before any output file is replaced.
        EXPECT_EQ(left.count("translation.stamp"), 0u) << "killed at rename " << rename;
        bool has_new = false, has_old = false;
        for (const auto& [name, text] : left) {
            // A file equal in both outputs, such as the digest, counts as neither new nor old.
            has_new |= text == second[name] && text != first[name];
            has_old |= text == first[name] && text != second[name];
        }
        // Some kill must leave new and old files side by side. That shows the files are replaced
        // one by one, and that only the stamp marks a whole set.
        mixed |= has_new && has_old;
        // A plain run after each kill must produce exactly the second output, whatever mix it
        // started from.
        ASSERT_EQ(translate(), 0) << stderr_;
        EXPECT_EQ(output(), second) << "after the kill at rename " << rename;
        // The temporary the killed run left is gone too.
        for (const std::string& name : written())
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " after the kill at rename " << rename;
    }
    EXPECT_EQ(output(), second);
    // At least four kills means the second run renamed at least four files into place.
    EXPECT_GE(kills, 4);
    EXPECT_TRUE(mixed);
}

TEST_F(TranslatorRun, ARunOfAnySizeSweepsTheTemporariesThatKilledRunsLeftAndNothingElse) {
    write_manifest(good);
    fs::path out = dir_ / "out";
    // A run of six source files killed before its first rename: every file of its set waits under
    // its temporary name.
    files_ = 6;
    // Killed at the first rename, the run leaves every file of its set under its temporary name.
    ASSERT_EQ(translate(std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=") +
                        KILL_ON_RENAME + " KILL_AT_RENAME=1"),
              128 + SIGKILL)
        << stderr_;
    // The last of the six temporaries is present, so the whole set was written before any rename.
    ASSERT_TRUE(fs::exists(out / "translations_05.cpp.tmp"));
    // Beside them, regular files that a run of another size may have left, and the user's own.
    struct Planted {
        const char* name;
        bool swept;
    } planted[] = {
        {"translations_63.cpp.tmp", true},     // the last source file of the largest set
        {"translations_40.cpp.tmp7", true},    // a later attempt's name
        {"translations_12.cpp.tmp99", true},
        {"translation.stamp.tmp1", true},
        {"translations.h.tmp2", true},
        {"translations_64.cpp.tmp", false},    // beyond the largest set
        {"translations_7.cpp.tmp", false},
        {"translations_12.cpp.tmp100", false},  // not a name the translator gives a temporary
        {"translations_12.cpp.tmp0", false},
        {"translations_12.cpp.tmp01", false},
        {"translations_12.cpp.tmp.bak", false},
        {"translations_12.cpp.tmpx", false},
        {"notes.txt.tmp", false},
        {".tmp", false},
        {"translations_12.cpp", false},         // an output of a larger set, not a temporary
    };
    for (const Planted& p : planted) write_text((out / p.name).string(), "left\n");
    make_fifo((out / "translations_20.cpp.tmp").string());  // no regular file: never removed
    // Back to two sources. The run must still sweep the six-file set's temporaries 02 to 05, which
    // it would not write itself.
    files_ = 2;
    // timeout ends a run that blocks on the planted FIFO, and its status then fails the check
    // against 0.
    ASSERT_EQ(translate("timeout 30"), 0) << stderr_;
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(out / p.name), !p.swept) << p.name;
    EXPECT_TRUE(fs::is_fifo(out / "translations_20.cpp.tmp"));
    // None of the killed run's temporaries is left, neither its six sources nor its fixed files.
    for (int i = 0; i < 6; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "translations_%02d.cpp.tmp", i);
        EXPECT_FALSE(fs::exists(out / name)) << name;
    }
    for (const char* name : {"translations.h.tmp", "dispatch_table.cpp.tmp", "rom_digest.cpp.tmp", "translation.stamp.tmp"})
        EXPECT_FALSE(fs::exists(out / name)) << name;
}

TEST_F(TranslatorRun, ADirectoryAtAnOutputsNameRefusesTheRunBeforeAnythingIsReplaced) {
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    std::map<std::string, std::string> first = output();
    // A translation that changes every file but the digest.
    write_manifest(good + "translation func_C003 family=code\n");
    fs::path out = dir_ / "out";
    // Three files that the second translation changes, and the stamp.
    for (const char* name : {"translations_01.cpp", "dispatch_table.cpp", "rom_digest.cpp", "translation.stamp"}) {
        SCOPED_TRACE(name);
        set_output(first);
        fs::remove(out / name);
        // The regular file is replaced by a directory holding a file of the user's, which the run
        // must neither replace nor empty.
        fs::create_directories(out / name);
        write_text((out / name / "kept.txt").string(), "the user's\n");
        EXPECT_EQ(translate(), 1);
        EXPECT_NE(stderr_.find("cannot replace " + (out / name).string() + ": it is a directory; nothing in " +
                               out.string() + " was changed"),
                  std::string::npos)
            << stderr_;
        EXPECT_EQ(read_text((out / name / "kept.txt").string()), "the user's\n");
        // The previous set is whole, stamp included, and no temporary is left.
        std::map<std::string, std::string> expected = first;
        // output() skips directories, so the expected set is the first one without that name.
        // Every other file still equal to the first run's shows the check came before any rename.
        expected.erase(name);
        EXPECT_TRUE(output() == expected);
        for (const std::string& file : written()) EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    }
}

// Sets or clears a file's attribute flags (chattr); false where the file system has none.
bool set_attribute_flags(const fs::path& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int current = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    current = (current & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    close(fd);
    return done;
}

TEST_F(TranslatorRun, AFileThatNoRenameReplacesRefusesTheRunBeforeAnythingIsReplaced) {
    // Handing files to another user and marking a file immutable both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user or to mark it";
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    const std::map<std::string, std::string> first = output();
    // A translation that changes every file but the digest, which a protected digest does not stop.
    write_manifest(good + "translation func_C003 family=code\n");
    fs::path out = dir_ / "out";
    // The other user id the sticky cases hand files to and run the translator as.
    const uid_t nobody = 65534;
    struct Protection {
        const char* what;
        const char* file;
        int attribute_flags;  // the file marked so
        bool sticky;          // in a directory with the sticky bit, the set being nobody's but for the file
        std::string message;  // "" where the run replaces the other files
    } cases[] = {
        {"another user's file in a sticky directory", "translations_01.cpp", 0, true,
         "it belongs to another user, in a directory with the sticky bit"},
        {"an immutable file", "translations_01.cpp", FS_IMMUTABLE_FL, false, "it is marked immutable or append-only"},
        {"an append-only file", "translations_01.cpp", FS_APPEND_FL, false, "it is marked immutable or append-only"},
        {"an unchanged file of another user's", "rom_digest.cpp", 0, true, ""},
        {"an unchanged immutable file", "rom_digest.cpp", FS_IMMUTABLE_FL, false, ""},
    };
    for (const Protection& c : cases) {
        SCOPED_TRACE(c.what);
        set_output(first);
        fs::path protected_file = out / c.file;
        std::string prefix;
        // Every file becomes the other user's and the protected file root's. The directory is made
        // writable by all with the sticky bit. The run then goes as the other user, who can create
        // temporaries there but cannot rename over root's file in a sticky directory.
        if (c.sticky) {
            for (const auto& entry : fs::directory_iterator(out))
                ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
            ASSERT_EQ(lchown(protected_file.c_str(), 0, 0), 0);
            fs::permissions(out, fs::perms::all | fs::perms::sticky_bit);
            prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
        }
        // Without attribute flags on this file system the case is passed over with a note, and the
        // remaining cases still run.
        if (c.attribute_flags && !set_attribute_flags(protected_file, c.attribute_flags)) {
            std::printf("skipped: the file system marks no file so\n");
            continue;
        }
        int status = translate(prefix);
        // The flags come off at once. An immutable file cannot be removed, even by root, so
        // set_output and TearDown would fail.
        if (c.attribute_flags) {
            ASSERT_TRUE(set_attribute_flags(protected_file, 0));
        }
        // The protected file is the ROM digest, which the second translation leaves as it was. The
        // run has no need to replace it, so it succeeds and the rest of the set is new.
        if (c.message.empty()) {
            EXPECT_EQ(status, 0) << stderr_;
            EXPECT_NE(read_text((out / "translations.h").string()).find("void func_C003();"), std::string::npos);
            EXPECT_EQ(output().count("translation.stamp"), 1u);
            continue;
        }
        // A file that cannot be replaced refuses the whole run, and the first set stays as it was,
        // with its stamp and with no temporary.
        EXPECT_EQ(status, 1);
        EXPECT_NE(stderr_.find("cannot replace " + protected_file.string() + ": " + c.message + "; nothing in " +
                               out.string() + " was changed"),
                  std::string::npos)
            << stderr_;
        EXPECT_TRUE(output() == first);
        for (const std::string& file : written()) EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    }
}

// The status of a finished child as translate() gives it.
int exit_status(pid_t child) {
    // Reaps the child, mapping its status as translate() does; -1 when waitpid fails.
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Ends the children that a failed check left running or held, so that none outlives the test.
struct ChildrenEnded {
    std::vector<pid_t> children;
    ~ChildrenEnded() {
        for (pid_t child : children) {
            if (waitpid(child, nullptr, WNOHANG) != 0) continue;  // ended and reaped, or reaped before
            // waitpid with WNOHANG returns 0 for a child still running and for one that is
            // stopped. SIGKILL ends either, and the next waitpid reaps it.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

TEST_F(TranslatorRun, TwoRunsIntoOneDirectoryWriteOneAfterTheOther) {
    // Two manifests whose translations differ in most files.
    write_manifest(good, "manifest_a");
    write_manifest(good + "translation func_C003 family=code\n", "manifest_b");
    // The first run held at its second rename, when it has replaced one file of the set.
    std::string hold = std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=") +
                       KILL_ON_RENAME + " STOP_AT_RENAME=2";
    ChildrenEnded ended;
    // The first run stops just before its second rename, after replacing one file of the set.
    pid_t first = start_translator(hold, "manifest_a", "first");
    ASSERT_GT(first, 0);
    ended.children.push_back(first);
    int status = 0;
    // WUNTRACED makes waitpid report the stop, not only an exit.
    ASSERT_EQ(waitpid(first, &status, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the first run ended with " << status;
    // The second run, started meanwhile, either finishes or says that it waits for the first.
    pid_t second = start_translator("", "manifest_b", "second");
    ASSERT_GT(second, 0);
    ended.children.push_back(second);
    bool second_ended = false;
    // Polls every tenth of a second for up to 30 seconds. It stops when the second run reports
    // that it is waiting, or when it ends.
    for (int tenths = 0; tenths < 300 && !second_ended; ++tenths) {
        if (read_text((dir_ / "second.stderr").string()).find("waiting for another translator run") != std::string::npos)
            break;
        second_ended = waitpid(second, &status, WNOHANG) == second;
        if (!second_ended) usleep(100000);
    }
    // Resuming the first run lets it finish its set and end, after which the waiting second run
    // can go on.
    kill(first, SIGCONT);
    EXPECT_EQ(exit_status(first), 0) << read_text((dir_ / "first.stderr").string());
    // Ending while the first run was held would mean the second did not wait for it.
    EXPECT_FALSE(second_ended) << "the second run ended while the first one was held";
    if (!second_ended) {
        EXPECT_EQ(exit_status(second), 0) << read_text((dir_ / "second.stderr").string());
    }
    // The second run prints the waiting line and nothing else.
    EXPECT_EQ(read_text((dir_ / "second.stderr").string()),
              "corvatine_translator: waiting for another translator run that writes into " + (dir_ / "out").string() +
                  "\n");
    // The stamp names the files as they are: every one of them is the second run's.
    std::map<std::string, std::string> files = output();
    std::istringstream stamp(files["translation.stamp"]);
    std::string line;
    // Skips the heading line of the stamp.
    std::getline(stamp, line);
    int listed = 0;
    while (std::getline(stamp, line)) {
        // Each line is eight hex digits and a space, so the name begins at offset 9.
        std::string name = line.substr(9);
        const std::string& text = files[name];
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08X", crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        EXPECT_EQ(line.substr(0, 8), crc) << name << " is not the file the stamp names";
        ++listed;
    }
    // Five files listed: the header, two sources, the dispatch table and the digest.
    EXPECT_EQ(listed, 5);
    // The set that ends in place is the second run's, started later.
    EXPECT_NE(files["translations.h"].find("void func_C003();"), std::string::npos);
}

TEST_F(TranslatorRun, AFileSizeLimitIsReportedAndKeepsThePreviousFiles) {
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    std::map<std::string, std::string> before = output();
    // A second translation under a limit of 2 blocks: its dispatch table (hundreds of KiB) cannot
    // be written, while its smaller files can.
    write_manifest(good + "translation func_C003 family=code\n");
    // The ';' sets the limit in the shell before the translator starts, and the translator
    // inherits it. A write past the limit raises SIGXFSZ, which ends a process by default. The
    // expected status 1 and the EFBIG message hold only where the translator is not ended by it.
    EXPECT_EQ(translate("ulimit -f 2;"), 1);
    // The message names the temporary that could not be written and says the output of that name
    // was kept.
    EXPECT_NE(stderr_.find("cannot write " + (dir_ / "out" / "dispatch_table.cpp.tmp").string() + " (" +
                           std::strerror(EFBIG) + "); " + (dir_ / "out" / "dispatch_table.cpp").string() +
                           " is kept as it was"),
              std::string::npos)
        << stderr_;
    std::map<std::string, std::string> after = output();
    for (const auto& [name, text] : before) EXPECT_TRUE(after[name] == text) << name << " was changed";
    EXPECT_EQ(after.size(), before.size());
    for (const std::string& name : written()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(TranslatorRun, NothingPlantedInTheOutputIsReadWaitedOnOrWrittenThrough) {
    write_manifest(good);
    std::string elsewhere = (dir_ / "elsewhere.txt").string();
    write_text(elsewhere, "not the translator's\n");
    fs::path out = dir_ / "out";
    // A FIFO and a link at temporary names are left where they are. The run must succeed without
    // opening the FIFO or writing through the link.
    make_fifo((out / "translations_00.cpp.tmp").string());                   // at a temporary name
    fs::create_symlink(elsewhere, out / "translations_01.cpp.tmp");          // at a temporary name
    // A FIFO and a link at outputs' names are replaced by regular files. Replacing the link
    // changes the entry, not elsewhere.txt.
    make_fifo((out / "dispatch_table.cpp").string());                        // at an output's name
    fs::create_symlink(elsewhere, out / "translations.h");                   // at an output's name
    ASSERT_EQ(translate("timeout 30"), 0) << stderr_;
    EXPECT_EQ(read_text(elsewhere), "not the translator's\n");
    EXPECT_TRUE(fs::is_fifo(out / "translations_00.cpp.tmp"));
    EXPECT_TRUE(fs::is_symlink(out / "translations_01.cpp.tmp"));
    // symlink_status looks at the entry itself, so a link that still led to a regular file would
    // fail.
    for (const char* name : {"dispatch_table.cpp", "translations.h", "translations_00.cpp", "translations_01.cpp"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
    EXPECT_NE(read_text((out / "translations_00.cpp").string()).find("void func_C000()"), std::string::npos);
}

TEST_F(TranslatorRun, NothingPlantedAtTheLockIsWaitedOnOrWrittenThrough) {
    write_manifest(good);
    std::string elsewhere = (dir_ / "elsewhere.txt").string();
    fs::path lock = dir_ / "out" / "translation.lock";
    struct Planted {
        const char* what;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"a FIFO", [&] { make_fifo(lock.string()); }, "the lock file " + lock.string() + " is not a regular file"},
        {"a link", [&] { fs::create_symlink(elsewhere, lock); },
         "cannot open the lock file " + lock.string() + " (" + std::strerror(ELOOP) + ")"},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        // The lock of the previous case goes first, so each case plants its entry on an empty
        // name.
        fs::remove(lock);
        write_text(elsewhere, "not the translator's\n");
        c.plant();
        EXPECT_EQ(translate("timeout 30"), 1);
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << stderr_;
        EXPECT_EQ(read_text(elsewhere), "not the translator's\n");
        // Only the planted entry remains, so no output or temporary was written.
        EXPECT_EQ(written(), std::vector<std::string>{"translation.lock"});
    }
}

TEST_F(TranslatorRun, WritesNothingWhenItFails) {
    std::string manifest_path = (dir_ / "manifest" / "m.txt").string();
    struct Failure {
        const char* what;
        std::string manifest;
        std::string message;
    } failures[] = {
        {"a malformed line", good + "translation func_C003 family=code size=3\n",
         manifest_path + ":4: 'translation' has no key 'size'"},
        {"a duplicate label", good + "translation func_C000 family=code\n",
         manifest_path + ":4: duplicate label func_C000 (first at " + manifest_path + ":3)"},
        {"another cartridge", "rom prg_banks=4 mapper=1\nfamily code\ntranslation func_C000 family=code\n",
         "is not the cartridge this manifest describes: 8 PRG banks and mapper 1, expected 4 and 1"},
        {"a table jump without its record", good + "translation func_C010 family=code\n",
         "func_C010: the table jump at $C010 has no table_jump record"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        write_manifest(f.manifest);
        EXPECT_EQ(translate(), 1);
        EXPECT_NE(stderr_.find(f.message), std::string::npos) << stderr_;
        // Not even the lock file is created, so a run that fails leaves out as empty as SetUp made
        // it.
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(TranslatorRun, ItsMessagesShowTheManifestsNonPrintingBytesEscaped) {
    // A file name that would clear the screen, and a record that the image contradicts.
    fs::remove(dir_ / "manifest" / "m.txt");
    std::ofstream(dir_ / "manifest" / "e\x1B[2J.txt") << good << "call site=$C000 mode=dispatched\n";
    EXPECT_EQ(translate(), 1);
    EXPECT_NE(stderr_.find("/manifest/e\\x1B[2J.txt:4: the call record's place $C000 holds LDA #$01"), std::string::npos)
        << stderr_;
    // Every byte of stderr is printable ASCII or a newline, so no raw byte of the file name
    // reaches the terminal in any message.
    for (char c : stderr_) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

TEST_F(TranslatorRun, FailureLeavesAnEarlierOutputAlone) {
    write_manifest(good);
    ASSERT_EQ(translate(), 0) << stderr_;
    std::vector<std::string> before = written();
    std::ifstream first(dir_ / "out" / "translations_00.cpp");
    std::stringstream text;
    text << first.rdbuf();
    // The modification time is kept as well as the text, to show the file was not rewritten even
    // with equal contents.
    auto stamp = fs::last_write_time(dir_ / "out" / "translations_00.cpp");

    // func_C010 reaches the table jump at $C010, which has no table_jump record, so this run
    // fails.
    write_manifest(good + "translation func_C010 family=code\n");
    EXPECT_EQ(translate(), 1);
    EXPECT_EQ(written(), before);
    std::ifstream again(dir_ / "out" / "translations_00.cpp");
    std::stringstream text_again;
    text_again << again.rdbuf();
    EXPECT_EQ(text_again.str(), text.str());
    // An equal time shows the failed run did not touch the file at all.
    EXPECT_EQ(fs::last_write_time(dir_ / "out" / "translations_00.cpp"), stamp);
}

}  // namespace
