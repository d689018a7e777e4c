/*
 * Lays one run of synthetic instructions into a PRG image so that a decode walking it meets the
 * count, cycles, items and exit the run asks for. LaidImage holds the image and records, per byte,
 * whether it is a fixed fact or already laid, and keeps an undo list. UnitRules answers, from the
 * manifest, how the translator treats transfers, entries, parts and records inside one unit.
 * lay_run drives RunLayer, which goes lay, then lay_once, then lay_closed, try_open or
 * lay_limit_in_tail, then fill, then try_total, then try_sizes. The image is written only in
 * put_everything, once a layout has fully succeeded, so a failed run leaves it untouched.
 */
#include "row_layout.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>

#include "summary.h"

namespace {

// One switchable PRG bank is 16 KiB, which is the $8000 to $BFFF window that index maps into.
constexpr int BANK_SIZE = 0x4000;
// The last of the 8 banks the header names; index maps $C000 to $FFFF, and any address while bank_
// is FIXED, into it.
constexpr int FIXED_PHYSICAL = 7;

// Formats addresses through summary_address, so every message here spells addresses the way
// summaries do.
std::string hex(uint32_t value) { return summary_address(value); }

// An inclusive address window; transfer_text and branch consult it only for sites in bank 1.
bool in_library(uint32_t addr) { return addr >= 0xA500 && addr <= 0xB86F; }

}  // namespace

// ---- the image ----

LaidImage::LaidImage(const std::vector<uint8_t>& prg, const std::vector<bool>& fixed)
    : fixed_(fixed), laid_(prg.size(), false) {
    // iNES header: the magic, then 8 PRG banks and 0 CHR banks. prg_banks and mapper below are set
    // to match it, so rom_.byte can read past $FFFF the way the user's ROM would.
    rom_.file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    rom_.file.insert(rom_.file.end(), prg.begin(), prg.end());
    rom_.prg_banks = 8;
    rom_.mapper = 1;
}

// Maps a CPU address to a PRG offset, or -1 for anything outside $8000 to $FFFF or past the image.
// For example, $C123 gives 7 * $4000 + $123 = $1C123, and $8010 with bank_ 2 gives $8010.
long LaidImage::index(uint32_t addr) const {
    if (addr < 0x8000 || addr > 0xFFFF) return -1;
    int physical = addr >= 0xC000 || bank_ == FIXED ? FIXED_PHYSICAL : bank_;
    long i = long(physical) * BANK_SIZE + long(addr & 0x3FFF);
    return size_t(i) < laid_.size() ? i : -1;
}

// Unmapped addresses count as fixed, so callers never try to lay bytes there.
bool LaidImage::fixed(uint32_t addr) const {
    long i = index(addr);
    return i < 0 || fixed_[size_t(i)];
}

// Taken means nothing new may be written here: the byte is unmapped, a fact, or laid by an earlier
// run.
bool LaidImage::taken(uint32_t addr) const {
    long i = index(addr);
    return i < 0 || fixed_[size_t(i)] || laid_[size_t(i)];
}

// Reads past $FFFF, up to $1FFFF, go through the ROM's own byte() with the current bank and
// past-end setting. Any other unmapped address reads as 0.
uint8_t LaidImage::at(uint32_t addr) const {
    long i = index(addr);
    if (i < 0) return addr > 0xFFFF && addr <= 0x1FFFF ? rom_.byte(bank_, addr, past_end_ff_) : 0;
    return rom_.file[16 + size_t(i)];
}

// Bytes fit when every place maps and each fixed or already-laid place already holds the wanted
// byte. Free places accept anything.
bool LaidImage::fits(uint32_t addr, const std::vector<uint8_t>& bytes) const {
    for (size_t k = 0; k < bytes.size(); ++k) {
        long i = index(addr + uint32_t(k));
        if (i < 0) return false;
        if ((fixed_[size_t(i)] || laid_[size_t(i)]) && rom_.file[16 + size_t(i)] != bytes[k]) return false;
    }
    return true;
}

// Fixed bytes and unmapped places are skipped silently. Only a byte's first write is recorded for
// undo, so reset restores the value it had before any run touched it.
void LaidImage::put(uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) {
        long i = index(addr + uint32_t(k));
        if (i < 0 || fixed_[size_t(i)]) continue;
        if (!laid_[size_t(i)]) {
            undo_.push_back({i, rom_.file[16 + size_t(i)]});
            laid_[size_t(i)] = true;
        }
        rom_.file[16 + size_t(i)] = bytes[k];
    }
}

// Marks a byte as laid without changing it, so later runs treat it as taken. It does nothing on a
// fixed byte, because put skips those.
void LaidImage::keep(uint32_t addr) { put(addr, {at(addr)}); }

// Overwrites even a fact byte; fixed_ keeps its flag. Each call pushes an undo entry, and reset
// walks the entries backwards, so the oldest value is the one that comes back.
void LaidImage::replace_fixed(uint32_t addr, uint8_t byte) {
    long i = index(addr);
    if (i < 0) return;
    undo_.push_back({i, rom_.file[16 + size_t(i)]});
    laid_[size_t(i)] = true;
    rom_.file[16 + size_t(i)] = byte;
}

// Restores in reverse order, so a byte written more than once ends with its earliest recorded
// value, and it clears every laid flag.
void LaidImage::reset() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        rom_.file[16 + size_t(it->first)] = it->second;
        laid_[size_t(it->first)] = false;
    }
    undo_.clear();
}

// The PRG bytes as laid, without the 16-byte header.
std::vector<uint8_t> LaidImage::prg() const { return std::vector<uint8_t>(rom_.file.begin() + 16, rom_.file.end()); }

// ---- the translator's rules for one unit ----

UnitRules::UnitRules(const Manifest& m, const Unit& unit) : m_(m), unit_(unit) {
    // A unit with no scope list is scoped by its own name, so in_scope accepts records that name
    // the unit.
    if (unit_.scope.empty()) unit_.scope.push_back(unit_.name);
    // Lowest entry address of the unit; branch holds a branch only at or above it.
    for (const auto& [index, entry] : unit_.entries) lowest_entry_ = std::min(lowest_entry_, entry);
    // record_sites_ gathers every site that carries a manifest record for this unit; forbidden
    // keeps fillers from starting there.
    auto add = [&](const Loc& site, const std::string& in) {
        if (in_scope(in)) record_sites_.insert(site);
    };
    for (const CallOverride& c : m.calls)
        if (!c.by_target) add(c.site, c.in);
    for (const BranchOverride& b : m.branches) add(b.site, b.in);
    for (const TraceOverride& t : m.traces) {
        add(t.site, t.in);
        if (in_scope(t.in)) trace_sites_.insert(t.site);
    }
    for (const StackReturnRecord& s : m.stack_returns) add(s.site, s.in);
    // TXS hooks and table jumps carry no scope, so they apply to every unit.
    for (const TxsHookRecord& h : m.txs_hooks) add(h.site, "");
    for (const PinRecord& p : m.pins) add(p.site, p.in);
    for (const auto& [site, table] : m.table_jumps) add(site, "");
}

// An empty scope string means the record applies to every unit.
bool UnitRules::in_scope(const std::string& in) const {
    return in.empty() || std::find(unit_.scope.begin(), unit_.scope.end(), in) != unit_.scope.end();
}

bool UnitRules::own_entry(uint32_t addr) const {
    for (const auto& [index, entry] : unit_.entries)
        if (entry == addr) return true;
    return false;
}

