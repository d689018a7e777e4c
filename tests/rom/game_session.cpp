// game_session ROM SCRIPT REPORT
//
// Runs the game's program from power-on the way a player starts it (the runner with its window
// on the software renderer, the battery save in the working directory) with SCRIPT as the
// player's input, and writes what the run showed to REPORT when it ends:
//
//   nmis N            frames whose NMI handler ran
//   driver_first K    the first of them in which the sound driver wrote an APU register (0: none)
//   driver_silent M   frames from that one on whose driver call wrote no APU register
//   misses X          dispatch misses, inline ones included
//   misses_before_play Z  the dispatch misses made before the first frame that ended in game
//                     mode 5 (the room's play), or all of them when the run never got there
//   miss_sites $X ... the addresses of the dispatch misses and the sites of the inline ones, each
//                     once, in the order they first happened
//   brks B            BRKs reached
//   modes A B C ...   the game modes in the order the frames ended in them (repeats folded)
//   status S          the program's exit status (the script's, non-zero after a failed check)
//
// The program is linked with -Wl,--wrap for five functions, so that the game's code and the
// runtime stay as they are: every bus write of the game passes __wrap_ of bus_write, which
// counts the writes to the APU registers made while the sound driver's frame step is on the
// trace stack, every NMI passes __wrap_ of run_nmi, which closes the frame's account, and every
// dispatch miss, inline miss and BRK passes its own wrapper, which notes it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "cycles.h"
#include "dispatch.h"
#include "machine.h"
#include "runner.h"
#include "script.h"
#include "settings.h"
#include "startup.h"
#include "trace.h"

namespace {

const char* report_path;
uint64_t nmi_count, driver_first, driver_silent;
int misses_before_play = -1;  // -1 until a frame ends in game mode 5
int driver_writes;  // in the current NMI
std::vector<int> modes;
std::vector<uint16_t> miss_sites;
int brks;

void note_miss_site(uint16_t site) {
    for (uint16_t seen : miss_sites)
        if (seen == site) return;
    miss_sites.push_back(site);
}

bool apu_register(uint16_t addr) {
    return (addr >= 0x4000 && addr <= 0x4013) || addr == 0x4015 || addr == 0x4017;
}

bool driver_running() {
    for (int i = 0; i < trace_depth && i < TRACE_STACK_SIZE; ++i)
        if (trace_stack[i] && std::strcmp(trace_stack[i], "func_9825_b0") == 0) return true;
    return false;
}

void write_report(int status) {
    FILE* out = std::fopen(report_path, "w");
    if (!out) return;
    std::fprintf(out, "nmis %llu\ndriver_first %llu\ndriver_silent %llu\nmisses %d\n",
                 (unsigned long long)nmi_count, (unsigned long long)driver_first,
                 (unsigned long long)driver_silent, int(dispatch_miss_count));
    std::fprintf(out, "misses_before_play %d\nmiss_sites",
                 misses_before_play >= 0 ? misses_before_play : int(dispatch_miss_count));
    for (uint16_t site : miss_sites) std::fprintf(out, " $%04X", site);
    std::fprintf(out, "\nbrks %d\nmodes", brks);
    for (int mode : modes) std::fprintf(out, " %d", mode);
    std::fprintf(out, "\nstatus %d\n", status);
    std::fclose(out);
}

}  // namespace

// The linker sends the calls of bus_write(uint16_t, uint8_t) and run_nmi() here.
extern "C" void __real__Z13dispatch_misst(uint16_t addr);
extern "C" void __real__Z20inline_dispatch_missth(uint16_t site, uint8_t a);
extern "C" void __real__Z10brk_policyt(uint16_t pc);

// A jump into the routine library's copy in cartridge RAM passes here too and is not a miss.
extern "C" void __wrap__Z13dispatch_misst(uint16_t addr) {
    int32_t before = dispatch_miss_count;
    __real__Z13dispatch_misst(addr);
    if (dispatch_miss_count != before) note_miss_site(addr);
}

extern "C" void __wrap__Z20inline_dispatch_missth(uint16_t site, uint8_t a) {
    note_miss_site(site);
    __real__Z20inline_dispatch_missth(site, a);
}

extern "C" void __wrap__Z10brk_policyt(uint16_t pc) {
    ++brks;
    __real__Z10brk_policyt(pc);
}

extern "C" void __real__Z9bus_writeth(uint16_t addr, uint8_t value);
extern "C" int32_t __real__Z7run_nmiv();

extern "C" void __wrap__Z9bus_writeth(uint16_t addr, uint8_t value) {
    if (apu_register(addr) && driver_running()) ++driver_writes;
    __real__Z9bus_writeth(addr, value);
}

extern "C" int32_t __wrap__Z7run_nmiv() {
    driver_writes = 0;
    int32_t result = __real__Z7run_nmiv();
    ++nmi_count;
    if (driver_writes > 0 && driver_first == 0) driver_first = nmi_count;
    if (driver_writes == 0 && driver_first != 0) ++driver_silent;
    int mode = work_ram[0x0012];
    if (mode == 5 && misses_before_play < 0) misses_before_play = int(dispatch_miss_count);
    if (modes.empty() || modes.back() != mode) modes.push_back(mode);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: game_session ROM SCRIPT REPORT\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    report_path = argv[3];
    // Its own battery save, never the player's; the dummy video driver has only the software
    // renderer.
    game_title_text = "Corvatine Game Session";
    runtime_settings.renderer = 1;
    // Every end of the run (the script's EXIT, a fatal policy, the end of the script) goes
    // through exit(), whose status the handler cannot see: the report is written with the
    // script's status when it has one.
    std::atexit([] { write_report(script_exit_code()); });
    write_report(-1);
    std::string program = argv[0], rom = argv[1], option = "--script", script = argv[2];
    char* runner_argv[] = {program.data(), rom.data(), option.data(), script.data(), nullptr};
    runner_main(4, runner_argv);
}
