// The frame log of the test cartridge's program, for the tests that compare a recorded session
// with its replay frame by frame. The link wraps the host frame and the hook that every complete
// host frame passes with its picture (see CMakeLists.txt), so the runtime carries no test code.
//
//   CORVATINE_TEST_FRAME_LOG=FILE   one line per complete host frame: the frame number, player
//                                   1's pad byte, and the CRC-32s of the picture and of the work
//                                   RAM, written at once so that a killed run keeps its lines
//   CORVATINE_TEST_PAUSE_AT="0 40"  host frames before which the program stops until the test
//                                   has pressed its keys: it creates paused-<frame> in the
//                                   working directory and waits, reading the window's events,
//                                   for resume-<frame>; each frame pauses once
#include <SDL.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "bus.h"
#include "crc32.h"
#include "cycles.h"
#include "host_frame.h"
#include "machine.h"
#include "render.h"

extern "C" {
void __real__Z9on_vblankv();
void __real__Z14ram_watch_hookPKj(const uint32_t* pixels);
}

namespace {

FILE* frame_log;
std::set<uint64_t> pauses_left;
bool pauses_read;

void read_pauses() {
    pauses_read = true;
    const char* text = std::getenv("CORVATINE_TEST_PAUSE_AT");
    std::istringstream in(text ? text : "");
    uint64_t frame;
    while (in >> frame) pauses_left.insert(frame);
}

bool file_exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

// Keys the test sends while the program waits are read into SDL's queue and key state, so that
// the frame after the pause handles all of them.
void pause_before(uint64_t frame) {
    std::string number = std::to_string(frame);
    if (FILE* paused = std::fopen(("paused-" + number).c_str(), "w")) std::fclose(paused);
    while (!file_exists("resume-" + number)) {
        SDL_PumpEvents();
        SDL_Delay(5);
    }
    // The keys sent just before resume-<frame> was made may still be on their way.
    for (int i = 0; i < 20; ++i) {
        SDL_PumpEvents();
        SDL_Delay(5);
    }
}

}  // namespace

extern "C" void __wrap__Z9on_vblankv() {
    if (!pauses_read) read_pauses();
    if (get_vblank_depth() <= 1 && pauses_left.erase(host_frame)) pause_before(host_frame);
    __real__Z9on_vblankv();
}

extern "C" void __wrap__Z14ram_watch_hookPKj(const uint32_t* pixels) {
    __real__Z14ram_watch_hookPKj(pixels);
    if (!frame_log) {
        const char* path = std::getenv("CORVATINE_TEST_FRAME_LOG");
        if (!path || !(frame_log = std::fopen(path, "w"))) return;
    }
    std::fprintf(frame_log, "%llu %02X %08X %08X\n", (unsigned long long)host_frame, controller_ports.pad1,
                 crc32(reinterpret_cast<const uint8_t*>(pixels), FRAME_WIDTH * FRAME_HEIGHT * sizeof *pixels), crc32(work_ram, sizeof work_ram));
    std::fflush(frame_log);
}
