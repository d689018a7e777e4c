// The manifest: every fact about a cartridge's code that its bytes cannot give. Plain text, one
// record per line, "kind key=value ...", '#' starts a comment. The format is described in
// game/MANIFEST.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

constexpr int FIXED = -1;  // the bank of code at $C000-$FFFF

// A place in the ROM: an address with the bank it belongs to (FIXED for $C000-$FFFF).
struct Loc {
    uint16_t addr = 0;
    int bank = FIXED;
    bool operator<(const Loc& o) const { return bank != o.bank ? bank < o.bank : addr < o.addr; }
    bool operator==(const Loc& o) const { return addr == o.addr && bank == o.bank; }
};
std::string loc_text(const Loc& loc);    // "$E484", "$8BBA/b1"
std::string label_of(const Loc& loc);    // "func_E484", "func_8BBA_b1"

// The text with every byte that a terminal would not show as a character written as \xNN:
// control bytes, DEL, C1 controls and bytes that are not UTF-8; and every character that a
// terminal shows as nothing or as a blank (a byte-order mark, zero-width and direction marks,
// spaces but the ASCII one) written as <U+XXXX>. Messages pass what they quote of the manifest
// (words, names, paths) through it, so that a manifest cannot drive the terminal or hide a
// character in what it shows.
std::string printable(const std::string& text);

struct Origin {
    std::string file;
    int line = 0;
    std::string where() const { return file + ":" + std::to_string(line); }
};

// How a family finds the instructions of a translation.
enum class DecodeMode {
    // From each instruction to its successors: the next one, and the targets of branches and
    // JMPs that the translation holds.
    Walk,
    // One run of instructions from the entry, each starting where the previous one ends; it goes
    // on past an RTS, RTI, BRK or JMP only while a branch leads further. Branch and JMP targets
    // are instructions of that run or lie outside the translation.
    Linear,
    // Like Linear, but the run always goes on, through every return and jump, for the whole
    // instruction limit; the instructions that control reaches from the entry are rendered.
    Sweep,
};

// What a JMP to the entry address of another translation does when the decode holds that
// address as one of its own instructions.
enum class JmpToEntry {
    Call,           // always a tail call of that translation
    Local,          // a jump to the instruction in place
    BackwardLocal,  // in place when it lies behind the JMP, a tail call when ahead
};

// Decode parameters of a family of translations.
struct Family {
    std::string name;
    int opcode_1b_length = 1;   // the decode of $1B: 1 (two cycles, nothing else) or 3 (SLO abs,Y)
    int local_jmp_cycles = 5;   // a JMP inside the span: 3 + 2, or 3 only
    bool past_bank_end_ff = false;  // past $FFFF every byte reads $FF (else it wraps to $C000)
    DecodeMode decode = DecodeMode::Walk;
    // Forward branch targets past the straight path: held in the span, or left by a dispatched call.
    bool dispatch_forward_targets = false;
    // A branch target inside an instruction of the span: decoded from there, or left by a
    // dispatched call.
    bool dispatch_overlapping_targets = false;
    JmpToEntry jmp_to_entry = JmpToEntry::Call;
    // JMP ($00nn) reads its pointer from the zero page directly (zp_read16) instead of the bus.
    bool jmp_indirect_zero_page = false;
    // In a shared body, a JMP to another entry of the same body: a jump in place, or a call of
    // that entry (its stub, or the body with the entry's index between trace_enter of the
    // entry's label and trace_return), after which the body returns.
    bool body_entry_jumps_call = false;
    // Code of bank 1's routine library ($A500-$B86F, run from its copy in cartridge RAM): a branch
    // that leaves the span for another address of the library is a direct tail call of bank 1's
    // translation there, whatever bank is mapped (instead of the dispatcher).
    bool library_branches_direct = false;
    // A shared body's instruction limit: one for each entry's decode, or one for all of its code
    // (the entries decoded in address order, counting on from where the previous ones left off).
    bool body_limit_shared = false;
    Origin origin;
};

struct TranslationRecord {
    std::string label;
    Loc entry;
    std::string family;
    std::string origin_class;  // optional: what the bytes at the entry are (data, operand, ...)
    std::string subsystem;     // the manifest directory it came from
    // For an entry stub: its shared body and index.
    std::string body;
    int index = -1;
    Origin origin;
};

struct BodyRecord {
    std::string name;
    int bank = FIXED;  // the bank whose bytes the body is decoded from
    std::string family;
    int out_of_range = 0;  // the index any other value runs
    std::map<int, Loc> cases;  // index -> entry address (from stubs and body_case records)
    std::map<int, Origin> case_origins;
    std::map<int, std::set<int>> case_banks;  // the banks whose stubs enter at each index
    Origin origin;
};

// A split part: the owner's code from `start` on is a native function of its own.
struct PartRecord {
    std::string label;  // part_XXXX or part_XXXX_bN, after the owner's address
    std::string owner;
    Loc start;
    Origin origin;
    mutable bool used = false;
};

// A unit that keeps a part's code in line instead of calling the part where its decode reaches
// the part's start.
struct PartHeldRecord {
    std::string part;
    std::string in;
    Origin origin;
    mutable bool used = false;
};

enum class CallMode { Direct, Dispatched, Local, Inline, Body };

