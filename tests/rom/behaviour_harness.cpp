#include "behaviour_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "bus.h"
#include "cycles.h"
#include "dispatch.h"
#include "dispatch_table_builder.h"
#include "host_frame.h"
#include "machine.h"
#include "mapper.h"
#include "ppu.h"
#include "trace.h"

namespace {

std::vector<uint8_t> image;

// The last value the game's code wrote to each register address since the case began: the PPU
// registers and their mirrors, the APU and I/O registers ($2000-$401F), and the mapper's serial
// port ($8000-$FFFF). The program is linked with --wrap for bus_write, so that every bus write of
// the translations passes here before the bus takes it.
constexpr uint16_t APU_FIRST = 0x4000, APU_LAST = 0x4017;
std::map<long, uint8_t> register_written;

bool register_address(long addr) {
    return (addr >= 0x2000 && addr <= 0x401F) || (addr >= 0x8000 && addr <= 0xFFFF);
}

// The PRG bytes the running case has read through the bus, or null outside a call. The program is
// linked with --wrap for bus_read and bus_read16_wrap (the pointer of a JMP (ind)), whose reads of
// $8000-$FFFF pass here.
std::set<uint32_t>* prg_reads = nullptr;

void note_prg_read(uint16_t addr) {
    if (!prg_reads || addr < 0x8000) return;
    const uint8_t* window = addr < 0xC000 ? prg_window_8000() : prg_window_c000();
    const uint8_t* prg = image.data() + 16;
    if (!window || window < prg || window >= image.data() + image.size()) return;
    prg_reads->insert(uint32_t(window - prg) + (addr & 0x3FFF));
}

bool apu_register(long addr) {
    return addr >= APU_FIRST && addr <= APU_LAST && addr != 0x4014 && addr != 0x4016;
}

// The native function of a translation: the dispatcher's entry for its address, in its bank.
Translation function_of(const std::string& label) {
    dispatch_builder::TranslationLabel parsed;
    if (!dispatch_builder::parse_label(label, parsed)) return nullptr;
    const DispatchEntry& entry = dispatch_table[parsed.address - 0x8000];
    if (entry.direct) return parsed.bank == dispatch_builder::FIXED_BANK || parsed.address < 0xC000 ? entry.direct : nullptr;
    if (entry.banked && parsed.bank >= 0) return entry.banked->by_bank[parsed.bank];
    return nullptr;
}

bool number(const std::string& text, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = text[0] == '$' ? std::strtol(text.c_str() + 1, &end, 16) : std::strtol(text.c_str(), &end, 10);
    return end && *end == 0 && end != text.c_str() + (text[0] == '$');
}

uint8_t* flag(const std::string& name) {
    if (name == "n") return &cpu.n;
    if (name == "v") return &cpu.v;
    if (name == "d") return &cpu.d;
    if (name == "i") return &cpu.i;
    if (name == "z") return &cpu.z;
    if (name == "c") return &cpu.c;
    if (name == "a") return &cpu.a;
    if (name == "x") return &cpu.x;
    if (name == "y") return &cpu.y;
    if (name == "s") return &cpu.s;
    return nullptr;
}

uint8_t* ram_byte(long addr) {
    if (addr >= 0 && addr < 0x800) return &work_ram[addr];
    if (addr >= 0x6000 && addr < 0x8000) return &cart_ram[addr - 0x6000];
    return nullptr;
}

// The whole machine as at power-on, so that a case's outcome rests on its own line alone and not
// on what the cases before it left: the mapper (its serial shift register, its registers, bank
// 0), the CPU, work RAM, cartridge RAM and the picture unit's memories and sound (runtime_reset),
// every register and latch of the picture unit (the write latch, the VRAM address, the read
// buffer, the OAM address, the mask, the sprite-0 poll count), the controller ports and their
// shift registers, and the frame's timing and interrupt state.
void reset_machine() {
    int32_t banks = int32_t((image.size() - 16) / 0x4000);
    mapper_init(image.data() + 16, banks, (image[6] >> 4) | (image[7] & 0xF0), image[6] & 1);
    runtime_reset();
    for (uint8_t& b : work_ram) b = 0;
    ppu_reset();
    ppu_diagnostics = PpuDiagnostics{};
    ppu.ctrl = 0;  // no NMI: no frame interrupts the call
    ppu.status = 0;  // no vertical blank pending: a wait for one lasts until a frame ends
    controller_ports = ControllerPorts{};
    set_frame_timing(0, 0);
    vblank_state_clear();
    saved_vblank_depth = 0;
    rti_resume_pc = 0;
    frames_without_nmi = 0;
    trace_depth = 0;
    dispatch_miss_count = 0;
    miss_ring_next = miss_ring_count = 0;
    last_miss_key = last_inline_key = -1;
    last_brk_key = 0xFFFFFFFF;
    set_prg_bank(0);
    register_written.clear();
}

// A call ends when its frames run out: a case's frames=N ends it where the N-th frame's cycles
// are used up, before that frame's vertical blank (an idle loop never returns, the reset code
// waits for vertical blanks). Without frames= a call that runs RUNAWAY_FRAMES frames fails its
// case instead of hanging the test.
constexpr long RUNAWAY_FRAMES = 120;
struct FramesRanOut {};
long frames_left = 0;

void count_frame() {
    if (--frames_left <= 0) throw FramesRanOut{};
}

struct Case {
    std::string where, label;
    std::string error;  // why the line is no case, reported where the case would run
    std::vector<std::pair<std::string, std::string>> settings, expectations;
    // The RAM addresses that some expectation of the case names, prefixed or not, on whichever
    // side the case runs: other_ram leaves exactly these out.
    std::set<long> listed_ram;
    // The register addresses that some wrote: or apu: expectation names, prefixed or not: the
    // writes that other_writes=none allows.
    std::set<long> listed_registers;
};

// A key without its rom: or image: prefix.
std::string unprefixed(const std::string& key) {
    if (key.compare(0, 4, "rom:") == 0) return key.substr(4);
    if (key.compare(0, 6, "image:") == 0) return key.substr(6);
    return key;
}

// The address a ram:$XXXX key names, with its rom: or image: prefix if any; -1 for another key.
long ram_key_address(const std::string& key) {
    std::string bare = unprefixed(key);
    long addr = 0;
    if (bare.compare(0, 4, "ram:") == 0 && number(bare.substr(4), addr) && ram_byte(addr)) return addr;
    return -1;
}

// The register address a wrote:$XXXX or apu:$XXXX key names, with its prefix if any; -1 for
// another key.
long register_key_address(const std::string& key) {
    std::string bare = unprefixed(key);
    long addr = 0;
    if (bare.compare(0, 6, "wrote:") == 0 && number(bare.substr(6), addr) && register_address(addr)) return addr;
    if (bare.compare(0, 4, "apu:") == 0 && number(bare.substr(4), addr) && apu_register(addr)) return addr;
    return -1;
}

// Work RAM (zero page, stack page and the rest) and cartridge RAM, as one copy.
struct RamCopy {
    uint8_t work[sizeof work_ram];
    uint8_t cart[sizeof cart_ram];
};

void copy_ram(RamCopy& into) {
    std::memcpy(into.work, work_ram, sizeof work_ram);
    std::memcpy(into.cart, cart_ram, sizeof cart_ram);
}

class Runner {
public:
    Runner(std::vector<std::string>& out, std::vector<CaseReads>* reads) : out_(out), reads_(reads) {}

