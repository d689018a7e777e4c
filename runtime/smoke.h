// Smoke mode and the per-frame diagnostics of the host frame.
//
// Smoke mode runs the game headless for a given number of frames and reports CRC-32 hashes of
// the rendered frames and the run's dispatch misses as one JSON document, so that two builds
// can be compared frame by frame. The diagnostics count the host frames, print a line whenever
// the game mode changes, dump object slots and sprites in some modes, and refresh the
// "OAM Debug" window of "--debug".
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstdio>

#include "safe_file.h"

constexpr int SMOKE_HASH_CAPACITY = 10000;

extern int32_t smoke_frames;          // 0: a normal run
extern int32_t smoke_interval;        // hash every this many frames (default 100)
extern const char* smoke_output;      // the report's file, or null for standard output
extern ReplacementFile smoke_output_file;  // smoke_output once opened
extern uint32_t smoke_hashes[SMOKE_HASH_CAPACITY];
extern int32_t smoke_hash_frames[SMOKE_HASH_CAPACITY];
extern int32_t smoke_hash_count;
extern uint64_t smoke_frames_run;     // frames this smoke run has run

// Opens smoke_output for the report (at start, so that a bad path stops the run before it
// begins). The report replaces the file only once it is written whole. Returns 1, or 0 with a
// message when the file cannot be opened.
int32_t smoke_open_output();

// The host frame's smoke step, with the rendered 256x240 ARGB frame: hashes it when due,
// counts the frame and, after smoke_frames of them, writes the report and ends the process
// (status 0; 1 when the report cannot be written, to its file or to standard output).
// "frames_run" is the number of frames this run ran, whatever frame a loaded state began at.
void smoke_step(const uint32_t* frame_buffer);

// ---- Frame diagnostics ----------------------------------------------------------------------

extern int32_t debug_windows;    // "--debug"
extern int32_t debug_ini_found;  // debug.ini in the working directory, or a verify option
extern uint64_t vblank_callback_count;  // calls of the host frame

struct FrameDebugState {
    uint8_t last_mode, last_sub;  // $FF until the first frame
    int32_t mode_0b_running;      // game mode $0B seen with a non-zero sub-mode
};
extern FrameDebugState frame_debug;

// The "--debug" windows, created by the runner; null when absent.
extern SDL_Window* oam_debug_window;
extern SDL_Renderer* oam_debug_renderer;
extern SDL_Texture* oam_debug_texture;
extern SDL_Window* ram_watch_window;
extern SDL_Renderer* ram_watch_renderer;

void vblank_callback_step();  // the first step of every host frame
void frame_debug_prints(uint64_t frame);
void debug_frame_end();
void oam_debug_refresh();  // every sixth frame with "--debug"