// A translated routine that starts here and is not one of this unit's entries. Only addresses in
// $8000 to $FFFF can be one.
bool UnitRules::other_entry(uint32_t addr) const {
    if (addr > 0xFFFF || addr < 0x8000 || own_entry(addr)) return false;
    return m_.has_translation(loc_at(addr));
}

// Opcode $1B is one byte long only when the unit's family says so. Every other opcode takes the
// length of its addressing mode.
int UnitRules::opcode_length(uint8_t opcode) const {
    if (opcode == 0x1B && family().opcode_1b_length == 1) return 1;
    return mode_length(opcode_table[opcode].mode);
}

// Among by-target overrides in scope, the first scoped one wins over any unscoped one. Without a
// scoped one, the first unscoped one is used.
const CallOverride* UnitRules::call_by_target(uint32_t target) const {
    if (target < 0x8000 || target > 0xFFFF) return nullptr;
    const CallOverride* unscoped = nullptr;
    for (const CallOverride& c : m_.calls) {
        if (!c.by_target || c.target.addr != target || !in_scope(c.in)) continue;
        if (!c.in.empty()) return &c;
        if (!unscoped) unscoped = &c;
    }
    return unscoped;
}

// The target's label is taken in the fixed bank at $C000 and above, otherwise in the unit's bank.
// A scoped rule replaces an unscoped one. For jumps, only rules marked as jumps count.
const InlineRule* UnitRules::inline_rule(uint32_t target, bool jump) const {
    if (target > 0xFFFF || target < 0x8000) return nullptr;
    std::string label = label_of(Loc{uint16_t(target), target >= 0xC000 ? FIXED : unit_.bank});
    const InlineRule* found = nullptr;
    for (const InlineRule& rule : m_.inlines) {
        if (rule.label != label || !in_scope(rule.in) || (jump && !rule.jumps)) continue;
        if (!found || (found->in.empty() && !rule.in.empty())) found = &rule;
    }
    // A routine is never inlined into a unit whose scope already names it.
    if (found && std::find(unit_.scope.begin(), unit_.scope.end(), found->label) != unit_.scope.end()) return nullptr;
    return found;
}

// Text for a JMP or JSR target: a label when the translator knows which bank the target lies in
// and a translation stands there, otherwise the hex address.
std::string UnitRules::transfer_text(uint32_t site, uint32_t target, bool switched) const {
    if (target > 0xFFFF || target < 0x8000) return hex(target);
    if (target >= 0xC000) {
        Loc to{uint16_t(target), FIXED};
        return m_.has_translation(to) ? label_of(to) : hex(target);
    }
    // From the fixed bank, from the bank-1 window, or after a bank switch, the target's bank is
    // not known, so the target stays hex.
    Loc from = loc_at(site);
    bool library = from.bank == 1 && in_library(site);
    if (from.bank == FIXED || library || switched) return hex(target);
    Loc to{uint16_t(target), from.bank};
    return m_.has_translation(to) ? label_of(to) : hex(target);
}

// Local gives an empty text, which jmp reads as staying inside the decode.
std::string UnitRules::rule_text(const TransferRule& rule, uint32_t target) const {
    switch (rule.mode) {
    case CallMode::Dispatched: return hex(target);
    case CallMode::Inline: return "inline:" + rule.label;
    case CallMode::Body: return rule.body + "(" + std::to_string(rule.index) + ")";
    case CallMode::Direct:
        if (!rule.label.empty()) return rule.label;
        return label_of(Loc{uint16_t(target), target >= 0xC000 ? FIXED : rule.bank});
    case CallMode::Local: return "";
    }
    return "";
}

// Classifies a JSR into the element the decode table expects. The kind follows from the text: an
// "inline:" prefix, a leading '$', or else a call.
Element UnitRules::jsr(uint32_t site, uint32_t target, bool switched) const {
    // The table-jump routine produces no element here.
    if (target == TABLE_JUMP_ROUTINE) return {};
    auto element = [](const std::string& text) {
        if (text.rfind("inline:", 0) == 0) return Element{"inlined", text.substr(7)};
        if (!text.empty() && text[0] == '$') return Element{"dispatches", text};
        return Element{"calls", text};
    };
    if (const CallOverride* o = call_by_target(target)) return element(rule_text(o->rule, target));
    // An inlined routine that has a body translation is still called through its label.
    if (const InlineRule* rule = inline_rule(target, false)) {
        const TranslationRecord* t = m_.find(rule->label);
        if (t && !t->body.empty()) return {"calls", rule->label};
        return {"inlined", rule->label};
    }
    return element(transfer_text(site, target, switched));
}

// Returns "" when the JMP stays inside the decode, "idle" for a jump to itself, or "jmp:" followed
// by the target text.
std::string UnitRules::jmp(uint32_t site, uint32_t target, bool target_is_start, bool switched) const {
    if (const CallOverride* o = call_by_target(target)) {
        if (o->rule.mode == CallMode::Local) return "";
        return "jmp:" + rule_text(o->rule, target);
    }
    // A JMP to its own address spins in place, unless another translation starts there.
    if (target == site && !other_entry(target)) return "idle";
    // In a body unit whose family treats jumps to the body's entries as calls, such a jump always
    // leaves.
    bool body_entry = unit_.kind == Unit::Kind::Body && family().body_entry_jumps_call && own_entry(target);
    bool leave = !target_is_start;
    // By default, a jump leaves only when its target is not an instruction start of this decode.
    // Sweep decoding always leaves; a jump to another entry follows the family's rule.
    if (family().decode == DecodeMode::Sweep || body_entry) {
        leave = true;
    } else if (other_entry(target)) {
        switch (family().jmp_to_entry) {
        case JmpToEntry::Call: leave = true; break;
        case JmpToEntry::Local: leave = !target_is_start; break;
        case JmpToEntry::BackwardLocal: leave = !(target_is_start && target <= site); break;
        }
    }
    // An empty result means the decode keeps walking at the target.
    if (!leave) return "";
    if (const InlineRule* rule = inline_rule(target, true)) return "jmp:inline:" + rule->label;
    // For a body entry, the translation of that body whose entry is the target supplies the label.
    if (body_entry) {
        for (const TranslationRecord& t : m_.translations)
            if (t.body == unit_.name && t.entry.addr == target) return "jmp:" + t.label;
    }
    return "jmp:" + transfer_text(site, target, switched);
}

// Returns "" when the decode holds the branch as local control flow, or "branch:" followed by the
// target.
std::string UnitRules::branch(uint32_t site, uint32_t target, bool target_is_start, bool target_inside) const {
    bool hold;
    // A walking decode also holds branches to addresses it has not reached yet, if they lie at or
    // above the lowest entry and are not another entry. Family flags send overlapping or forward
    // targets out instead.
    if (walk()) {
        hold = target_is_start || (target >= lowest_entry_ && target <= 0xFFFF && !other_entry(target) &&
                                   !(family().dispatch_overlapping_targets && target_inside) &&
                                   !(family().dispatch_forward_targets && target > site));
    } else {
        // A non-walking decode holds only branches to instruction starts it already has; its range
        // reaches $1FFFF, past the 64 KiB window.
        hold = target >= lowest_entry_ && target <= 0x1FFFF && target_is_start &&
               !(family().dispatch_forward_targets && target > site);
    }
    if (hold) return "";
    // The library-direct rule below looks the target up in bank 1 only.
    Loc to{uint16_t(target), 1};
    if (family().library_branches_direct && loc_at(site).bank == 1 && in_library(site) && in_library(target) &&
        m_.has_translation(to))
        return "branch:" + label_of(to);
    return "branch:" + hex(target);
}

