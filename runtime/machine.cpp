#include "machine.h"

#include <cstdlib>
#include <cstring>

#include "apu.h"
#include "bus.h"
#include "cycles.h"
#include "ppu.h"
#include "safe_file.h"

CpuState cpu;
uint8_t work_ram[2048];
uint8_t cart_ram[8192];
uint8_t chr_memory[8192];
int32_t chr_is_rom;
int32_t dispatch_miss_policy;
int32_t brk_policy_setting;
FILE* ppu_trace_file;

struct PolicyName {
    const char* text;
    int32_t value;
};

// Sets *policy from the environment variable; unset or empty keeps it, unknown text is
// reported and keeps it.
static void read_policy(const char* variable, const PolicyName (&names)[3], const char* expected,
                        const char* fallback, int32_t* policy) {
    const char* text = std::getenv(variable);
    if (!text || !text[0]) return;
    for (const PolicyName& name : names) {
        if (std::strcmp(text, name.text) == 0) {
            *policy = name.value;
            return;
        }
    }
    std::fprintf(stderr, "[runtime] %s='%s' not recognized (expected %s); using %s\n", variable, text,
                 expected, fallback);
}

void runtime_reset() {
    std::memset(work_ram, 0, sizeof work_ram);
    cpu = CpuState{};
    std::memset(cart_ram, 0xFF, sizeof cart_ram);
    if (!chr_is_rom) std::memset(chr_memory, 0, sizeof chr_memory);
    std::memset(oam, 0, sizeof oam);
    std::memset(palette_ram, 0, sizeof palette_ram);
    std::memset(nametable_ram, 0, sizeof nametable_ram);
    cpu.s = 0xFD;
    cpu.i = 1;
    apu_reset();

    if (ppu_trace_file) std::fclose(ppu_trace_file);
    // The trace is written only where its directory exists; what stands at its name must be a
    // file, since a FIFO or a device would hold or swallow every write, and neither another file
    // of the run nor one that another run is writing (its trace, in the same directory).
    FileCheck trace_check;
    ppu_trace_file = file_open_stream_output("C:/temp/ppu_trace.csv", false, &trace_check, PPU_TRACE_FILE);
    if (!ppu_trace_file && trace_check.error != FILE_OPEN_SYSTEM)
        std::fprintf(stderr, "[PPU] C:/temp/ppu_trace.csv is %s; no trace is written\n", trace_check.reason().c_str());
    if (ppu_trace_file) {
        std::fputs("DIR,ADDR,VALUE,PC,FRAME\n", ppu_trace_file);
        std::fflush(ppu_trace_file);
    }

    static const PolicyName miss_names[3] = {
        {"fatal", POLICY_FATAL}, {"trap", POLICY_TRAP}, {"log-return", POLICY_LOG_RETURN}};
    read_policy("CORVATINE_DISPATCH_MISS", miss_names, "log-return|fatal|trap", "log-return",
                &dispatch_miss_policy);
    static const PolicyName brk_names[3] = {
        {"diag", BRK_DIAG}, {"fatal", BRK_FATAL}, {"trap", BRK_TRAP}};
    read_policy("CORVATINE_BRK", brk_names, "diag|fatal|trap", "diag", &brk_policy_setting);
}

void set_dispatch_miss_policy(int32_t policy) { dispatch_miss_policy = policy; }
void set_brk_policy(int32_t policy) { brk_policy_setting = policy; }

void get_frame_timing(uint32_t* cycles, int32_t* depth) {
    *cycles = frame_cycles;
    *depth = vblank_depth;
}

void set_frame_timing(uint32_t cycles, int32_t depth) {
    frame_cycles = cycles;
    vblank_depth = depth;
}

void get_controller_ports(uint8_t* shift1, uint8_t* shift2, uint8_t* strobe) {
    *shift1 = controller_ports.shift1;
    *shift2 = controller_ports.shift2;
    *strobe = controller_ports.strobe;
}

void set_controller_ports(uint8_t shift1, uint8_t shift2, uint8_t strobe) {
    controller_ports.shift1 = shift1;
    controller_ports.shift2 = shift2;
    controller_ports.strobe = strobe ? 1 : 0;
}
