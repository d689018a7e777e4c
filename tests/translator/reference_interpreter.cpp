#include "reference_interpreter.h"

#include <algorithm>
#include <cstdio>

#include "bus.h"
#include "coroutine.h"
#include "dispatch.h"
#include "machine.h"
#include "recording_runtime.h"
#include "trace.h"

namespace reference {

namespace {

constexpr int LIMIT = 2048;
constexpr uint16_t TABLE_JUMP = 0xE5E2;
constexpr uint16_t BANK_SWITCH = 0xFFAC;

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

std::string label_for(int bank, uint16_t addr) {
    return "func_" + hex4(addr) + (bank == FIXED_BANK ? "" : "_b" + std::to_string(bank));
}

// Every instruction but RTS, RTI, BRK and the JMPs goes on with the next one; so does a JSR,
// except the table jump, whose cases never come back.
bool falls_through(const Instruction& info, uint16_t operand) {
    if (info.op == Op::JSR) return operand != TABLE_JUMP;
    return info.op != Op::RTS && info.op != Op::RTI && info.op != Op::BRK && info.op != Op::JMP &&
           info.op != Op::JMPIndirect;
}

// ---- Flags and arithmetic on the CPU state ----------------------------------------------------

void set_nz(uint8_t value) {
    cpu.n = uint8_t(value >> 7);
    cpu.z = uint8_t(value == 0 ? 1 : 0);
}

uint8_t flags_pushed() {
    uint8_t p = 0x30;
    if (cpu.n) p |= 0x80;
    if (cpu.v) p |= 0x40;
    if (cpu.d) p |= 0x08;
    if (cpu.i) p |= 0x04;
    if (cpu.z) p |= 0x02;
    if (cpu.c) p |= 0x01;
    return p;
}

void flags_pulled(uint8_t p) {
    cpu.n = (p & 0x80) ? 1 : 0;
    cpu.v = (p & 0x40) ? 1 : 0;
    cpu.d = (p & 0x08) ? 1 : 0;
    cpu.i = (p & 0x04) ? 1 : 0;
    cpu.z = (p & 0x02) ? 1 : 0;
    cpu.c = (p & 0x01) ? 1 : 0;
}

void add_with_carry(uint8_t operand) {
    uint8_t before = cpu.a;
    int sum = before + operand + cpu.c;
    cpu.a = uint8_t(sum & 0xFF);
    cpu.c = sum > 0xFF ? 1 : 0;
    bool same_sign_in = ((before ^ operand) & 0x80) == 0;
    bool sign_changed = ((before ^ cpu.a) & 0x80) != 0;
    cpu.v = same_sign_in && sign_changed ? 1 : 0;
    set_nz(cpu.a);
}

void subtract_with_borrow(uint8_t operand) {
    uint8_t before = cpu.a;
    int difference = int(before) - int(operand) - (cpu.c ? 0 : 1);
    cpu.a = uint8_t(difference & 0xFF);
    cpu.c = difference >= 0 ? 1 : 0;
    bool signs_differ_in = ((before ^ operand) & 0x80) != 0;
    bool sign_changed = ((before ^ cpu.a) & 0x80) != 0;
    cpu.v = signs_differ_in && sign_changed ? 1 : 0;
    set_nz(cpu.a);
}

void compare(uint8_t reg, uint8_t operand) {
    cpu.c = reg >= operand ? 1 : 0;
    set_nz(uint8_t(reg - operand));
}

uint8_t shift(Op op, uint8_t value) {
    uint8_t result = 0;
    switch (op) {
    case Op::ASL: result = uint8_t(value << 1); cpu.c = value >> 7; break;
    case Op::LSR: result = uint8_t(value >> 1); cpu.c = value & 1; break;
    case Op::ROL: result = uint8_t(value << 1 | (cpu.c ? 1 : 0)); cpu.c = value >> 7; break;
    case Op::ROR: result = uint8_t(value >> 1 | (cpu.c ? 0x80 : 0)); cpu.c = value & 1; break;
    case Op::INC: result = uint8_t(value + 1); break;
    default: result = uint8_t(value - 1); break;  // DEC
    }
    set_nz(result);
    return result;
}

void push(uint8_t value) {
    work_ram[0x100 + cpu.s] = value;
    cpu.s = uint8_t(cpu.s - 1);
}

uint8_t pull() {
    cpu.s = uint8_t(cpu.s + 1);
    return work_ram[0x100 + cpu.s];
}

bool branch_taken(const Instruction& info) {
    uint8_t flag = 0;
    switch (info.branch_flag) {
    case 0: flag = cpu.n; break;
    case 1: flag = cpu.v; break;
    case 2: flag = cpu.c; break;
    default: flag = cpu.z; break;
    }
    return (flag ? 1 : 0) == info.branch_when;
}

}  // namespace

Interpreter::Interpreter(std::vector<uint8_t> prg, const Manifest& m) : prg_(std::move(prg)) {
    if (!m.calls.empty() || !m.branches.empty() || !m.traces.empty() || !m.ends.empty() || !m.parts.empty())
        throw NotModelled("the manifest has call, branch, trace, end or part records");
    for (const auto& [name, family] : m.families)
        if (family.opcode_1b_length != 1 || family.local_jmp_cycles != 5 || family.past_bank_end_ff)
            throw NotModelled("family " + name + " changes the decoding");
    for (const auto& [site, table] : m.table_jumps) {
        if (table.mapped_bank != -2 || !table.overrides.empty())
            throw NotModelled("the table jump at " + loc_text(site) + " has a bank or case records");
        table_cases_[{site.bank, site.addr}] = table.cases;
    }
    std::vector<dispatch_builder::TranslationLabel> labels;
    for (const TranslationRecord& t : m.translations) {
        translated_.insert({t.entry.bank, t.entry.addr});
        dispatch_builder::TranslationLabel parsed;
        dispatch_builder::parse_label(t.label, parsed);
        labels.push_back(parsed);
        if (!t.body.empty()) {
            stubs_[t.label] = Stub{t.body, t.entry.addr};
            Unit& body = units_[t.body];
            body.name = t.body;
            body.bank = t.entry.bank;
            body.entries.push_back(t.entry.addr);
        } else {
            Unit& unit = units_[t.label];
            unit.name = t.label;
            unit.bank = t.entry.bank;
            unit.entries = {t.entry.addr};
        }
    }
    std::string error;
    if (!dispatch_builder::build_table(labels, dispatch_, &error)) throw NotModelled(error);
}

// ---- The bytes and the span -----------------------------------------------------------------

// Code of bank N sees its own bytes at $8000-$BFFF and the fixed bank from $C000 on.
uint8_t Interpreter::byte_at(int bank, uint32_t addr) const {
    if (addr > 0xFFFF) throw NotModelled("a decode ran past $FFFF");
    if (addr < 0x8000) throw NotModelled("a decode reached below $8000");
    size_t banks = prg_.size() / 0x4000;
    size_t physical = addr >= 0xC000 || bank == FIXED_BANK ? banks - 1 : size_t(bank);
    return prg_.at(physical * 0x4000 + (addr & 0x3FFF));
}

Interpreter::Decoded Interpreter::decode_at(int bank, uint32_t addr) const {
    Decoded d{};
    d.addr = uint16_t(addr);
    d.opcode = byte_at(bank, addr);
    d.info = &decode(d.opcode);
    if (d.info->length >= 2) d.operand = byte_at(bank, addr + 1);
    if (d.info->length == 3) d.operand = uint16_t(d.operand | byte_at(bank, addr + 2) << 8);
    return d;
}

bool Interpreter::translation_exists(int bank, uint16_t addr) const { return translated_.count({bank, addr}) > 0; }

// The entry address of another translation of the same bytes: the fixed bank's from $C000, the
// unit's own bank's below.
bool Interpreter::other_entry(const Unit& unit, uint32_t target) const {
    if (target > 0xFFFF || target < 0x8000) return false;
    if (std::find(unit.entries.begin(), unit.entries.end(), uint16_t(target)) != unit.entries.end()) return false;
    int bank = target >= 0xC000 ? FIXED_BANK : unit.bank;
    if (bank == FIXED_BANK && target < 0xC000) return false;
    return translation_exists(bank, uint16_t(target));
}

static uint32_t branch_target(uint16_t addr, uint16_t operand) { return uint32_t(addr + 2 + int8_t(uint8_t(operand))); }

const Interpreter::Span& Interpreter::span_of(Unit& unit) {
    if (unit.computed) return unit.span;
    uint16_t lowest = *std::min_element(unit.entries.begin(), unit.entries.end());
    // Every instruction reached from the entries by fall-through, and the branch and JMP
    // targets at or above the entry that are no other translation's entry.
    auto held = [&](const Decoded& in, uint32_t& target) {
        if (in.info->op == Op::Branch) target = branch_target(in.addr, in.operand);
        else if (in.info->op == Op::JMP) target = in.operand;
        else return false;
        return target >= lowest && target <= 0xFFFF && !other_entry(unit, target);
    };
    std::map<uint16_t, Decoded> all;
    std::vector<uint32_t> work(unit.entries.begin(), unit.entries.end());
    while (!work.empty() && all.size() <= size_t(LIMIT) + 1) {
        uint32_t addr = work.back();
        work.pop_back();
        if (addr > 0xFFFF) throw NotModelled(unit.name + ": the decode runs past $FFFF");
        if (all.count(uint16_t(addr))) continue;
        Decoded in = decode_at(unit.bank, addr);
        all[uint16_t(addr)] = in;
        if (falls_through(*in.info, in.operand)) work.push_back(addr + in.info->length);
        uint32_t target = 0;
        if (held(in, target)) work.push_back(target);
    }
    if (all.size() <= size_t(LIMIT)) {
        unit.span.instructions = std::move(all);
    } else {
        // More than 2,048 instructions: the translation holds the first 2,048 of its straight
        // run from the entry. Which instructions those are is only clear when that run does not
        // branch off the run and never stops before the limit.
        if (unit.entries.size() != 1) throw NotModelled(unit.name + ": the limit in a shared body");
        uint32_t addr = unit.entries[0];
        std::set<uint32_t> starts;
        std::vector<Decoded> run;
        for (int count = 1; count <= LIMIT; ++count) {
            Decoded in = decode_at(unit.bank, addr);
            run.push_back(in);
            starts.insert(addr);
            if (count < LIMIT && !falls_through(*in.info, in.operand))
                throw NotModelled(unit.name + ": the limit after a run that stops");
            addr += in.info->length;
        }
        for (const Decoded& in : run) {
            uint32_t target = 0;
            if (held(in, target) && !starts.count(target) && target < run.back().addr)
                throw NotModelled(unit.name + ": the limit with a target off the straight run");
            unit.span.instructions[in.addr] = in;
        }
        unit.span.limit_at = run.back().addr;
    }
    unit.computed = true;
    return unit.span;
}

// ---- Calls ----------------------------------------------------------------------------------

void Interpreter::call(const std::string& label) {
    auto stub = stubs_.find(label);
    if (stub != stubs_.end()) {
        trace_enter(label.c_str());
        run(units_.at(stub->second.body), stub->second.entry);
        trace_return();
        return;
    }
    Unit& unit = units_.at(label);
    trace_enter(unit.name.c_str());
    run(unit, unit.entries[0]);
}

int32_t Interpreter::dispatch(uint16_t addr, int32_t mapped_bank) {
    int index = dispatch_builder::resolve(dispatch_, addr, mapped_bank);
    if (index < 0) return 0;
    call(dispatch_.labels[size_t(index)].text);
    return 1;
}

// A JSR $FFAC at a lower address of the span: the code has switched banks before the site.
bool Interpreter::bank_switch_before(Unit& unit, uint16_t site) {
    for (const auto& [addr, in] : span_of(unit).instructions) {
        if (addr >= site) break;
        if (in.info->op == Op::JSR && in.operand == BANK_SWITCH) return true;
    }
    return false;
}

// The bank that the last bank switch before the site mapped, when that switch is LDA #n, JSR
// $FFAC; nothing when the last switch maps a bank that the code does not show.
std::optional<int> Interpreter::bank_mapped_before(Unit& unit, uint16_t site) {
    const Span& span = span_of(unit);
    std::optional<uint16_t> last_switch;
    for (const auto& [addr, in] : span.instructions) {
        if (addr >= site) break;
        if (in.info->op == Op::JSR && in.operand == BANK_SWITCH) last_switch = addr;
    }
    if (!last_switch) return std::nullopt;
    auto load = span.instructions.find(uint16_t(*last_switch - 2));
    if (load == span.instructions.end() || load->second.opcode != 0xA9) return std::nullopt;
    return int(load->second.operand & 0xFF);
}

// The translation called natively for a transfer from `site` to `target`, or "" when the call
// goes through dispatch_call.
std::string Interpreter::direct_label(Unit& unit, uint16_t site, uint16_t target, std::optional<int> table_bank) {
    if (target >= 0xC000) return translation_exists(FIXED_BANK, target) ? label_for(FIXED_BANK, target) : "";
    if (target < 0x8000) return "";
    if (table_bank) return translation_exists(*table_bank, target) ? label_for(*table_bank, target) : "";
    int site_bank = site >= 0xC000 ? FIXED_BANK : unit.bank;
    if (site_bank == FIXED_BANK) return "";
    if (site_bank == 1 && site >= 0xA500 && site <= 0xB86F) return "";  // run from cartridge RAM
    if (bank_switch_before(unit, site)) return "";
    return translation_exists(site_bank, target) ? label_for(site_bank, target) : "";
}

void Interpreter::transfer(Unit& unit, uint16_t site, uint16_t target, std::optional<int> table_bank) {
    std::string label = direct_label(unit, site, target, table_bank);
    if (label.empty()) dispatch_call(target);
    else call(label);
}

// JSR $E5E2 followed by a word table: the routine's effect done in line, then a tail call.
void Interpreter::table_jump(Unit& unit, const Decoded& site) {
    auto record = table_cases_.find({site.addr >= 0xC000 ? FIXED_BANK : unit.bank, site.addr});
    if (record == table_cases_.end()) throw NotModelled(unit.name + ": a table jump without its record");
    uint8_t k = cpu.a;
    if (k >= record->second) {
        inline_dispatch_miss(site.addr, k);
        return;
    }
    uint16_t return_address = uint16_t(site.addr + 2);
    uint32_t low_at = return_address + 1u + 2u * k, high_at = low_at + 1;
    uint16_t target = uint16_t(byte_at(unit.bank, low_at) | byte_at(unit.bank, high_at) << 8);
    bus_write(0x00, uint8_t(return_address & 0xFF));
    bus_write(0x01, uint8_t(return_address >> 8));
    bus_write(0x02, uint8_t(target & 0xFF));
    bus_write(0x03, uint8_t(target >> 8));
    cpu.a = uint8_t(target >> 8);
    cpu.y = uint8_t(2 * k + 2);
    cpu.c = 0;
    set_nz(cpu.a);
    int cycles = 43;
    if ((low_at >> 8) > (return_address >> 8)) ++cycles;
    if ((high_at >> 8) > (return_address >> 8)) ++cycles;
    cpu_add_cycles(cycles);
    transfer(unit, site.addr, target, bank_mapped_before(unit, site.addr));
}

// ---- Operands -------------------------------------------------------------------------------

uint16_t Interpreter::effective_address(const Decoded& in) {
    uint16_t operand = in.operand;
    switch (in.info->mode) {
    case Mode::ZeroPage: return operand & 0xFF;
    case Mode::ZeroPageX: return (operand + cpu.x) & 0xFF;
    case Mode::ZeroPageY: return (operand + cpu.y) & 0xFF;
    case Mode::Absolute: return operand;
    case Mode::AbsoluteX: return uint16_t(operand + cpu.x);
    case Mode::AbsoluteY: return uint16_t(operand + cpu.y);
    case Mode::IndirectX: return zp_read16(uint8_t(operand + cpu.x));
    case Mode::IndirectY: return uint16_t(zp_read16(uint8_t(operand)) + cpu.y);
    default: throw NotModelled("an operand without an address");
    }
}

uint8_t Interpreter::operand_value(const Decoded& in) {
    if (in.info->mode == Mode::Immediate) return uint8_t(in.operand);
    return uint8_t(bus_read(effective_address(in)));
}

// ---- The instructions -----------------------------------------------------------------------

void Interpreter::run(Unit& unit, uint16_t start) {
    const Span& span = span_of(unit);
    uint16_t pc = start;
    for (;;) {
        auto found = span.instructions.find(pc);
        if (found == span.instructions.end())
            throw NotModelled(unit.name + ": control reached $" + hex4(pc) + " outside the span");
        const Decoded& in = found->second;
        const Instruction& info = *in.info;
        cpu_add_cycles(info.cycles);
        if (span.limit_at && *span.limit_at == pc) return;
        uint16_t next = uint16_t(pc + info.length);
        switch (info.op) {
        case Op::LDA: cpu.a = operand_value(in); set_nz(cpu.a); break;
        case Op::LDX: cpu.x = operand_value(in); set_nz(cpu.x); break;
        case Op::LDY: cpu.y = operand_value(in); set_nz(cpu.y); break;
        case Op::LAX: cpu.a = cpu.x = operand_value(in); set_nz(cpu.a); break;
        case Op::AND: cpu.a &= operand_value(in); set_nz(cpu.a); break;
        case Op::ORA: cpu.a |= operand_value(in); set_nz(cpu.a); break;
        case Op::EOR: cpu.a ^= operand_value(in); set_nz(cpu.a); break;
        case Op::ADC: add_with_carry(operand_value(in)); break;
        case Op::SBC: subtract_with_borrow(operand_value(in)); break;
        case Op::CMP: compare(cpu.a, operand_value(in)); break;
        case Op::CPX: compare(cpu.x, operand_value(in)); break;
        case Op::CPY: compare(cpu.y, operand_value(in)); break;
        case Op::BIT: {
            uint8_t value = operand_value(in);
            cpu.z = (cpu.a & value) == 0 ? 1 : 0;
            cpu.n = value >> 7;
            cpu.v = (value >> 6) & 1;
            break;
        }
        case Op::ReadNop: (void)operand_value(in); break;
        case Op::STA: bus_write(effective_address(in), cpu.a); break;
        case Op::STX: bus_write(effective_address(in), cpu.x); break;
        case Op::STY: bus_write(effective_address(in), cpu.y); break;
        case Op::SAX: bus_write(effective_address(in), uint8_t(cpu.a & cpu.x)); break;
        case Op::ASL: case Op::LSR: case Op::ROL: case Op::ROR: case Op::INC: case Op::DEC:
            if (info.mode == Mode::Accumulator) {
                cpu.a = shift(info.op, cpu.a);
            } else {
                uint16_t addr = effective_address(in);
                uint8_t value = uint8_t(bus_read(addr));
                bus_write(addr, shift(info.op, value));
            }
            break;
        case Op::SLO: case Op::RLA: case Op::SRE: case Op::RRA: case Op::DCP: case Op::ISC:
        case Op::Unstable: case Op::Nop: break;
        case Op::INX: cpu.x = uint8_t(cpu.x + 1); set_nz(cpu.x); break;
        case Op::INY: cpu.y = uint8_t(cpu.y + 1); set_nz(cpu.y); break;
        case Op::DEX: cpu.x = uint8_t(cpu.x - 1); set_nz(cpu.x); break;
        case Op::DEY: cpu.y = uint8_t(cpu.y - 1); set_nz(cpu.y); break;
        case Op::TAX: cpu.x = cpu.a; set_nz(cpu.x); break;
        case Op::TAY: cpu.y = cpu.a; set_nz(cpu.y); break;
        case Op::TXA: cpu.a = cpu.x; set_nz(cpu.a); break;
        case Op::TYA: cpu.a = cpu.y; set_nz(cpu.a); break;
        case Op::TSX: cpu.x = cpu.s; set_nz(cpu.x); break;
        case Op::TXS:
            cpu.s = cpu.x;
            // The reset code's stack set-up at $FF59, and its copies at $BF59 of every bank.
            if ((pc == 0xFF59) || (pc == 0xBF59 && unit.bank != FIXED_BANK)) coroutine_on_txs();
            break;
        case Op::CLC: cpu.c = 0; break;
        case Op::SEC: cpu.c = 1; break;
        case Op::CLI: cpu.i = 0; break;
        case Op::SEI: cpu.i = 1; break;
        case Op::CLV: cpu.v = 0; break;
        case Op::CLD: cpu.d = 0; break;
        case Op::SED: cpu.d = 1; break;
        case Op::PHA: push(cpu.a); break;
        case Op::PHP: push(flags_pushed()); break;
        case Op::PLA: cpu.a = pull(); set_nz(cpu.a); break;
        case Op::PLP: flags_pulled(pull()); break;
        case Op::Branch: {
            if (!branch_taken(info)) break;
            uint32_t target = branch_target(pc, in.operand);
            if (target <= 0xFFFF && span.instructions.count(uint16_t(target))) {
                if (target <= pc) {
                    cpu_add_cycles(2);
                    loop_poll();
                }
                pc = uint16_t(target);
                continue;
            }
            dispatch_call(uint16_t(target));
            return;
        }
        case Op::JSR:
            if (in.operand == TABLE_JUMP) {
                table_jump(unit, in);
                return;
            }
            transfer(unit, pc, in.operand, std::nullopt);
            break;
        case Op::RTS: trace_return(); return;
        case Op::RTI: {
            uint8_t p = work_ram[0x100 + uint8_t(cpu.s + 1)];
            uint8_t low = work_ram[0x100 + uint8_t(cpu.s + 2)];
            uint8_t high = work_ram[0x100 + uint8_t(cpu.s + 3)];
            flags_pulled(p);
            cpu.s = uint8_t(cpu.s + 3);
            rti_resume_pc = uint16_t(low | high << 8);
            trace_return();
            return;
        }
        case Op::BRK: brk_policy(pc); return;
        case Op::JMP: {
            uint16_t target = in.operand;
            if (other_entry(unit, target)) {
                cpu_add_cycles(2);
                transfer(unit, pc, target, std::nullopt);
                return;
            }
            if (target == pc) {
                // The idle loop: a JMP to itself charges 2 per pass for ever.
                for (;;) cpu_add_cycles(2);
            }
            cpu_add_cycles(2);
            if (span.instructions.count(target)) {
                pc = target;
                continue;
            }
            dispatch_call(target);
            return;
        }
        case Op::JMPIndirect: {
            uint16_t target = bus_read16_wrap(in.operand);
            cpu_add_cycles(2);
            dispatch_call(target);
            return;
        }
        }
        pc = next;
    }
}

}  // namespace reference
