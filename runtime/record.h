// Input recording: every change of player 1's device pad byte and of turbo, and every state
// saved or loaded by the quick-save keys (and the state the run started from), written as
// script commands, so that "--script" plays the run back.
//
// A script's HOLD reaches the game one frame after the step that ran it, and a WAIT n lets the
// next command run n - 1 steps after the step that reached it. The recorder therefore counts
// the host frames it is fed and places each command at the step where the replay needs it: a
// pad change of frame w at step w - 1, a save, load or turbo change of frame w at step w, and
// the closing EXIT at the last recorded frame. Replaying the file gives every frame the pad
// byte it had when recorded; only a change in the very first frame arrives one frame late,
// since a script cannot act before its first step. A save or load that failed changed nothing
// and is not recorded.
//
// What the replay cannot make again is written down for it to compare: the second line names
// the CRC-32 of the cartridge RAM (the battery save) the recording began with, and every
// LOAD_STATE line ends with a comment giving the CRC-32 of the state it loaded. The replay says
// so when its battery save or a state file differs (see script.h).
//
// The file at the recording's path always holds a whole recording that a script can play:
// the recording is kept in memory and written anew, whole, when it opens, about once a second
// of game time (every RECORD_WRITE_INTERVAL frames) and when it closes, each time under a
// temporary name renamed into place. The rewrites during the run are made by a thread of the
// recorder's own, so that the game never waits for the disk; the game hands it the latest
// recording and goes on, and a rewrite that is still running when the next is due is followed
// by the newest one only. A run that is killed or crashes thus leaves what it recorded up to
// about its last second, ending with EXIT 0, and never a half-written file. A device or a pipe
// named as the path cannot be rewritten: it receives the lines as they are recorded. A state
// whose path a script cannot read back (see script_path_replayable) stops the recording as
// failed; the file then holds what was recorded before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "safe_file.h"

constexpr uint64_t RECORD_WRITE_INTERVAL = 60;

// A state saved or loaded in the current frame, written with the frame's other commands.
struct RecordedState {
    bool load;        // LOAD_STATE, else SAVE_STATE
    std::string path;
    uint32_t crc;     // a load: CRC-32 of the state it read
};

struct RecordState {
    int32_t active;             // recording: opened, and no write has failed
    int32_t streamed;           // the path is a device or a pipe, written as lines come
    ReplacementFile stream;     // streamed: the open device or pipe
    std::string lines;          // everything recorded so far, the header first
    size_t streamed_length;     // streamed: how much of lines went out
    uint64_t step;              // host frames fed so far (record_frame calls)
    uint64_t cursor;            // the replay step at which the next command written runs
    uint64_t written_step;      // step at the last rewrite handed out
    uint8_t last_pad;
    int32_t last_turbo;
    std::vector<RecordedState> states;  // saved and loaded in the current frame, in order
    std::string path;           // the recording's file
    int32_t failed;             // it could not be opened or written: the recording is incomplete
};
extern RecordState record_state;

// Starts the recording to path and writes it there (the header lines and EXIT 0); a failure
// is reported and nothing is recorded. The cartridge RAM must hold the run's battery save.
void record_open(const char* path);
// Once per host frame with player 1's pad byte as its input source built it (before any
// script override) and the turbo flag.
void record_frame(uint8_t pad, int32_t turbo);
// A state saved to path, or loaded from path (crc: the CRC-32 save_state_load gave), in the
// current host frame, before its record_frame. Called only for a save or load that succeeded.
void record_save_state(const char* path);
void record_load_state(const char* path, uint32_t crc);
// Writes the recording a last time and stops (also the exit handler). Returns 1 when the
// recording is complete or none was asked for, 0 when it could not be opened or written.
int32_t record_close();
// Waits until every rewrite handed to the recorder's thread is on disk (or has failed).
void record_wait_for_writes();
// Stops the recorder's thread without writing and forgets the recording: the program-start
// state.
void record_reset();