    void run(const Case& c) {
        where_ = c.where;
        messages_before = out_.size();
        if (!c.error.empty()) return fail(c.error);
        Translation function = function_of(c.label);
        if (!function) return fail(c.label + " is not a translation of the linked cartridge");
        reset_machine();
        frames_left = RUNAWAY_FRAMES;
        bounded_ = false;
        for (const auto& [key, value] : c.settings)
            if (!set(key, value)) return;
        copy_ram(ram_before_);
        listed_ram_ = &c.listed_ram;
        listed_registers_ = &c.listed_registers;
        uint32_t before = total_cycles;
        bool ran_out = false;
        std::set<uint32_t> read;
        prg_reads = &read;
        frame_budget_hook = count_frame;
        try {
            function();
        } catch (const FramesRanOut&) {
            ran_out = true;
        }
        frame_budget_hook = nullptr;
        prg_reads = nullptr;
        if (reads_) reads_->push_back(CaseReads{c.where, std::vector<uint32_t>(read.begin(), read.end())});
        charged_ = total_cycles - before;
        if (ran_out && !bounded_) fail("the call did not return within " + std::to_string(RUNAWAY_FRAMES) + " frames");
        else
            for (const auto& [key, value] : c.expectations) expect(key, value);
        if (outcomes_) outcomes_->push_back(CaseOutcome{c.where, outcome_fields(out_.size() - messages_before)});
    }

