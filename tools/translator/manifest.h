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

struct Origin {
    std::string file;
    int line = 0;
    std::string where() const { return file + ":" + std::to_string(line); }
};

// Decode parameters of a family of translations.
struct Family {
    std::string name;
    int opcode_1b_length = 1;   // the decode of $1B: 1 (two cycles, nothing else) or 3 (SLO abs,Y)
    int local_jmp_cycles = 5;   // a JMP inside the span: 3 + 2, or 3 only
    bool past_bank_end_ff = false;  // past $FFFF every byte reads $FF (else it wraps to $C000)
    // The decode: a walk along the successors of each instruction, or a linear sweep of the
    // bytes from the entry that goes on through BRK, RTS and JMP.
    bool linear_sweep = false;
    // Forward branch targets past the straight path: held in the span, or left by a dispatched call.
    bool dispatch_forward_targets = false;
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

struct PartRecord {
    std::string label;  // part_XXXX or part_XXXX_bN
    std::string owner;
    Loc start;
    Origin origin;
};

enum class CallMode { Direct, Dispatched, Local, Inline };

struct TableJumpRecord {
    Loc site;           // the JSR $E5E2
    int cases = 0;
    int mapped_bank = -2;  // the bank that the routine mapped before it; -2 = found from the code
    struct Case {
        CallMode mode = CallMode::Direct;
        bool mode_given = false;
        int bank = -2;  // for a direct case into $8000-$BFFF
        std::string label;  // inline: the routine run in line
    };
    std::map<int, Case> overrides;
    Origin origin;
};

struct CallOverride {
    Loc site;
    CallMode mode = CallMode::Direct;
    int bank = -2;         // direct into $8000-$BFFF: the bank whose translation is called
    std::string label;     // inline: the routine run in line
    std::string in;        // only inside this translation or body ("" = everywhere)
    Origin origin;
};

struct BranchOverride {
    Loc site;
    bool hold = true;  // hold the target in the span, or leave by a dispatched call
    std::string in;
    Origin origin;
};

struct TraceOverride {
    Loc site;
    int returns = 1;  // trace_return calls at this exit
    std::string in;
    Origin origin;
};

struct EndRecord {
    Loc site;  // the stretch ends after this instruction
    std::string in;
    Origin origin;
};

struct Manifest {
    std::optional<uint32_t> rom_crc32;
    int prg_banks = 0;
    int mapper = -1;
    std::map<std::string, Family> families;
    std::vector<TranslationRecord> translations;  // in file order
    std::map<std::string, size_t> translation_index;  // label -> position
    std::map<std::string, BodyRecord> bodies;
    std::map<std::string, PartRecord> parts;
    std::map<Loc, TableJumpRecord> table_jumps;
    std::vector<CallOverride> calls;
    std::vector<BranchOverride> branches;
    std::vector<TraceOverride> traces;
    std::vector<Loc> txs_hooks;
    std::vector<EndRecord> ends;

    const TranslationRecord* find(const std::string& label) const;
    bool has_translation(const Loc& loc) const { return find(label_of(loc)) != nullptr; }
};

// Reads every *.txt file below dir (sorted by path) into one manifest and checks it. On failure
// the error names file:line and what is wrong.
bool load_manifest(const std::string& dir, Manifest& out, std::string* error);
// The same for text already in memory (tests); `file` names it in errors.
bool parse_manifest_text(const std::string& text, const std::string& file, const std::string& subsystem,
                         Manifest& out, std::string* error);
// Cross-record checks once every file is read: references, bodies, families.
bool check_manifest(Manifest& m, std::string* error);
