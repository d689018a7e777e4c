// Frame timers of the benchmark program. The link wraps four runtime functions (see
// CMakeLists.txt): the host frame, the game's NMI handler, the renderer and the sprite-0 line.
// Each wrapper charges the time since the last mark to the section that was running and
// switches sections, so every section's time excludes the sections nested in it: the NMI
// handler's time excludes the sprite-0 line it computes when it polls $2002, the host frame's
// time excludes the NMI and the renderer. The main code between frames is what is left.
//
// A smoke run ends inside the host frame (the process exits after the last frame), so the
// report is written by an exit handler, to standard error:
//
//   frames/s, µs per frame, and each section's µs per frame with its share;
//   start-up to the first rendered frame, from the program's first constructor and, when
//   CORVATINE_BENCH_START gives it (nanoseconds of the real-time clock, set by scripts/bench.sh
//   just before it starts the program), from the program's start.
//
// The time stamp counter is read at each switch (a few nanoseconds) and converted with the
// monotonic clock's reading over the same run.
//
// Each frame's times are kept too, for the runs in a window (scripts/bench_record.sh): the
// frame time, from the start of one host frame to the start of the next, as the player sees
// it, and the host frame's work, its time without the wait that paces the frames (with the
// NMI handler and the renderer in it). Their median, 99th and 99.9th percentiles and maximum
// are reported with the number of frames that took longer than 20 ms, and the host frame's work
// once more for the frames in which a recording asks for its file's sync (every 60th) and the
// others.
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host_frame.h"
#include "record.h"

extern "C" {
void __real__Z9on_vblankv();
int32_t __real__Z7run_nmiv();
void __real__Z16ppu_render_framePj(uint32_t* pixels);
int32_t __real__Z16ppu_sprite0_linev();
}

