// The pieces that lay_row_image builds on: the image under construction, what the translator
// makes of an instruction laid at a place of one unit's decode, and runs of instructions that
// fall through from a start to an exit across the fixed bytes on the way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis.h"
#include "manifest.h"
#include "rom.h"

constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;

// ---- the image ----

// The base image with the bytes one attempt lays on it; every attempt starts from the base again.
class LaidImage {
public:
    LaidImage(const std::vector<uint8_t>& prg, const std::vector<bool>& fixed);
    // The bank whose code the unit decodes, and what it reads past $FFFF.
    void set_bank(int bank, bool past_end_ff) {
        bank_ = bank;
        past_end_ff_ = past_end_ff;
    }
    const Rom& rom() const { return rom_; }

    // The physical PRG index of a decode address of the unit's bank; -1 outside $8000-$FFFF.
    long index(uint32_t addr) const;
    bool fixed(uint32_t addr) const;  // fixed by the caller, or no byte of the image
    bool taken(uint32_t addr) const;  // fixed, or laid by this attempt
    uint8_t at(uint32_t addr) const;
    // Every byte free, or already the same.
    bool fits(uint32_t addr, const std::vector<uint8_t>& bytes) const;
    void put(uint32_t addr, const std::vector<uint8_t>& bytes);
    // The byte stays what it is, but no later instruction of this attempt may change it.
    void keep(uint32_t addr);
    // A fixed byte whose fact allows another value (a branch record's opcode: any branch) takes it.
    void replace_fixed(uint32_t addr, uint8_t byte);
    void reset();
    std::vector<uint8_t> prg() const;

private:
    Rom rom_;
    const std::vector<bool>& fixed_;
    std::vector<bool> laid_;
    std::vector<std::pair<long, uint8_t>> undo_;
    int bank_ = FIXED;
    bool past_end_ff_ = false;
};

// ---- what the translator makes of an instruction at a place ----

// One entry of the summary's sets: "calls" func_E5F7, "dispatches" $8D00, "inlined" func_861A_b5.
struct Element {
    std::string set;
    std::string item;
    bool operator<(const Element& o) const { return set != o.set ? set < o.set : item < o.item; }
    bool operator==(const Element& o) const { return set == o.set && item == o.item; }
};

// The translator's rules for transfers, as they apply to instructions laid in one unit's decode
// (the analysis checks the outcome; these only guide the choice of bytes).
class UnitRules {
public:
    UnitRules(const Manifest& m, const Unit& unit);
    const Manifest& manifest() const { return m_; }
    const Unit& unit() const { return unit_; }
    const Family& family() const { return *unit_.family; }
    bool walk() const { return family().decode == DecodeMode::Walk; }
    uint32_t lowest_entry() const { return lowest_entry_; }
    bool in_scope(const std::string& in) const;
    bool own_entry(uint32_t addr) const;
    bool other_entry(uint32_t addr) const;
    Loc loc_at(uint32_t addr) const { return Loc{uint16_t(addr), Rom::bank_at(unit_.bank, addr)}; }
    int opcode_length(uint8_t opcode) const;

    // What a JSR at `site` to `target` adds to the summary; `switched`: a JSR $FFAC lies before it.
    // An empty set for the table-jump routine.
    Element jsr(uint32_t site, uint32_t target, bool switched) const;
    // The exit a JMP gives when the decode leaves by it; "" when it holds the JMP in place.
    // `target_is_start`: the decode holds an instruction at the target.
    std::string jmp(uint32_t site, uint32_t target, bool target_is_start, bool switched) const;
    // The exit a branch gives when it leaves; "" when the decode holds its target.
    std::string branch(uint32_t site, uint32_t target, bool target_is_start, bool target_inside) const;
    // The split part this decode calls at the address; nullptr when none.
    const PartRecord* part_at(uint32_t addr) const;
    bool ends_at(uint32_t addr) const;
    // A record of this decode names the place (its instruction must be what the record says).
    bool record_at(uint32_t addr) const;
    // A trace record of this decode names the place: an exit may stand there.
    bool trace_at(uint32_t addr) const;
    const BranchOverride* branch_record(uint32_t addr) const;
    // The routine that an in-line rule of this decode writes in line for a JSR (or JMP) to the target.
    const InlineRule* inline_rule(uint32_t target, bool jump) const;
    const CallOverride* call_by_target(uint32_t target) const;

private:
    std::string transfer_text(uint32_t site, uint32_t target, bool switched) const;
    std::string rule_text(const TransferRule& rule, uint32_t target) const;