// Returns a part starting here that the decode would call. It returns null when this unit is that
// part or when a record holds the part in scope.
const PartRecord* UnitRules::part_at(uint32_t addr) const {
    if (addr > 0xFFFF) return nullptr;
    const PartRecord* part = m_.part_at(loc_at(addr));
    if (!part || (unit_.kind == Unit::Kind::Part && unit_.name == part->label)) return nullptr;
    for (const PartHeldRecord& held : m_.parts_held)
        if (held.part == part->label && in_scope(held.in)) return nullptr;
    return part;
}

// True when an end record in scope stops the decode at this address.
bool UnitRules::ends_at(uint32_t addr) const {
    if (addr > 0xFFFF) return false;
    Loc here = loc_at(addr);
    for (const EndRecord& e : m_.ends)
        if (e.site == here && in_scope(e.in)) return true;
    return false;
}

// Addresses above $FFFF never carry records.
bool UnitRules::record_at(uint32_t addr) const { return addr <= 0xFFFF && record_sites_.count(loc_at(addr)) > 0; }

// The same precedence as call_by_target: the first scoped record, otherwise the first unscoped
// one.
const BranchOverride* UnitRules::branch_record(uint32_t addr) const {
    if (addr > 0xFFFF) return nullptr;
    Loc here = loc_at(addr);
    const BranchOverride* unscoped = nullptr;
    for (const BranchOverride& b : m_.branches) {
        if (!(b.site == here) || !in_scope(b.in)) continue;
        if (!b.in.empty()) return &b;
        if (!unscoped) unscoped = &b;
    }
    return unscoped;
}

bool UnitRules::trace_at(uint32_t addr) const { return addr <= 0xFFFF && trace_sites_.count(loc_at(addr)) > 0; }

// ---- fillers ----

namespace {

// One instruction of each length and base cycles that transfers nothing: NOP, PHA, PLA; LDA #,
// LDA zp, LDA zp,X, ASL zp, ASL zp,X, SLO (zp,X); LDA abs, STA abs,X, ASL abs, ASL abs,X.
struct FillerKind {
    int length;
    int cycles;
    uint8_t opcode;
};
// Each row is a length, base cycles and opcode. No row is length 2 with 7 cycles, which is why
// cycles_up_to can fall short and assign_cycles can fail.
constexpr FillerKind filler_kinds[] = {{1, 2, 0xEA}, {1, 3, 0x48}, {1, 4, 0x68}, {2, 2, 0xA9}, {2, 3, 0xA5},
                                       {2, 4, 0xB5}, {2, 5, 0x06}, {2, 6, 0x16}, {2, 8, 0x03}, {3, 4, 0xAD},
                                       {3, 5, 0x9D}, {3, 6, 0x0E}, {3, 7, 0x1E}};

// The cheapest filler of each length: 2 cycles for one or two bytes, 4 for three.
int min_cycles(int length) { return length == 3 ? 4 : 2; }

// The most cycles up to `limit` a filler of the length can charge.
int cycles_up_to(int length, int limit) {
    // Stays -1 when no filler of that length is cheap enough. Callers pass a limit at or above
    // min_cycles, so a value is always found there.
    int best = -1;
    for (const FillerKind& k : filler_kinds)
        if (k.length == length && k.cycles <= limit) best = std::max(best, k.cycles);
    return best;
}

}  // namespace

// Returns no bytes for a length and cycle pair missing from the table. assign_cycles only hands
// out pairs that cycles_up_to found, so put_everything never meets that case.
std::vector<uint8_t> filler_bytes(int length, int cycles) {
    for (const FillerKind& k : filler_kinds) {
        if (k.length != length || k.cycles != cycles) continue;
        if (length == 1) return {k.opcode};
        // Operands of $EA: a decode that falls into one reads NOPs and comes back in step.
        if (length == 2) return {k.opcode, 0xEA};
        return {k.opcode, 0xEA, 0xEA};
    }
    return {};
}