namespace {

enum Section { MAIN_CODE, HOST_FRAME, NMI_HANDLER, RENDERER, SPRITE0_LINE, SECTION_COUNT };

const char* const section_names[SECTION_COUNT] = {
    "translated code, main loop", "rest of the host frame", "translated code, NMI handler",
    "renderer (ppu_render_frame)", "renderer (ppu_sprite0_line)"};

struct Timers {
    uint64_t ticks[SECTION_COUNT];
    Section current = MAIN_CODE;
    uint64_t mark;
    uint64_t frames;
    uint64_t first_frame_tick;     // the first host frame's start: the measured run begins
    int64_t first_frame_ns;        // the monotonic clock there
    int64_t first_picture_ns = -1; // real-time clock when the first frame was rendered
    int64_t constructed_ns;        // real-time clock at the program's first constructor
    int64_t started_ns;            // real-time clock when the program was started, or 0
};
Timers timers;

// Per frame, in nanoseconds of the monotonic clock.
struct FrameTimes {
    std::vector<int64_t> starts;  // each host frame's start
    std::vector<int64_t> work;    // each host frame's time less its pacing wait
    int64_t waited = 0;           // the pacing wait of the host frame running
};
// Made by the first constructor and never destroyed: the report is written by an exit handler,
// which may run after the program's static objects are gone.
FrameTimes* frame_times;

int64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Charges the time since the last mark to the running section and makes s the running one.
Section switch_to(Section s) {
    uint64_t now = __rdtsc();
    timers.ticks[timers.current] += now - timers.mark;
    timers.mark = now;
    Section previous = timers.current;
    timers.current = s;
    return previous;
}

struct SectionScope {
    Section previous;
    explicit SectionScope(Section s) : previous(switch_to(s)) {}
    ~SectionScope() { switch_to(previous); }
    SectionScope(const SectionScope&) = delete;
    SectionScope& operator=(const SectionScope&) = delete;
};

void write_report() {
    uint64_t end_tick = __rdtsc();
    int64_t end_ns = clock_ns(CLOCK_MONOTONIC);
    switch_to(timers.current);
    if (timers.frames == 0) {
        std::fprintf(stderr, "[Bench] no frame was run\n");
        return;
    }
    double seconds = double(end_ns - timers.first_frame_ns) / 1e9;
    uint64_t run_ticks = end_tick - timers.first_frame_tick;
    double us_per_tick = run_ticks ? seconds * 1e6 / double(run_ticks) : 0.0;
    double frames = double(timers.frames);
    std::fprintf(stderr, "[Bench] %llu frames in %.3f s: %.0f frames/s, %.2f us per frame\n",
                 (unsigned long long)timers.frames, seconds, frames / seconds,
                 seconds * 1e6 / frames);
    for (int s = 0; s < SECTION_COUNT; ++s) {
        double us = double(timers.ticks[s]) * us_per_tick / frames;
        double share = run_ticks ? 100.0 * double(timers.ticks[s]) / double(run_ticks) : 0.0;
        std::fprintf(stderr, "[Bench]   %-30s %9.2f us per frame  %5.1f%%\n", section_names[s], us,
                     share);
    }
    if (timers.first_picture_ns >= 0) {
        double in_program = double(timers.first_picture_ns - timers.constructed_ns) / 1e6;
        if (timers.started_ns > 0) {
            std::fprintf(stderr,
                         "[Bench] start-up to the first rendered frame: %.1f ms (%.1f ms of it in "
                         "the program, the rest starting the process and loading its libraries)\n",
                         double(timers.first_picture_ns - timers.started_ns) / 1e6, in_program);
        } else {
            std::fprintf(stderr, "[Bench] start-up to the first rendered frame: %.1f ms in the program\n",
                         in_program);
        }
    }
}

// Median, 99th and 99.9th percentile and maximum, in milliseconds, of the values in ns.
void report_distribution(const char* name, std::vector<int64_t> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    auto at = [&](double share) { return double(values[size_t(share * double(values.size() - 1))]) / 1e6; };
    long over = std::count_if(values.begin(), values.end(), [](int64_t v) { return v > 20000000; });
    std::fprintf(stderr, "[Bench] %s: median %.2f ms, 99th %.2f ms, 99.9th %.2f ms, max %.2f ms, %ld of %zu over 20 ms\n",
                 name, at(0.5), at(0.99), at(0.999), double(values.back()) / 1e6, over, values.size());
}

void write_frame_times() {
    const FrameTimes& f = *frame_times;
    std::vector<int64_t> intervals;
    for (size_t i = 1; i < f.starts.size(); ++i) intervals.push_back(f.starts[i] - f.starts[i - 1]);
    report_distribution("frame time", intervals);
    report_distribution("host frame without its wait", f.work);
    // The frames in which a recording asks for its file's sync (the frame that feeds its 60th,
    // 120th, ... frame, when it wrote anything since the last one), against the others; without
    // a recording they are frames like any other.
    std::vector<int64_t> syncing, others;
    for (size_t i = 0; i < f.work.size(); ++i)
        ((i + 1) % RECORD_SYNC_INTERVAL == 0 ? syncing : others).push_back(f.work[i]);
    report_distribution("host frame without its wait, every 60th frame", syncing);
    report_distribution("host frame without its wait, the other frames", others);
}

// The pacing wait, timed so that it can be left out of the host frame's work.
void timed_delay(uint32_t ms) {
    int64_t start = clock_ns(CLOCK_MONOTONIC);
    SDL_Delay(ms);
    frame_times->waited += clock_ns(CLOCK_MONOTONIC) - start;
}

// The first thing of the program: the start time and the exit handler.
__attribute__((constructor)) void start_timers() {
    timers.constructed_ns = clock_ns(CLOCK_REALTIME);
    if (const char* given = std::getenv("CORVATINE_BENCH_START")) {
        char* end = nullptr;
        long long ns = std::strtoll(given, &end, 10);
        if (end != given && *end == '\0' && ns > 0 && ns <= timers.constructed_ns) timers.started_ns = ns;
    }
    timers.mark = __rdtsc();
    frame_times = new FrameTimes;
    std::atexit(write_report);
    std::atexit(write_frame_times);  // runs before write_report
}

}  // namespace

extern "C" {

void __wrap__Z9on_vblankv() {
    int64_t start = clock_ns(CLOCK_MONOTONIC);
    frame_times->starts.push_back(start);
    frame_times->waited = 0;
    if (timers.frames++ == 0) {
        pace_clock.delay = timed_delay;
        // The boot code before the first frame is start-up, not a frame's main code.
        switch_to(timers.current);
        timers.ticks[MAIN_CODE] = 0;
        timers.first_frame_tick = timers.mark;
        timers.first_frame_ns = clock_ns(CLOCK_MONOTONIC);
    }
    {
        SectionScope scope(HOST_FRAME);
        __real__Z9on_vblankv();
    }
    frame_times->work.push_back(clock_ns(CLOCK_MONOTONIC) - start - frame_times->waited);
}

int32_t __wrap__Z7run_nmiv() {
    SectionScope scope(NMI_HANDLER);
    return __real__Z7run_nmiv();
}

void __wrap__Z16ppu_render_framePj(uint32_t* pixels) {
    {
        SectionScope scope(RENDERER);
        __real__Z16ppu_render_framePj(pixels);
    }
    if (timers.first_picture_ns < 0) timers.first_picture_ns = clock_ns(CLOCK_REALTIME);
}

int32_t __wrap__Z16ppu_sprite0_linev() {
    SectionScope scope(SPRITE0_LINE);
    return __real__Z16ppu_sprite0_linev();
}

}  // extern "C"