    const Manifest& m_;
    Unit unit_;
    uint32_t lowest_entry_ = 0xFFFFFFFF;
    std::set<Loc> record_sites_;
    std::set<Loc> trace_sites_;
};

// ---- runs ----

// An instruction that a run lays at a place of its own choosing.
struct RunItem {
    // Early: near the start of the run; Late: just before its exit (or in the last gap before it
    // with room); Window: anywhere from `lo` to `hi` (a branch within reach of its target).
    enum class Where { Early, Late, Window };
    std::vector<uint8_t> bytes;  // a branch's offset is set once its target is placed
    int cycles = 2;
    Where where = Where::Late;
    uint32_t lo = 0, hi = 0xFFFF;  // where the item may stand (every kind)
    uint32_t target = NO_ADDRESS;  // a branch's target, when it is known before the layout
    int to_path = -1;              // else the side path it leads to (the planner's numbering)
    std::string what;              // for messages
    uint32_t addr = NO_ADDRESS;    // where it was laid
};

// How a run ends.
struct RunExit {
    // Own: an instruction of the run; Part: the decode calls a part at the place; Limit: the
    // planner's mark for the limit's instruction, which it lays as the run's last filler.
    enum Kind { Own, Part, Limit } kind = Own;
    std::vector<uint8_t> bytes;  // Own: the instruction (a JMP to itself gets its operand when placed)
    int cycles = 6;
    bool jump_to_self = false;
    uint32_t at = NO_ADDRESS;    // where it must stand
    int reserved_after = 0;      // bytes after it that belong to it (a table jump's words)
    std::map<int, uint8_t> after;  // of those, the ones whose value is stated (a case rule's word)
    std::string text;            // the exit as the summary names it
};

struct RunRequest {
    uint32_t start = 0;
    std::vector<RunItem> items;
    RunExit exit;
    int min_count = 1, max_count = 1 << 20;  // instructions of the run, its exit included
    int cycles = -1;                          // base cycles of the run, its exit included; -1 any
    uint32_t exit_after = 0;                  // the exit stands at or after this address
    uint32_t exit_before = NO_ADDRESS;        // and before this one
    bool compact = false;                     // fewest bytes (when neither count nor cycles bind)
    std::set<uint32_t> not_starts;            // places that must lie inside an instruction
    std::set<uint32_t> leave_targets;         // targets of branches that leave, for fixed branches to aim at
    std::set<uint32_t> must_starts;           // places that must start an instruction (targets held by records)
    std::set<uint32_t> coverable;             // fixed bytes a filler may hold as its operand
    std::map<uint32_t, uint32_t> aims;        // fixed branches (by place) whose free offset leads to a target
};

struct RunLayout {
    std::vector<RunItem> items;  // with their places
    uint32_t exit_addr = 0;      // the exit's place (the last instruction of a limit run)
    uint32_t end = 0;            // the first byte after the run (and its reserved bytes)
    int count = 0;
    int cycles = 0;
};

// Lays a run on the image: from its start every instruction falls through to the next, fixed
// instructions are taken as they stand, the items are laid early or late, and fillers make up
// the count, the bytes and the cycles. Fails with the reason.
bool lay_run(LaidImage& image, const UnitRules& rules, const RunRequest& run, RunLayout& out, std::string* why);

// A filler instruction of a length and base cycles (no transfer, no record), as its bytes.
std::vector<uint8_t> filler_bytes(int length, int cycles);