    void keep_outcomes(std::vector<CaseOutcome>* outcomes) { outcomes_ = outcomes; }

private:
    void fail(const std::string& message) { out_.push_back(where_ + ": " + message); }

    // All that the call left that a case could look at, one field a line: the registers and
    // flags, the cycles charged, the mapped bank, the trace stack, the misses and BRKs, every
    // register and mapper write, digests of the RAM and of the picture unit's memories, the
    // picture unit's registers and latches, and the case's own messages (the last `messages`).
    std::vector<std::string> outcome_fields(size_t messages) const {
        std::vector<std::string> fields;
        auto add = [&fields](const char* format, auto... values) {
            char text[160];
            std::snprintf(text, sizeof text, format, values...);
            fields.push_back(text);
        };
        add("a=$%02X x=$%02X y=$%02X s=$%02X", cpu.a, cpu.x, cpu.y, cpu.s);
        add("n=%d v=%d d=%d i=%d z=%d c=%d", cpu.n, cpu.v, cpu.d, cpu.i, cpu.z, cpu.c);
        add("cycles=%u bank=%d", unsigned(charged_), int(prg_bank));
        std::string stack = "trace stack:";
        for (int32_t k = 0; k < trace_depth && k < TRACE_STACK_SIZE; ++k) stack += std::string(" ") + (trace_stack[k] ? trace_stack[k] : "?");
        fields.push_back(stack);
        add("misses=%d last miss key=%d last table-jump miss key=%d last BRK key=%u", int(dispatch_miss_count),
            int(last_miss_key), int(last_inline_key), unsigned(last_brk_key));
        std::string writes = "register writes:";
        for (const auto& [addr, value] : register_written) {
            char text[16];
            std::snprintf(text, sizeof text, " $%04lX=$%02X", addr, value);
            writes += text;
        }
        fields.push_back(writes);
        add("work RAM %016llX, cartridge RAM %016llX", digest(work_ram, sizeof work_ram), digest(cart_ram, sizeof cart_ram));
        add("OAM %016llX, name tables %016llX, palette %016llX, pattern memory %016llX", digest(oam, sizeof oam),
            digest(nametable_ram, sizeof nametable_ram), digest(palette_ram, sizeof palette_ram),
            digest(chr_memory, sizeof chr_memory));
        add("ppu ctrl=$%02X mask=$%02X status=$%02X oam address=$%02X vram address=$%04X temp address=$%04X fine x=%d",
            ppu.ctrl, ppu.mask, ppu.status, ppu.oam_addr, ppu.vram_addr, ppu.temp_addr, ppu.fine_x);
        add("ppu write latch=%d read buffer=$%02X sprite-0 polls=%d scroll=%d,%d", int(ppu.write_latch), ppu.read_buffer,
            int(ppu.poll_count), ppu.scroll_x, ppu.scroll_y);
        add("controller strobe=%d shift registers=$%02X,$%02X", controller_ports.strobe, controller_ports.shift1,
            controller_ports.shift2);
        for (size_t k = out_.size() - messages; k < out_.size(); ++k) fields.push_back("message: " + out_[k]);
        return fields;
    }