namespace {

// ---- runs ----

// A stretch of the way from a run's start: free bytes, or a fixed instruction as it stands.
struct Segment {
    // begin and end are addresses, with end exclusive. A part's segment is empty, begin == end.
    uint32_t begin = 0, end = 0;
    bool fixed = false;
    int cycles = 0;
    bool ends = false;  // the fixed instruction ends the run (it does not fall through)
    bool part = false;  // a part starts here: the decode calls it instead
};

// Wraps Instr::falls_through, so scan can ask it of an opcode and operand read from the image.
bool falls_through(uint8_t opcode, uint16_t operand) {
    Instr in;
    in.op = &opcode_table[opcode];
    in.operand = operand;
    return in.falls_through();
}

// The way from `start` up to `limit` (exclusive), as far as it goes: it stops after a fixed
// instruction that ends the run or at a part's start that a fixed instruction holds. Coverable
// fixed bytes count as free: a filler holds them as its operand.
std::vector<Segment> scan(const LaidImage& image, const UnitRules& rules, uint32_t start, uint32_t limit,
                          const std::set<uint32_t>& coverable) {
    // The segments are ordered and contiguous from start, so lay_closed and way_before can take a
    // prefix of them.
    std::vector<Segment> way;
    // Coverable fixed bytes join free stretches; forbidden then keeps any filler from starting on
    // them.
    auto free = [&](uint32_t a) { return !image.taken(a) || coverable.count(a); };
    for (uint32_t a = start; a < limit;) {
        if (free(a)) {
            uint32_t b = a;
            while (b < limit && free(b)) ++b;
            way.push_back({a, b, false});
            a = b;
            continue;
        }
        // A taken byte outside $8000 to $1FFFF cannot be decoded, so the way stops there.
        if (a < 0x8000 || a > 0x1FFFF) break;
        Segment s;
        s.begin = a;
        s.fixed = true;
        // A part that starts here ends the way; the decode calls it rather than reading its bytes.
        if (rules.part_at(a)) {
            s.end = a;
            s.part = s.ends = true;
            way.push_back(s);
            break;
        }
        uint8_t opcode = image.at(a);
        int length = rules.opcode_length(opcode);
        uint16_t operand = uint16_t(image.at(a + 1) | (length == 3 ? image.at(a + 2) << 8 : 0));
        s.end = a + uint32_t(length);
        // Cycles come from the opcode table, except a one-byte $1B, which charges 2.
        s.cycles = opcode == 0x1B && length == 1 ? 2 : opcode_table[opcode].cycles;
        // An end record at the instruction also ends the run, even when the instruction falls
        // through.
        s.ends = !falls_through(opcode, operand) || rules.ends_at(a);
        way.push_back(s);
        if (s.ends) break;
        a = s.end;
    }
    return way;
}

// A free stretch that fillers fill: its bytes and how many instructions they take.
struct Gap {
    // begin is an address, size is in bytes, and count is how many fillers spread assigns.
    uint32_t begin = 0;
    int size = 0;
    int count = 0;
    // lo is the fewest fillers, all three bytes long; hi is the most, all one byte long. For size
    // 7, lo = 3 and hi = 7.
    int lo() const { return (size + 2) / 3; }
    int hi() const { return size; }
};

// Lengths of `count` fillers over `size` bytes with as many two-byte ones as can be: they charge
// from 2 to 8 cycles, the widest choice.
void composition(int size, int count, int& x1, int& x2, int& x3) {
    // Precondition: count lies between the gap's lo and hi, or the counts go negative. Size 7 with
    // count 4 gives x2 = 3 and x1 = 1; size 7 with count 3 gives x3 = 1 and x2 = 2.
    x1 = x2 = x3 = 0;
    if (count == 0) return;
    if (size <= 2 * count) {
        x2 = size - count;
        x1 = count - x2;
    } else {
        x3 = size - 2 * count;
        x2 = count - x3;
    }
}

// Orders the fillers' lengths over a gap so that none starts at a forbidden place and none covers
// a place that must start one; depth-first, remembering the states that failed.
bool order_lengths(uint32_t begin, int x1, int x2, int x3, const std::function<bool(uint32_t)>& forbidden,
                   const std::function<bool(uint32_t)>& must_start, std::vector<int>& lengths) {
    // A failed state is keyed by place and by the one- and two-byte fillers left. The three-byte
    // count follows from those, because every length that was used adds up to at - begin.
    std::set<std::tuple<uint32_t, int, int>> failed;
    std::function<bool(uint32_t, int, int, int)> go = [&](uint32_t at, int a, int b, int c) {
        // With every filler placed, the place after the last one is not checked here; the caller
        // checks the exit or item that follows.
        if (a + b + c == 0) return true;
        // No filler may start at a forbidden place.
        if (forbidden(at) || failed.count({at, a, b})) return false;
        // The most numerous length first keeps the run regular.
        std::vector<std::pair<int, int>> choices = {{b, 2}, {c, 3}, {a, 1}};
        std::stable_sort(choices.begin(), choices.end(), [](auto& l, auto& r) { return l.first > r.first; });
        for (auto [left, length] : choices) {
            // A filler of two or three bytes would cover the next byte or two, so it is skipped
            // when one of them must start an instruction.
            if (left == 0 || (length > 1 && must_start(at + 1)) || (length > 2 && must_start(at + 2))) continue;
            lengths.push_back(length);
            if (go(at + uint32_t(length), a - (length == 1), b - (length == 2), c - (length == 3))) return true;
            lengths.pop_back();
        }
        failed.insert({at, a, b});
        return false;
    };
    lengths.clear();
    return go(begin, x1, x2, x3);
}

// Cycles for fillers of the given lengths, `total` in all.
bool assign_cycles(const std::vector<int>& lengths, int total, std::vector<int>& cycles) {
    // Every filler starts at its cheapest, then each in turn takes as much of the rest as its
    // length allows. Lengths {2,2} with total 11 start at 4, then become 8 and 3. Lengths {3} with
    // total 8 reach only 7 and fail.
    cycles.clear();
    int left = total;
    for (int length : lengths) {
        cycles.push_back(min_cycles(length));
        left -= min_cycles(length);
    }
    if (left < 0) return false;
    for (size_t i = 0; i < lengths.size() && left > 0; ++i) {
        int best = cycles_up_to(lengths[i], cycles[i] + left);
        left -= best - cycles[i];
        cycles[i] = best;
    }
    return left == 0;
}

// The way up to a run's exit: the gaps that fillers fill, the fixed instructions between them,
// and where the items stand.
struct Way {
    // gaps and fixed are in address order. placed pairs an address with the indices of the items
    // standing there.
    std::vector<Gap> gaps;
    std::vector<Segment> fixed;
    int fixed_cycles = 0;
    std::vector<std::pair<uint32_t, std::vector<size_t>>> placed;  // blocks of items by their place
};

// The free stretch before a free exit: its fillers take from `begin` as many bytes as the count
// and the cycles need; the late items and the exit follow them, before `end`.
struct OpenGap {
    // min_size and max_size bound the bytes the open gap's fillers take. Late items and then the
    // exit follow those bytes.
    bool present = false;
    uint32_t begin = 0, end = 0;
    int min_size = 0, max_size = 0;
    // A minimum of zero bytes allows zero fillers; otherwise at least a third of the minimum,
    // rounded up, since no filler is longer than three bytes.
    int lo() const { return min_size <= 0 ? 0 : (min_size + 2) / 3; }
    int hi() const { return max_size; }
};

// Lays one RunRequest into the image and writes the result to out_. why_ keeps the first failure
// reason met, so callers see the most specific one.
class RunLayer {
public:
    // late_ totals the bytes of the late items, and items_cycles_ the cycles of all items, for
    // fill and try_open to subtract.
    RunLayer(LaidImage& image, const UnitRules& rules, const RunRequest& run, RunLayout& out, std::string* why)
        : image_(image), rules_(rules), request_(run), out_(out), why_(why) {
        for (const RunItem& item : request_.items) {
            if (item.where == RunItem::Where::Late) late_ += uint32_t(item.bytes.size());
            items_cycles_ += item.cycles;
        }
    }

    // The run, with the items from their first places on, else a byte or two later: the fillers
    // then fall differently around the places that must not start one.
    bool lay() {
        // Up to three tries, moving every item start 0, 1 or 2 bytes later. The reason from the
        // last try is kept.
        for (early_from_ = 0; early_from_ < 3; ++early_from_) {
            if (lay_once()) return true;
            // Shifting items only helps when there are items and places that must not start one.
            if (request_.items.empty() || !request_.not_starts.size()) break;
            // Clears the reason between tries, so a later try can record its own.
            if (early_from_ + 1 < 3) why_->clear();
        }
        return false;
    }

    bool lay_once() {
        // The scan never passes $1FFFF, nor the exit_before bound.
        uint32_t limit = std::min<uint32_t>(request_.exit_before, 0x20000);
        // A pinned exit cuts the scan just past its address, so no later segment is looked at.
        if (pinned()) limit = request_.exit.at + 1;
        way_ = scan(image_, rules_, request_.start, limit, request_.coverable);
        // A Limit exit ends inside fixed code rather than at an exit instruction the run lays.
        if (request_.exit.kind == RunExit::Limit) return lay_limit_in_tail();
        if (pinned()) return lay_closed(request_.exit.at);
        std::vector<std::string> reasons;
        for (size_t g = 0; g < way_.size(); ++g) {
            const Segment& s = way_[g];
            // The first fixed segment that ends the run closes every later possibility, whether or
            // not it can serve as the exit.
            if (s.fixed && s.ends) {
                // A fixed exit that is the one wanted may end the run.
                if (!s.part && s.begin >= request_.exit_after && exit_fits(s.begin)) {
                    if (lay_closed(s.begin)) return true;
                    reasons.push_back(*why_);
                    why_->clear();
                }
                // Nothing past an ending instruction is reached by the decode.
                break;
            }
            if (s.fixed) continue;
            if (try_open(g)) return true;
            reasons.push_back(*why_);
            why_->clear();
        }
        // The most telling reason: one that is not only a lack of room.
        for (const std::string& r : reasons)
            if (r.rfind("no room", 0) != 0) return fail(r);
        // If every reason was a lack of room, the last one is kept, since it is nearest the end of
        // the way.
        if (!reasons.empty()) return fail(reasons.back());
        // With no free segment and no usable fixed exit, the message names what stopped the way.
        std::string stop = !way_.empty() && way_.back().ends ? ": " + stop_text(way_.back()) : "";
        return fail("no place for its exit after " + hex(request_.start) + stop);
    }

private:
    // NO_ADDRESS marks an exit with no named place.
    bool pinned() const { return request_.exit.at != NO_ADDRESS; }
    int exit_length() const { return int(request_.exit.bytes.size()); }
    // Only an Own exit is an instruction that the run lays and counts.
    int exit_count() const { return request_.exit.kind == RunExit::Own ? 1 : 0; }

    // Always returns false, and keeps the earliest reason recorded.
    bool fail(const std::string& reason) {
        if (why_->empty()) *why_ = reason;
        return false;
    }

    // No filler or item may start at these places.
    bool forbidden(uint32_t addr) const {
        return request_.not_starts.count(addr) || request_.coverable.count(addr) || rules_.ends_at(addr) || rules_.record_at(addr) ||
               rules_.part_at(addr);
    }

