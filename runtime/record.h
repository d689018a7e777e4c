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
// The file at the recording's path always holds a whole recording that a script can play:
// the recording is kept in memory and written anew, whole, when it opens, about once a second
// of game time (every RECORD_WRITE_INTERVAL frames) and when it closes, each time under a
// temporary name renamed into place. A run that is killed or crashes thus leaves what it
// recorded up to its last second, ending with EXIT 0, and never a half-written file. A device
// or a pipe named as the path cannot be rewritten: it receives the lines as they are recorded.
// A state load whose path a script cannot read back (see script_path_replayable) stops the
// recording as failed; the file then holds what was recorded before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "safe_file.h"

constexpr uint64_t RECORD_WRITE_INTERVAL = 60;

struct RecordState {
    int32_t active;             // recording: opened, and no write has failed
    int32_t streamed;           // the path is a device or a pipe, written as lines come
    ReplacementFile stream;     // streamed: the open device or pipe
    std::string lines;          // everything recorded so far, the header first
    size_t streamed_length;     // streamed: how much of lines went out
    uint64_t step;              // host frames fed so far (record_frame calls)
    uint64_t cursor;            // the replay step at which the next command written runs
    uint64_t written_step;      // step at the last rewrite of the file
    uint8_t last_pad;
    int32_t last_turbo;
    int32_t load_pending;       // a quick-load in the current frame, written with its frame
    char load_path[1024];
    std::string path;           // the recording's file
    int32_t failed;             // it could not be opened or written: the recording is incomplete
};
extern RecordState record_state;

// Starts the recording to path and writes it there (a header and EXIT 0); a failure is
// reported and nothing is recorded.
void record_open(const char* path);
// Once per host frame with player 1's pad byte as its input source built it (before any
// script override) and the turbo flag.
void record_frame(uint8_t pad, int32_t turbo);
// A quick-load in the current host frame, before its record_frame.
void record_load_state(const char* path);
// Writes the recording a last time and stops (also the exit handler). Returns 1 when the
// recording is complete or none was asked for, 0 when it could not be opened or written.
int32_t record_close();