// How a transfer that is not the usual one reaches its target.
struct TransferRule {
    CallMode mode = CallMode::Direct;
    int bank = -2;        // direct into $8000-$BFFF: the bank whose translation is called
    std::string label;    // direct: the function called; inline: the routine run in line;
                          // body: the label traced before the body ("" none)
    bool trace_own = true;  // inline: trace_enter with the routine's label first
    std::string body;     // body: the shared body called
    int index = 0;        // body: its entry index
};

// How one case reaches its target inside the decode of one unit only (and the in-line copies
// that unit holds).
struct ScopedCaseRule {
    int index = 0;
    std::string in;
    TransferRule rule;
    Origin origin;
    mutable bool used = false;
};

struct TableJumpRecord {
    Loc site;              // the JSR $E5E2; or found in `unit`'s decode
    std::string unit;      // when the site is given by the translation that holds it
    int cases = 0;
    int mapped_bank = -2;  // the bank that the routine mapped before it; -2 = found from the code
    bool banked_dispatched = false;  // cases into $8000-$BFFF go through the dispatcher
    std::map<int, TransferRule> overrides;
    std::map<int, Origin> override_origins;
    std::vector<ScopedCaseRule> scoped_overrides;  // take precedence in their unit's decode
    std::map<std::pair<int, std::string>, size_t> scoped_index;  // (case, unit) -> its scoped rule
    Origin origin;
    mutable bool used = false;
};

struct CallOverride {
    Loc site;
    // Without a site: every JSR or JMP to this target (in the decode of `in`, when given).
    bool by_target = false;
    Loc target;
    TransferRule rule;
    std::string in;        // only inside this translation, body or part ("" = everywhere)
    Origin origin;
    mutable bool used = false;
};

// Every JSR to the routine, in every translation (or only in the decode of `in`), runs its code
// in line; with `jumps`, every JMP to it that leaves the span does too.
struct InlineRule {
    std::string label;
    bool trace_own = true;
    std::string in;      // only inside this translation, body or part ("" = everywhere)
    bool jumps = false;  // JMPs to the routine as well as JSRs
    Origin origin;
    mutable bool used = false;
};

struct BranchOverride {
    Loc site;
    bool hold = true;     // hold the target in the span, or leave the span
    bool direct = false;  // (when left) by a native tail call of the target's translation, not the dispatcher
    std::string label;    // direct: the translation the branch must lead to ("" = the target's)
    int target = -1;      // the address the branch goes to, when the record states it
    std::string in;
    Origin origin;
    mutable bool used = false;
};

struct TraceOverride {
    Loc site;
    int returns = 1;  // trace_return calls at this exit
    std::string in;
    Origin origin;
    mutable bool used = false;
};

// An RTS that returns through the 6502 stack: with no charge and no trace_return it pulls a
// return address and leaves by dispatch_call with that address + 1.
struct StackReturnRecord {
    Loc site;
    std::string in;
    Origin origin;
    mutable bool used = false;
};

struct EndRecord {
    Loc site;  // the stretch ends after this instruction
    std::string in;
    Origin origin;
    mutable bool used = false;
};

struct TxsHookRecord {
    Loc site;
    Origin origin;
    mutable bool used = false;
};

// The byte at a place is the given opcode (and an instruction of the unit's decode).
struct PinRecord {
    Loc site;
    uint8_t opcode = 0;
    std::string in;
    Origin origin;
    mutable bool used = false;
};

struct Manifest {
    std::optional<uint32_t> rom_crc32;
    int prg_banks = 0;
    int mapper = -1;
    Origin rom_origin;
    std::map<std::string, Family> families;
    std::vector<TranslationRecord> translations;  // in file order
    std::map<std::string, size_t> translation_index;  // label -> position
    std::map<std::string, BodyRecord> bodies;
    std::map<std::string, PartRecord> parts;
    std::vector<PartHeldRecord> parts_held;
    std::map<Loc, TableJumpRecord> table_jumps;             // by site
    std::map<std::string, TableJumpRecord> unit_table_jumps;  // by the unit that holds the site
    std::vector<CallOverride> calls;
    std::vector<InlineRule> inlines;
    std::map<std::pair<std::string, std::string>, size_t> inline_index;  // (label, in) -> its rule
    std::vector<BranchOverride> branches;
    std::vector<TraceOverride> traces;
    std::vector<StackReturnRecord> stack_returns;
    std::vector<TxsHookRecord> txs_hooks;
    std::vector<EndRecord> ends;
    std::vector<PinRecord> pins;

    const TranslationRecord* find(const std::string& label) const;
    bool has_translation(const Loc& loc) const { return find(label_of(loc)) != nullptr; }
    const PartRecord* part_at(const Loc& start) const;
};

// The most the translator reads of a manifest: its files together. The game's is about 340 KB.
constexpr int64_t MANIFEST_MAX_BYTES = 8ll << 20;

// Reads every *.txt file below dir (sorted by path) into one manifest and checks it. On failure
// the error names file:line and what is wrong, or the entry of the directory that is not a file
// it can read (a FIFO, a device, a link that leads nowhere) and why.
bool load_manifest(const std::string& dir, Manifest& out, std::string* error);
// The same for text already in memory (tests); `file` names it in errors.
bool parse_manifest_text(const std::string& text, const std::string& file, const std::string& subsystem,
                         Manifest& out, std::string* error);
// Cross-record checks once every file is read: references, bodies, families.
bool check_manifest(Manifest& m, std::string* error);