    // The first place of a gap that no instruction may start at, and why.
    std::string forbidden_text(const Gap& gap) const {
        // The order of checks decides which reason is shown when one place has several.
        for (uint32_t a = gap.begin; a < gap.begin + uint32_t(gap.size); ++a) {
            std::string why = rules_.trace_at(a)          ? "the place of a trace record of this decode (an exit)"
                              : rules_.record_at(a)       ? "the place of a record of this decode"
                              : rules_.ends_at(a)         ? "the place of an end record"
                              : rules_.part_at(a)         ? "the start of " + rules_.part_at(a)->label
                              : request_.not_starts.count(a) ? "the target of a branch that leaves"
                              : request_.coverable.count(a)  ? "a fixed byte laid inside a filler"
                                                          : "";
            if (!why.empty()) return hex(a) + ", " + why;
        }
        return "a place that must not start one";
    }

    // Disassembles the image's bytes at addr, for messages.
    std::string what_is(uint32_t addr) const {
        Instr in;
        in.addr = addr;
        in.opcode = image_.at(addr);
        in.op = &opcode_table[in.opcode];
        in.length = rules_.opcode_length(in.opcode);
        in.operand = uint16_t(image_.at(addr + 1) | (in.length == 3 ? image_.at(addr + 2) << 8 : 0));
        return disassemble(in);
    }

    // Describes the segment that stopped the way.
    std::string stop_text(const Segment& s) const {
        if (s.part) return "the decode calls " + rules_.part_at(s.begin)->label + " at " + hex(s.begin);
        return "the fixed " + what_is(s.begin) + " at " + hex(s.begin) + " ends the decode";
    }

    // A jump-to-self exit is JMP absolute to its own address, low byte first; other exits use the
    // request's bytes as given.
    std::vector<uint8_t> exit_bytes(uint32_t p) const {
        if (request_.exit.jump_to_self) return {0x4C, uint8_t(p & 0xFF), uint8_t(p >> 8)};
        return request_.exit.bytes;
    }

    // Checks whether the exit can stand at p. A Part exit needs only that a part starts at p.
    bool exit_fits(uint32_t p) const {
        if (request_.exit.kind == RunExit::Part) return rules_.part_at(p) != nullptr;
        std::vector<uint8_t> bytes = exit_bytes(p);
        // A place that must not start one of our instructions may hold the fixed exit itself, and
        // a traced place an exit.
        bool standing = image_.taken(p) && image_.fits(p, bytes);
        // A free forbidden place rejects the exit unless it is pinned there, a matching fixed exit
        // already stands there, or the place is a trace site.
        if (!pinned() && !standing && forbidden(p) && !rules_.trace_at(p)) return false;
        if (!image_.fits(p, bytes)) return false;
        // The reserved bytes after the exit must map into the image; their content is not checked.
        for (int k = 0; k < request_.exit.reserved_after; ++k)
            if (image_.index(p + uint32_t(bytes.size()) + uint32_t(k)) < 0) return false;
        // Each byte the exit needs after it must fit at its offset past the exit.
        for (const auto& [offset, byte] : request_.exit.after)
            if (!image_.fits(p + uint32_t(bytes.size() + size_t(offset)), {byte})) return false;
        return true;
    }

    // Splits the first count segments into gaps and fixed instructions, summing the fixed cycles.
    void way_before(size_t count, Way& way) const {
        for (size_t i = 0; i < count; ++i) {
            const Segment& s = way_[i];
            if (s.fixed) {
                way.fixed.push_back(s);
                way.fixed_cycles += s.cycles;
            } else {
                way.gaps.push_back({s.begin, int(s.end - s.begin), 0});
            }
        }
    }

