// Input recording: every change of player 1's device pad byte and of turbo, and every
// quick-load, written as script commands, so that "--script" plays the run back.
//
// A script's HOLD reaches the game one frame after the step that ran it, and a WAIT n lets the
// next command run n - 1 steps after the step that reached it. The recorder therefore counts
// the host frames it is fed and places each command at the step where the replay needs it: a
// pad change of frame w at step w - 1, a load or turbo change of frame w at step w, and the
// closing EXIT at the last recorded frame. Replaying the file gives every frame the pad byte
// it had when recorded; only a change in the very first frame arrives one frame late, since a
// script cannot act before its first step.
//
// The recording is written under a temporary name and put in place when it closes, so an
// earlier recording at the path survives a run that ends badly. A state load whose path a
// script cannot read back (see script_path_replayable) stops the recording as failed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "safe_file.h"

struct RecordState {
    ReplacementFile output;     // output.file is null while not recording
    uint64_t step;              // host frames fed so far (record_frame calls)
    uint64_t cursor;            // the replay step at which the next command written runs
    uint8_t last_pad;
    int32_t last_turbo;
    int32_t load_pending;       // a quick-load in the current frame, written with its frame
    char load_path[1024];
    char path[1024];            // the recording's file, for messages
    int32_t failed;             // it could not be opened or written: the recording is incomplete
};
extern RecordState record_state;

// Starts the recording to path; a failure is reported and nothing is recorded.
void record_open(const char* path);
// Once per host frame with player 1's pad byte as its input source built it (before any
// script override) and the turbo flag.
void record_frame(uint8_t pad, int32_t turbo);
// A quick-load in the current host frame, before its record_frame.
void record_load_state(const char* path);
// Writes "EXIT 0" and closes the file (also the exit handler). Returns 1 when the recording is
// complete or none was asked for, 0 when it could not be opened or written.
int32_t record_close();
