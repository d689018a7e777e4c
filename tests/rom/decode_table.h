// Checks a decode table (tests/rom/decode/README.md) against a translation: every line's keys
// against the summary of that translation's decode, every table line against the switch the
// translator made. Returns one message per difference, each naming file:line.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest.h"
#include "translate.h"

// One line of a decode table: a translation's or part's label (or "table" for a table-jump
// line) and the keys it states.
struct DecodeRow {
    std::string where;  // file:line
    std::string label;
    std::map<std::string, std::string> keys;
    // Keys written rom:KEY=VALUE: figures that depend on bytes no description states, so that
    // only the user's ROM can check them (check_decode_table does; the checks without it do not).
    std::map<std::string, std::string> rom_keys;
    // Keys written image:KEY=VALUE: figures that rest on bytes chosen for the images without the
    // ROM (a branch whose target is a table value that only the ROM holds), so that only those
    // images can check them (the checks without the ROM do; check_decode_table does not).
    std::map<std::string, std::string> image_keys;
    std::string malformed;  // why the line is not "LABEL key=value ...", when it is not
    bool is_table() const { return label == "table"; }
};

// The rows of a table, in line order; a malformed line is a row that says why.
std::vector<DecodeRow> parse_decode_table(const std::string& text, const std::string& file);

// The items of a comma-separated value ("rts,brk:$E45F"), empty ones dropped.
std::set<std::string> split_decode_list(const std::string& text);

// The tables of a directory: its *.txt files' names, sorted.
std::vector<std::string> decode_table_files(const std::string& dir);
// The name a file's parameterized tests carry: the file name without ".txt", every character but
// letters and digits made '_'.
std::string check_file_test_name(const std::string& file);

// Where a row's decode is looked at: the unit and the entry address in it.
struct RowUnit {
    std::string unit;   // the unit's name: the translation, its shared body, or the part
    uint32_t entry = 0;
    bool found = false;
};
RowUnit row_unit(const Manifest& manifest, const std::string& label);

// The value of an until= key, "$XXXX,N,C": the instruction the run ends at, its instructions and
// base cycles. False when the value is not of that form.
struct UntilFigure {
    uint32_t site = 0;
    int instructions = 0, cycles = 0;
};
bool parse_until(const std::string& value, UntilFigure& out);

// One point of an instep= key, "LABEL@$XXXX,N": the row's decode, after N instructions of its
// own on its straight path, reaches $XXXX, an instruction start of LABEL's decode, and from there
// renders the same instructions as LABEL's decode does; a tail of LABEL is N = 0, $XXXX its entry.
// "LABEL@$XXXX" leaves the count out, where a description gives only the place. "never:LABEL":
// the decode never falls in step with LABEL's, no instruction of its straight path starting where
// an instruction of LABEL's decode starts.
struct InStepPoint {
    std::string label;
    uint32_t site = 0;
    int instructions = 0;  // -1: not given
    bool never = false;
};
// The points of an instep= value, ';'-separated. False when one is not of that form.
bool parse_instep(const std::string& value, std::vector<InStepPoint>& out);

// Finds an analysed unit by its name; nullptr when there is none.
using UnitLookup = std::function<const Unit*(const std::string& name)>;

// The differences between one row and the decode; empty when the row holds. A table line
// looks at the units that `lookup` finds among `candidates` (every unit, when empty).
std::vector<std::string> check_decode_row(const Manifest& manifest, const UnitLookup& lookup,
                                          const std::vector<const Unit*>& candidates, const DecodeRow& row);

std::vector<std::string> check_decode_table(const Manifest& manifest, const TranslationResult& result,
                                            const std::string& text, const std::string& file);

// The translations of the fixed bank's data tables, $C000-$E43F, meet only the documented opcodes
// and the undocumented ones their rendering rules list, a translation of that range never any
// other. One message per place of a decode from such an entry (its translations and stubs) where
// it meets another, naming the opcode and the first entry whose decode meets it.
std::vector<std::string> data_decodes_unlisted_opcodes(const Manifest& manifest, const UnitLookup& lookup);
