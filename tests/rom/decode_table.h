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
#include "rom.h"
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
// "LABEL@$XXXX" leaves the count out, where a description gives only the place; "LABEL,N" leaves
// the place out, where it gives only the count; "LABEL@by$XXXX" gives a bound, where a
// description says the decode is in step by $XXXX: the place is $XXXX or one before it (the
// count may follow, as with a place). "never:LABEL":
// the decode never falls in step with LABEL's, no instruction of its straight path starting where
// an instruction of LABEL's decode starts.
// ",via=$S1+$S2" puts the point on another path than the straight one: at each site in turn the
// path takes the branch, follows the JMP, the JSR or the call of a part (or of a routine written
// in line, or a shared body) into that code, or goes on past a BRK as the decode's run does, and
// falls through everywhere else; N counts that path's instructions (the transfers included) and
// the point is the first instruction start of LABEL's decode after the last transfer. A site
// "K" (decimal, without '$') is the path's K-th instruction, counted as N counts, for a
// description that gives the transfer by its step and not by its address.
// LABEL "$XXXX" is the decode from that address in the row's own bank, made with its family's
// rules, for code that has no translation or part of its own to name. Bank 7 is the fixed bank
// seen at $8000-$BFFF: where LABEL's decode lies in the other of the two windows, $XXXX is written
// in LABEL's addresses and the row's instruction there is the one on the same ROM byte.
//
// A site of a point's path: an address, or the path's K-th instruction from the entry (the
// transfers before it included).
struct InStepSite {
    uint32_t addr = 0;
    int ordinal = 0;  // 0: the site is `addr`
    // "$XXXX" or "instruction K", for messages.
    std::string named() const;
};

struct InStepPoint {
    // What the site says: the place itself, a bound the place is at or below, or nothing (the
    // point gives only its count).
    enum class Place { At, By, None };
    std::string label;
    uint32_t site = 0;
    int instructions = -1;  // -1: not given
    bool never = false;
    std::vector<InStepSite> via;  // the sites whose transfers the path takes, in order
    Place place = Place::At;
    // A label "$XXXX": the address its decode begins at.
    bool at_address() const { return label.size() == 5 && label[0] == '$'; }
    uint32_t address() const { return uint32_t(std::stoul(label.substr(1), nullptr, 16)); }
    // The point's label with its place ("LABEL@$XXXX", "LABEL@by$XXXX"), or with its count where
    // it gives no place ("LABEL,N"), for messages.
    std::string named() const;
};
// The points of an instep= value, ';'-separated. False when one is not of that form.
bool parse_instep(const std::string& value, std::vector<InStepPoint>& out);
// What parse_instep accepts, for the messages of a value it does not.
extern const char* const INSTEP_FORMS;

// Finds an analysed unit by its name; nullptr when there is none.
using UnitLookup = std::function<const Unit*(const std::string& name)>;

// The decode from an address, made with the rules of `like` (its family) in its bank: what an
// instep= point's address label names. nullptr, with *why, where there is none.
using AddressDecoder = std::function<const Unit*(const Unit& like, uint32_t addr, std::string* why)>;
// The decodes from addresses of one image, each made once and kept while the decoder lives.
AddressDecoder address_decoder(const Manifest& manifest, const Rom& rom);

// One instruction of an instep= point's path: where it stands in which unit's decode from which
// entry.
struct PathStep {
    const Unit* unit = nullptr;
    uint32_t entry = 0;
    uint32_t addr = 0;
};
// The path of a point from the row's entry (the unit's decode from `entry`): its instructions in
// turn, taking the transfers at the sites of `via`; `after` is the index of the first instruction
// after the last transfer (0 without any). False, with *why, where a site is no transfer on the
// path or is not met on it, or its transfer leads to no decode.
bool instep_path(const Manifest& manifest, const UnitLookup& lookup, const AddressDecoder& decode_at, const Unit& unit,
                 uint32_t entry, const std::vector<InStepSite>& via, std::vector<PathStep>& path, size_t& after,
                 std::string* why);

// The differences between one row and the decode; empty when the row holds. A table line
// looks at the units that `lookup` finds among `candidates` (every unit, when empty).
// The decodes that address labels name come from `decode_at`; without one, such a point is a
// difference.
std::vector<std::string> check_decode_row(const Manifest& manifest, const UnitLookup& lookup,
                                          const std::vector<const Unit*>& candidates, const DecodeRow& row,
                                          const AddressDecoder& decode_at = nullptr);

// The rows of a table against a translation; the decodes of address labels are made from `rom`
// (none without it).
std::vector<std::string> check_decode_table(const Manifest& manifest, const TranslationResult& result,
                                            const std::string& text, const std::string& file, const Rom* rom = nullptr);

// The translations of the fixed bank's data tables, $C000-$E43F, meet only the documented opcodes
// and the undocumented ones their rendering rules list, a translation of that range never any
// other. One message per place of a decode from such an entry (its translations and stubs) where
// it meets another, naming the opcode and the first entry whose decode meets it.
std::vector<std::string> data_decodes_unlisted_opcodes(const Manifest& manifest, const UnitLookup& lookup);