    static unsigned long long digest(const uint8_t* bytes, size_t size) {
        unsigned long long h = 14695981039346656037ull;  // FNV-1a
        for (size_t k = 0; k < size; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
        return h;
    }

    bool set(const std::string& key, const std::string& value) {
        long v = 0;
        if (!number(value, v)) {
            fail("'" + value + "' is not a number");
            return false;
        }
        if (uint8_t* reg = flag(key)) {
            *reg = uint8_t(v);
            return true;
        }
        if (key == "bank") {
            set_prg_bank(int32_t(v));
            return true;
        }
        if (key == "frames" && v >= 1) {
            frames_left = v;
            bounded_ = true;
            return true;
        }
        long addr = 0;
        if (key.compare(0, 4, "ram:") == 0 && number(key.substr(4), addr) && ram_byte(addr)) {
            *ram_byte(addr) = uint8_t(v);
            return true;
        }
        fail("unknown setting '" + key + "'");
        return false;
    }

    void compare(const std::string& what, long expected, long found, bool hex) {
        if (expected == found) return;
        char text[160];
        std::snprintf(text, sizeof text, hex ? "%s: expected $%02lX, found $%02lX" : "%s: expected %ld, found %ld",
                      what.c_str(), expected, found);
        fail(text);
    }

    void expect(const std::string& key, const std::string& value) {
        if (key == "other_ram") return expect_other_ram_kept(value);
        if (key == "other_writes") {
            if (value != "none" && value != "none_but_unmapped")
                return fail("other_writes: '" + value + "' is not 'none' or 'none_but_unmapped'");
            return expect_no_other_writes(value == "none_but_unmapped");
        }
        if (key == "top") {
            std::string top = trace_depth > 0 ? trace_stack[trace_depth - 1] : "(none)";
            if (top != value) fail("top: expected " + value + ", found " + top);
            return;
        }
        long v = 0;
        if (!number(value, v)) return fail("'" + value + "' is not a number");
        if (uint8_t* reg = flag(key)) return compare(key, v, *reg, true);
        if (key == "bank") return compare(key, v, prg_bank, false);
        if (key == "cycles") return compare(key, v, long(charged_), false);
        if (key == "misses") return compare(key, v, dispatch_miss_count, false);
        if (key == "depth") return compare(key, v, trace_depth, false);
        if (key == "miss") {
            if (miss_ring_count == 0) return fail("miss: expected $" + value.substr(1) + ", found no miss");
            const DispatchMissRecord& last = miss_ring[(miss_ring_next + MISS_RING_SIZE - 1) % MISS_RING_SIZE];
            return compare(key, v, last.addr, true);
        }
        if (key == "inline_miss") {
            if (last_inline_key < 0) return fail("inline_miss: expected " + value + ", found none");
            return compare(key, v, last_inline_key >> 8, true);
        }
        if (key == "brk") {
            if (last_brk_key == 0xFFFFFFFF) return fail("brk: expected $" + value.substr(1) + ", found no BRK");
            return compare(key, v, long(last_brk_key & 0xFFFF), true);
        }
        long addr = 0;
        if (key.compare(0, 4, "ram:") == 0 && number(key.substr(4), addr) && ram_byte(addr))
            return compare(key, v, *ram_byte(addr), true);
        if ((addr = register_key_address(key)) >= 0) {
            auto written = register_written.find(addr);
            if (written == register_written.end()) return fail(key + ": expected $" + value.substr(1) + ", found no write");
            return compare(key, v, written->second, true);
        }
        fail("unknown expectation '" + key + "'");
    }

    // Every byte of the RAM that the value names which no expectation names holds what it held
    // when the call began: one message for each that changed. "kept" compares all of work RAM and
    // cartridge RAM, "kept_above_stack" leaves out the zero page and the stack page ($0000-$01FF),
    // "kept_cart" compares cartridge RAM alone.
    void expect_other_ram_kept(const std::string& value) {
        long work_from = 0;
        if (value == "kept_above_stack") work_from = 0x200;
        else if (value == "kept_cart") work_from = long(sizeof work_ram);
        else if (value != "kept") return fail("other_ram: '" + value + "' is not 'kept', 'kept_above_stack' or 'kept_cart'");
        auto check = [&](long addr, uint8_t before, uint8_t after) {
            if (before == after || listed_ram_->count(addr)) return;
            char text[96];
            std::snprintf(text, sizeof text, "other_ram: $%04lX was $%02X, found $%02X", addr, before, after);
            fail(text);
        };
        for (long i = work_from; i < long(sizeof work_ram); ++i) check(i, ram_before_.work[i], work_ram[i]);
        for (long i = 0; i < long(sizeof cart_ram); ++i) check(0x6000 + i, ram_before_.cart[i], cart_ram[i]);
    }

    // Every register address that the call wrote is one that a wrote: or apu: expectation names:
    // one message for each other, with the last value written there. `but_unmapped` leaves out
    // $4018-$401F, where no device of the console answers a write.
    void expect_no_other_writes(bool but_unmapped) {
        for (const auto& [addr, value] : register_written) {
            if (listed_registers_->count(addr)) continue;
            if (but_unmapped && addr >= 0x4018 && addr <= 0x401F) continue;
            char text[96];
            std::snprintf(text, sizeof text, "other_writes: $%04lX written ($%02X last)", addr, value);
            fail(text);
        }
    }

    std::vector<std::string>& out_;
    std::vector<CaseReads>* reads_;
    std::vector<CaseOutcome>* outcomes_ = nullptr;
    size_t messages_before = 0;
    RamCopy ram_before_;
    const std::set<long>* listed_ram_ = nullptr;
    const std::set<long>* listed_registers_ = nullptr;
    std::string where_;
    uint32_t charged_ = 0;
    bool bounded_ = false;
};

}  // namespace

extern "C" int32_t __real__Z8bus_readt(uint16_t addr);
extern "C" uint16_t __real__Z15bus_read16_wrapt(uint16_t addr);

extern "C" int32_t __wrap__Z8bus_readt(uint16_t addr) {
    note_prg_read(addr);
    return __real__Z8bus_readt(addr);
}

// The two bytes of the pointer, the second in the first one's page.
extern "C" uint16_t __wrap__Z15bus_read16_wrapt(uint16_t addr) {
    note_prg_read(addr);
    note_prg_read(uint16_t((addr & 0xFF00) | ((addr + 1) & 0xFF)));
    return __real__Z15bus_read16_wrapt(addr);
}

extern "C" void __real__Z9bus_writeth(uint16_t addr, uint8_t value);

extern "C" void __wrap__Z9bus_writeth(uint16_t addr, uint8_t value) {
    if (register_address(addr)) register_written[addr] = value;
    __real__Z9bus_writeth(addr, value);
}

bool load_behaviour_cartridge(const std::vector<uint8_t>& ines, const std::string& name, std::string* error) {
    if (ines.size() < 16 + 0x4000 || ines[0] != 'N' || ines[1] != 'E' || ines[2] != 'S') {
        *error = name + ": not an iNES image";
        return false;
    }
    image = ines;
    return true;
}

bool load_behaviour_cartridge(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return load_behaviour_cartridge(file, path, error);
}

namespace {

// The cases of a file's text, in the file's order; a line that is no case holds why.
std::vector<Case> parse_cases(const std::string& text, const std::string& file, CasesOn on) {
    std::vector<Case> cases;
    std::istringstream lines(text);
    std::string raw;
    for (int number = 1; std::getline(lines, raw); ++number) {
        std::istringstream words(raw.substr(0, raw.find('#')));
        Case c;
        c.where = file + ":" + std::to_string(number);
        if (!(words >> c.label)) continue;
        bool after_arrow = false, ok = true;
        std::string word;
        while (words >> word) {
            if (word == "->") {
                after_arrow = true;
                continue;
            }
            size_t equals = word.find('=');
            if (equals == std::string::npos || equals == 0) {
                c.error = "'" + word + "' is not key=value";
                ok = false;
                break;
            }
            std::string key = word.substr(0, equals);
            if (after_arrow && ram_key_address(key) >= 0) c.listed_ram.insert(ram_key_address(key));
            if (after_arrow && register_key_address(key) >= 0) c.listed_registers.insert(register_key_address(key));
            if (after_arrow && key.compare(0, 4, "rom:") == 0) {
                if (on != CasesOn::the_rom) continue;
                key = key.substr(4);
            }
            if (after_arrow && key.compare(0, 6, "image:") == 0) {
                if (on != CasesOn::chosen_image) continue;
                key = key.substr(6);
            }
            (after_arrow ? c.expectations : c.settings).emplace_back(key, word.substr(equals + 1));
        }
        if (ok && !after_arrow) c.error = "a case needs '->' before its expectations";
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace

std::vector<std::string> run_behaviour_cases(const std::string& text, const std::string& file, CasesOn on,
                                             std::vector<CaseReads>* reads, CaseOrder order,
                                             std::vector<CaseOutcome>* outcomes) {
    std::vector<std::string> out;
    std::vector<Case> cases = parse_cases(text, file, on);
    Runner runner(out, reads);
    runner.keep_outcomes(outcomes);
    if (order == CaseOrder::reversed) std::reverse(cases.begin(), cases.end());
    for (const Case& c : cases) {
        runner.run(c);
        if (order == CaseOrder::each_twice) runner.run(c);
    }
    return out;
}

std::vector<std::string> outcome_differences(const std::vector<CaseOutcome>& first, const std::vector<CaseOutcome>& then,
                                             const std::string& how) {
    std::vector<std::string> out;
    std::map<std::string, const CaseOutcome*> by_case;
    for (const CaseOutcome& o : first) by_case.emplace(o.where, &o);
    std::set<std::string> told;
    for (const CaseOutcome& o : then) {
        auto earlier = by_case.find(o.where);
        if (earlier == by_case.end()) {
            out.push_back(o.where + ": ran " + how + " only");
            continue;
        }
        const std::vector<std::string>& a = earlier->second->fields;
        const std::vector<std::string>& b = o.fields;
        if (a == b || told.count(o.where)) continue;
        told.insert(o.where);
        size_t k = 0;
        while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
        out.push_back(o.where + ": the outcome differs " + how + ": '" + (k < a.size() ? a[k] : "(nothing)") + "' became '" +
                      (k < b.size() ? b[k] : "(nothing)") + "'");
    }
    return out;
}

std::vector<std::string> run_behaviour_cases_in_every_order(const std::string& text, const std::string& file, CasesOn on,
                                                            std::vector<CaseReads>* reads) {
    std::vector<CaseOutcome> as_written, reversed, twice;
    std::vector<std::string> out = run_behaviour_cases(text, file, on, reads, CaseOrder::as_written, &as_written);
    run_behaviour_cases(text, file, on, nullptr, CaseOrder::reversed, &reversed);
    run_behaviour_cases(text, file, on, nullptr, CaseOrder::each_twice, &twice);
    for (const std::string& d : outcome_differences(as_written, reversed, "when the file's cases run in reverse order"))
        out.push_back(d);
    // Each case twice in a row: the first run follows the case before it, the second the case
    // itself.
    std::vector<CaseOutcome> first_runs, second_runs;
    for (size_t k = 0; k < twice.size(); ++k) (k % 2 ? second_runs : first_runs).push_back(twice[k]);
    for (const std::string& d : outcome_differences(as_written, first_runs, "when each case runs twice in a row (its first run)"))
        out.push_back(d);
    for (const std::string& d : outcome_differences(as_written, second_runs, "when it runs again at once"))
        out.push_back(d);
    return out;
}