    // Indices in request order, so blocks keep the items' order.
    std::vector<size_t> items_of(RunItem::Where where) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < request_.items.size(); ++i)
            if (request_.items[i].where == where) out.push_back(i);
        return out;
    }

    // Total bytes of the items in a block.
    uint32_t length_of(const std::vector<size_t>& block) const {
        uint32_t n = 0;
        for (size_t i : block) n += uint32_t(request_.items[i].bytes.size());
        return n;
    }

    // The gap that holds [at, at + length): an index of way.gaps, -1 for the open gap, -2 none.
    int gap_holding(const Way& way, const OpenGap* open, uint32_t at, uint32_t length) const {
        // Closed gaps are searched first; the open gap only when given.
        for (size_t j = 0; j < way.gaps.size(); ++j) {
            const Gap& gap = way.gaps[j];
            if (at >= gap.begin && at + length <= gap.begin + uint32_t(gap.size)) return int(j);
        }
        if (open && at >= open->begin && at + length <= open->end) return -1;
        return -2;
    }

    // j is an index, or -1 for the open gap.
    uint32_t gap_end(const Way& way, const OpenGap* open, int j) const {
        return j >= 0 ? way.gaps[size_t(j)].begin + uint32_t(way.gaps[size_t(j)].size) : open->end;
    }

    // A block of items at `at`: no item starts at a forbidden place or out of its bounds, and the
    // byte after the block, when a filler starts there, is not forbidden either.
    bool block_fits(const std::vector<size_t>& block, uint32_t at, uint32_t end) const {
        // Items are laid back to back from at, each checked against its own bounds.
        uint32_t a = at;
        for (size_t i : block) {
            const RunItem& item = request_.items[i];
            // An item bound to one place stands there for the record that names it; a branch may
            // stand on a fixed branch opcode.
            bool bound = item.lo == item.hi && item.lo == a;
            bool on_branch = image_.fixed(a) && opcode_table[image_.at(a)].kind == Kind::Branch;
            if (a < item.lo || a > item.hi || (forbidden(a) && !bound && !on_branch) || !item_fits(item, a)) return false;
            // No must_start place may fall inside an item's later bytes.
            for (uint32_t k = 1; k < item.bytes.size(); ++k)
                if (request_.must_starts.count(a + k)) return false;
            a += uint32_t(item.bytes.size());
        }
        // At the gap's end a fixed instruction or the exit follows, not a filler, so forbidden
        // does not apply there.
        return a >= end || !forbidden(a) || bound_at(a);
    }

    // A branch may stand on a fixed branch opcode (a pinned one), taking that opcode.
    bool item_fits(const RunItem& item, uint32_t a) const {
        // For a fixed branch opcode, only the offset byte has to match the item.
        if (image_.fits(a, item.bytes)) return true;
        bool branch = item.bytes.size() == 2 && opcode_table[item.bytes[0]].kind == Kind::Branch;
        return branch && image_.fixed(a) && opcode_table[image_.at(a)].kind == Kind::Branch &&
               image_.fits(a + 1, {item.bytes[1]});
    }

    // An item bound to this place (a call record's JSR) stands there.
    bool bound_at(uint32_t a) const {
        // A zero-width window at a marks a bound item.
        for (const RunItem& item : request_.items)
            if (item.lo == item.hi && item.lo == a) return true;
        return false;
    }

    // Cuts [at, at + length) out of the gap that holds it.
    void carve(Way& way, OpenGap* open, int j, uint32_t at, uint32_t length) {
        // For the open gap, the bytes before the block become a closed gap, and the open gap then
        // starts after the block.
        if (j == -1) {
            if (at > open->begin) way.gaps.push_back({open->begin, int(at - open->begin), 0});
            open->begin = at + length;
            return;
        }
        // A closed gap splits in two around the block; either half may be left with size 0, which
        // takes no fillers.
        Gap gap = way.gaps[size_t(j)];
        uint32_t rest = at + length;
        way.gaps[size_t(j)].size = int(at - gap.begin);
        way.gaps.insert(way.gaps.begin() + j + 1, Gap{rest, int(gap.begin + uint32_t(gap.size) - rest), 0});
    }

    // Places a block only if one gap holds all of it, then cuts its bytes out of that gap.
    bool place_at(Way& way, OpenGap* open, const std::vector<size_t>& block, uint32_t at) {
        uint32_t length = length_of(block);
        int j = gap_holding(way, open, at, length);
        if (j == -2 || !block_fits(block, at, gap_end(way, open, j))) return false;
        carve(way, open, j, at, length);
        way.placed.push_back({at, block});
        return true;
    }

    // The early items as one block at the start, or a few bytes after it (from `early_from_` on:
    // another start shifts every filler after it).
    bool place_early(Way& way, OpenGap* open) {
        std::vector<size_t> block = items_of(RunItem::Where::Early);
        if (block.empty()) return true;
        // Nine starting places from start + early_from_ onwards.
        for (uint32_t d = early_from_; d <= 8 + early_from_; ++d)
            if (place_at(way, open, block, request_.start + d)) return true;
        return fail("no room for " + request_.items[block.front()].what + " near its start " + hex(request_.start));
    }

    // Each item with bounds of its own at the first place within them (from `early_from_` bytes
    // after the first).
    bool place_windows(Way& way, OpenGap* open) {
        for (size_t i : items_of(RunItem::Where::Window)) {
            const RunItem& item = request_.items[i];
            bool placed = false;
            // Checks every place of the window from the later of its lower bound and the run
            // start, shifted by early_from_, and stops at the first that takes the item.
            for (uint32_t at = std::max(item.lo, request_.start) + early_from_; at <= item.hi && !placed; ++at)
                placed = place_at(way, open, {i}, at);
            if (!placed) return fail("no room for " + item.what + " between " + hex(item.lo) + " and " + hex(item.hi));
        }
        return true;
    }

    // The late items just before the exit, or at the end of the last gap with room.
    bool place_late(Way& way) {
        std::vector<size_t> block = items_of(RunItem::Where::Late);
        if (block.empty()) return true;
        uint32_t length = length_of(block);
        // Searches closed gaps from the last one back, trying the block flush with the gap's end
        // and then up to 6 bytes earlier.
        for (size_t j = way.gaps.size(); j-- > 0;) {
            const Gap gap = way.gaps[j];
            uint32_t end = gap.begin + uint32_t(gap.size);
            for (uint32_t back = 0; back <= 6 && gap.size >= int(length + back); ++back)
                if (place_at(way, nullptr, block, end - length - back)) return true;
        }
        return fail("no room for " + late_what() + " before its exit");
    }

    // The instruction limit reached inside the fixed bytes that end the way (past $FFFF, say): the
    // gaps before them take as many fillers as leave the count to a prefix of those fixed
    // instructions, whose cycles then leave the rest to the fillers.
    bool lay_limit_in_tail() {
        // tail is the first of the fixed, non-ending instructions at the end of the way.
        size_t tail = way_.size();
        while (tail > 0 && way_[tail - 1].fixed && !way_[tail - 1].ends) --tail;
        // The limit must fall among fixed instructions that keep running; a way that ends on an
        // ending instruction or on free bytes does not qualify.
        if (tail == way_.size() || (!way_.empty() && way_.back().ends))
            return fail("its limit lies in no stretch of fixed bytes that runs on");
        // tail_cycles[k] is the cycles of the first k tail instructions.
        std::vector<int> tail_cycles = {0};
        for (size_t i = tail; i < way_.size(); ++i) tail_cycles.push_back(tail_cycles.back() + way_[i].cycles);
        Way way;
        way_before(tail, way);
        if (!place_early(way, nullptr) || !place_windows(way, nullptr) || !place_late(way)) return false;
        long lo = 0, hi = 0;
        for (const Gap& g : way.gaps) {
            lo += g.lo();
            hi += g.hi();
        }
        // Instructions before the tail other than fillers: the fixed ones and the items.
        int before = int(way.fixed.size() + request_.items.size());
        for (long total = lo; total <= hi; ++total) {
            // k is how many tail instructions complete min_count. With min_count 10, 3 before and
            // 5 fillers, k = 2, so the count ends on the second tail instruction.
            long k = request_.min_count - before - total;
            if (k < 1 || k >= long(tail_cycles.size())) continue;
            // The fillers' share of the cycles: what is left after the fixed instructions, the
            // items and the first k tail instructions. -1 means cycles are free.
            int want = request_.cycles < 0 ? -1 : request_.cycles - way.fixed_cycles - items_cycles_ - tail_cycles[size_t(k)];
            std::vector<Gap> gaps = way.gaps;
            if (!spread(gaps, int(total))) continue;
            why_->clear();
            if (!try_sizes(way, gaps, way_[tail].begin, want)) continue;
            // try_sizes reset out_ and counted the fillers and items; the k tail instructions are
            // added here.
            out_.count += int(k);
            out_.cycles += tail_cycles[size_t(k)];
            // The last counted instruction is the k-th of the tail.
            out_.exit_addr = way_[tail + size_t(k) - 1].begin;
            return true;
        }
        return fail(why_->empty() ? "no count of fillers before the fixed bytes from " + hex(way_[tail].begin) +
                                        " leaves the limit among them"
                                  : *why_);
    }

    // The exit at `p`, which the run names or where a fixed exit stands.
    bool lay_closed(uint32_t p) {
        // Checks the exit's place against the way before building anything.
        if (p < request_.start) return fail("its exit at " + hex(p) + " lies below its start " + hex(request_.start));
        size_t n = 0;
        // Every segment starting before p must end by p and must not end the run.
        for (; n < way_.size() && way_[n].begin < p; ++n) {
            const Segment& s = way_[n];
            if (s.fixed && s.end > p) return fail("the fixed " + what_is(s.begin) + " at " + hex(s.begin) + " covers " + hex(p));
            if (s.ends) return fail(stop_text(s) + " before " + hex(p));
        }
        if (!exit_fits(p)) return fail("the exit " + request_.exit.text + " cannot stand at " + hex(p) + ", which holds " + what_is(p));
        Way way;
        way_before(n, way);
        // The last free segment may run past p, so it is trimmed to end at the exit.
        if (!way.gaps.empty() && way.gaps.back().begin + uint32_t(way.gaps.back().size) > p)
            way.gaps.back().size = int(p - way.gaps.back().begin);
        if (!place_early(way, nullptr) || !place_windows(way, nullptr) || !place_late(way)) return false;
        // Fills without an open gap; the exit place is fixed at p.
        return fill(way, OpenGap{}, p);
    }

    // The exit in the free segment `g`, after as many fillers as the count and cycles need.
    bool try_open(size_t g) {
        Way way;
        way_before(g, way);
        const Segment& s = way_[g];
        OpenGap open;
        open.present = true;
        open.begin = s.begin;
        open.end = s.end;
        if (!place_early(way, &open) || !place_windows(way, &open)) return false;
        // after is the fewest filler bytes that still put the exit at or beyond exit_after,
        // counting the late items between them.
        long after = long(request_.exit_after) - long(late_) - long(open.begin);
        // room is the most filler bytes that leave space for the late items, the exit and its
        // reserved bytes in the segment. With begin $8010, end $8020, a 3-byte exit and 2 late
        // bytes, room = 11, so the exit lands by $801D.
        long room = long(open.end) - request_.exit.reserved_after - exit_length() - long(late_) - long(open.begin);
        // The exit must also start before exit_before.
        room = std::min(room, long(request_.exit_before) - 1 - long(late_) - long(open.begin));
        open.min_size = int(std::max(after, 0L));
        open.max_size = int(std::max(room, -1L));
        // Fails when even the fewest filler bytes leave no room for the exit.
        if (room < 0 || open.max_size < open.min_size)
            return fail("no room for its exit between " + hex(s.begin) + " and " + hex(s.end));
        return fill(way, open, NO_ADDRESS);
    }

    std::string late_what() const {
        for (const RunItem& item : request_.items)
            if (item.where == RunItem::Where::Late) return item.what;
        return "its items";
    }

    std::string count_text() const {
        if (request_.min_count == request_.max_count) return std::to_string(request_.min_count);
        if (request_.max_count >= (1 << 20)) return "at least " + std::to_string(request_.min_count);
        return std::to_string(request_.min_count) + " to " + std::to_string(request_.max_count);
    }

    // How many fillers the way takes: every total that the count allows, fewest first, until one
    // meets the cycles and the places.
    bool fill(const Way& way, const OpenGap& open, uint32_t p) {
        // Instructions the run counts besides fillers.
        int fixed_part = int(way.fixed.size()) + int(request_.items.size()) + exit_count();
        // want is the cycles the fillers must charge, or -1 when the request sets no cycles.
        int want = request_.cycles < 0 ? -1 : request_.cycles - way.fixed_cycles - items_cycles_ - request_.exit.cycles;
        long lo = 0, hi = 0;
        for (const Gap& g : way.gaps) {
            lo += g.lo();
            hi += g.hi();
        }
        if (open.present) {
            lo += open.lo();
            hi += open.hi();
        }
        // Filler totals must satisfy both the count bounds and what the gaps can hold.
        long total_lo = std::max<long>(request_.min_count - fixed_part, lo);
        long total_hi = std::min<long>(request_.max_count - fixed_part, hi);
        if (total_lo > total_hi) {
            std::string fixed_text = number_text(int(way.fixed.size()), "fixed instruction", "fixed instructions");
            for (size_t i = 0; i < way.fixed.size() && i < 3; ++i)
                fixed_text += std::string(i == 0 ? " (" : ", ") + what_is(way.fixed[i].begin) + " at " + hex(way.fixed[i].begin);
            if (!way.fixed.empty()) fixed_text += way.fixed.size() > 3 ? ", ...)" : ")";
            std::string upto = open.present ? "up to " + hex(open.end) : "up to its exit at " + hex(p);
            return fail(upto + " the free bytes take " + std::to_string(lo) + " to " + std::to_string(hi) + " instructions, with " +
                        fixed_text + " and " + std::to_string(fixed_part - int(way.fixed.size())) +
                        " of its own the run holds " + std::to_string(lo + fixed_part) + " to " + std::to_string(hi + fixed_part) +
                        ", it needs " + count_text());
        }
        std::string last;
        // Tries totals from the fewest, stopping after 4096 of them, and keeps the last reason.
        for (long total = total_lo; total <= total_hi && total - total_lo < 4096; ++total) {
            why_->clear();
            if (try_total(way, open, p, int(total), want)) return true;
            last = *why_;
        }
        why_->clear();
        return fail(last);
    }

    // Sum of the fillers assigned across gaps.
    static int fillers_in(const std::vector<Gap>& gaps) {
        int n = 0;
        for (const Gap& g : gaps) n += g.count;
        return n;
    }

    // Pluralises a count for messages.
    static std::string number_text(int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    }

    // Spreads `total` fillers over the gaps, each near half its bytes (two-byte fillers charge
    // from 2 to 8 cycles, the widest choice).
    static bool spread(std::vector<Gap>& gaps, int total) {
        // Each gap starts near half its size, clamped to its range, then the gaps absorb the
        // surplus or deficit in order. Sizes 4 and 6 with total 7 start at 2 and 3, then the first
        // rises to 4.
        int left = total;
        for (Gap& g : gaps) {
            // Half the size in fillers is mostly two-byte fillers.
            g.count = std::clamp((g.size + 1) / 2, g.lo(), g.hi());
            left -= g.count;
        }
        // A positive remainder raises counts toward hi, a negative one lowers them toward lo.
        for (Gap& g : gaps) {
            int step = left > 0 ? std::min(g.hi() - g.count, left) : std::max(g.lo() - g.count, left);
            g.count += step;
            left -= step;
        }
        return left == 0;
    }

    bool try_total(const Way& way, const OpenGap& open, uint32_t p, int total, int want) {
        std::vector<Gap> gaps = way.gaps;
        // closed_pref is what spread would give the closed gaps before any adjustment.
        long closed_lo = 0, closed_hi = 0, closed_pref = 0;
        for (const Gap& g : gaps) {
            closed_lo += g.lo();
            closed_hi += g.hi();
            closed_pref += std::clamp((g.size + 1) / 2, g.lo(), g.hi());
        }
        int open_count = 0;
        if (open.present) {
            // The open gap takes what the closed gaps prefer to leave it, clamped to its range.
            long k = std::clamp<long>(total - closed_pref, open.lo(), open.hi());
            // Then adjusted so the closed gaps can hold the rest; failing that, the total cannot
            // be split.
            k = total - std::clamp<long>(total - k, closed_lo, closed_hi);
            if (k < open.lo() || k > open.hi()) return fail("the gaps cannot take " + std::to_string(total) + " fillers");
            open_count = int(k);
        }
        if (!spread(gaps, total - open_count)) return fail("the gaps cannot take " + std::to_string(total) + " fillers");
        if (!open.present) return try_sizes(way, gaps, p, want);
        // Every filler takes 1 to 3 bytes, within the open gap's byte bounds.
        int low = std::max(open.min_size, open_count), high = std::min(open.max_size, 3 * open_count);
        // No fillers means no bytes, so the exit sits right after the late items.
        if (open_count == 0) low = high = 0;
        if (low > high) return fail("no room for " + std::to_string(open_count) + " fillers before its exit");
        // A compact run with no cycle target prefers one-byte fillers; otherwise two bytes each.
        int preferred = std::clamp(request_.compact && want < 0 ? open_count : 2 * open_count, low, high);
        // A few sizes around the preferred one, for an exit or item that must not start somewhere.
        for (int d = 0; d < 8; ++d) {
            // Sizes tried in the order preferred, -1, +1, -2, +2, -3, +3, -4.
            int size = preferred + (d % 2 ? -(d + 1) / 2 : d / 2);
            if (size < low || size > high) continue;
            std::vector<Gap> all = gaps;
            all.push_back({open.begin, size, open_count});
            // The exit follows the fillers and the late items.
            uint32_t at = open.begin + uint32_t(size) + late_;
            if (!exit_fits(at) || !late_starts_free(at)) continue;
            why_->clear();
            if (try_sizes(way, all, at, want)) return true;
        }
        return fail(why_->empty() ? "its exit cannot stand after the fillers from " + hex(open.begin) : *why_);
    }

    bool late_starts_free(uint32_t p) const {
        // Late items stand back to back, ending at p.
        uint32_t at = p - late_;
        for (const RunItem& item : request_.items) {
            if (item.where != RunItem::Where::Late) continue;
            if (at < item.lo || at > item.hi || forbidden(at) || !item_fits(item, at)) return false;
            at += uint32_t(item.bytes.size());
        }
        return true;
    }

    // Lengths in an order that starts no instruction at a forbidden place (the widest mix of
    // lengths first, then others of the same count and bytes), then the cycles.
    bool try_sizes(const Way& way, const std::vector<Gap>& gaps, uint32_t p, int want) {
        // lengths[j] is the order of filler lengths for gap j, and all is their concatenation,
        // which put_everything pairs with cycles in the same order.
        std::vector<std::vector<int>> lengths(gaps.size());
        std::vector<int> all;
        auto is_forbidden = [&](uint32_t a) { return forbidden(a); };
        auto must_start = [&](uint32_t a) { return request_.must_starts.count(a) > 0; };
        for (size_t j = 0; j < gaps.size(); ++j) {
            if (gaps[j].count == 0) continue;
            int x1, x2, x3;
            composition(gaps[j].size, gaps[j].count, x1, x2, x3);
            // When ordering fails, each shift trades two two-byte fillers for a one-byte and a
            // three-byte one: the same bytes and count, but different places. Up to three shifts.
            bool ordered = false;
            // Two two-byte fillers make the same bytes as a one- and a three-byte one.
            for (int shift = 0; !ordered && x2 - 2 * shift >= 0 && shift < 4; ++shift)
                ordered = order_lengths(gaps[j].begin, x1 + shift, x2 - 2 * shift, x3 + shift, is_forbidden, must_start, lengths[j]);
            if (!ordered)
                return fail("the fillers from " + hex(gaps[j].begin) + " cannot help starting at " + forbidden_text(gaps[j]));
            all.insert(all.end(), lengths[j].begin(), lengths[j].end());
        }
        std::vector<int> cycles;
        // Cycles are checked against the widest each length allows: 2 to 4 for one byte, 2 to 8
        // for two, 4 to 7 for three.
        if (want >= 0) {
            long lo = 0, hi = 0;
            for (int l : all) {
                lo += min_cycles(l);
                hi += l == 1 ? 4 : l == 2 ? 8 : 7;
            }
            if (want < lo || want > hi) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "its %d free instructions can charge %ld to %ld cycles, the rest of it leaves %d of cycles=%d",
                              int(all.size()), lo, hi, want, request_.cycles);
                return fail(text);
            }
            // Within range can still fail, because of the gaps in the table's cycle counts.
            if (!assign_cycles(all, want, cycles)) return fail("no filler cycles add up to " + std::to_string(want));
        } else {
            // No cycle target: every filler charges its minimum.
            for (int l : all) cycles.push_back(min_cycles(l));
        }
        put_everything(way, gaps, lengths, cycles, p);
        return true;
    }

    // A fixed branch whose target nobody states: to a target the run wants to leave for, when its
    // record leaves, else to the next instruction, which the decode holds already.
    void aim_fixed_branch(const Segment& s) {
        // Only a two-byte fixed branch whose offset byte is free is aimed; a fixed offset stays as
        // it stands.
        if (s.end != s.begin + 2 || opcode_table[image_.at(s.begin)].kind != Kind::Branch || image_.taken(s.begin + 1)) return;
        long offset = 0;
        const BranchOverride* record = rules_.branch_record(s.begin);
        auto aim = request_.aims.find(s.begin);
        // An aim named by the request wins; else a record that does not hold takes the first leave
        // target within a signed byte's reach of the next instruction.
        if (aim != request_.aims.end())
            offset = long(aim->second) - long(s.begin + 2);
        else if (record && !record->hold)
            for (uint32_t t : request_.leave_targets) {
                long o = long(t) - long(s.begin + 2);
                if (o >= -128 && o <= 127) {
                    offset = o;
                    break;
                }
            }
        // Offset 0 targets the next instruction.
        image_.put(s.begin + 1, {uint8_t(offset & 0xFF)});
    }

    void put_everything(const Way& way, const std::vector<Gap>& gaps, const std::vector<std::vector<int>>& lengths,
                        const std::vector<int>& cycles, uint32_t p) {
        // out_ starts afresh; lay_limit_in_tail adds its tail instructions on top afterwards.
        out_ = RunLayout{};
        out_.items = request_.items;
        uint32_t highest = request_.start;
        size_t c = 0;
        for (size_t j = 0; j < gaps.size(); ++j) {
            uint32_t at = gaps[j].begin;
            for (int length : lengths[j]) {
                // Fillers are written gap by gap, in the same order as their cycles.
                image_.put(at, filler_bytes(length, cycles[c]));
                out_.cycles += cycles[c++];
                ++out_.count;
                highest = std::max(highest, at);
                at += uint32_t(length);
            }
        }
        // Fixed instructions are kept in the image, so later runs treat them as taken.
        for (const Segment& s : way.fixed) {
            aim_fixed_branch(s);
            // Marks the instruction's non-fixed bytes, such as an aimed offset, as laid.
            for (uint32_t a = s.begin; a < s.end; ++a) image_.keep(a);
            out_.cycles += s.cycles;
            ++out_.count;
            highest = std::max(highest, s.begin);
        }
        // Early and window blocks were placed earlier; late items placed by place_late are among
        // them.
        std::vector<std::pair<uint32_t, std::vector<size_t>>> blocks = way.placed;
        std::vector<size_t> late = items_of(RunItem::Where::Late);
        bool late_placed = std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) { return !late.empty() && b.second == late; });
        // Otherwise, as in try_open, the late items stand just before the exit.
        if (!late_placed && !late.empty()) blocks.push_back({p - late_, late});
        for (const auto& [at0, block] : blocks) {
            uint32_t at = at0;
            for (size_t i : block) {
                RunItem& item = out_.items[i];
                item.addr = at;
                image_.put(at, item.bytes);
                at += uint32_t(item.bytes.size());
                out_.cycles += item.cycles;
                ++out_.count;
                highest = std::max(highest, item.addr);
            }
        }
        // The highest address at which any laid or fixed instruction starts. An Own or Part exit
        // replaces it below.
        out_.exit_addr = highest;
        out_.end = p;
        if (request_.exit.kind == RunExit::Own) {
            std::vector<uint8_t> bytes = exit_bytes(p);
            image_.put(p, bytes);
            // Marks the exit bytes as laid even where they matched a fixed exit.
            for (uint32_t a = p; a < p + uint32_t(bytes.size()); ++a) image_.keep(a);
            for (const auto& [offset, byte] : request_.exit.after) {
                uint32_t a = p + uint32_t(bytes.size() + size_t(offset));
                image_.put(a, {byte});
                image_.keep(a);
            }
            out_.cycles += request_.exit.cycles;
            ++out_.count;
            out_.exit_addr = p;
            // end covers the exit and its reserved bytes.
            out_.end = p + uint32_t(bytes.size()) + uint32_t(request_.exit.reserved_after);
        } else if (request_.exit.kind == RunExit::Part) {
            // A Part exit lays nothing, but the part's start is where the run ends.
            out_.exit_addr = p;
        }
    }

    // The image is written only through put_everything.
    LaidImage& image_;
    const UnitRules& rules_;
    const RunRequest& request_;
    RunLayout& out_;
    std::string* why_;
    // The scan of the current attempt, shared by lay_once and its helpers.
    std::vector<Segment> way_;
    // Bytes of the late items, kept between the open gap's fillers and the exit.
    uint32_t late_ = 0;
    // How far item placement is shifted on this try: 0, 1 or 2 bytes.
    uint32_t early_from_ = 0;
    // Cycles of all items, subtracted from the run's cycle target.
    int items_cycles_ = 0;
};
}  // namespace

// why must be non-null; it is cleared first, then holds the reason when the run cannot be laid.
bool lay_run(LaidImage& image, const UnitRules& rules, const RunRequest& run, RunLayout& out, std::string* why) {
    why->clear();
    RunLayer layer(image, rules, run, out, why);
    return layer.lay();
}
