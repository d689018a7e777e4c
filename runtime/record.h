// Input recording: every change of player 1's device pad byte and of turbo, and every state
// saved or loaded by the quick-save keys (and the state the run started from), written as
// script commands, so that "--script" plays the run back.
//
// A script's HOLD reaches the game one frame after the step that ran it, and a WAIT n lets the
// next command run n - 1 steps after the step that reached it. The recorder therefore counts
// the host frames it is fed and places each command at the step where the replay needs it: a
// pad change of frame w at step w - 1, a save, load or turbo change of frame w at step w, and
// the closing EXIT at the last recorded frame. No step comes before the first frame, so the
// buttons down in the first frame are named on the line "# held from the first frame: ...",
// which the replay holds before its first step (see script.h). Replaying the file gives every
// frame the pad byte it had when recorded. A save or load that failed changed nothing and is
// not recorded; one made in the frame that ended the run (F6 and Escape together) is recorded
// at that frame's step, and the replay plays that frame too.
//
// What the replay cannot make again is written down for it to compare: the second line names
// the CRC-32 of the cartridge RAM (the battery save) the recording began with, and every
// LOAD_STATE line ends with a comment giving the CRC-32 of the state it loaded. The replay says
// so when its battery save or a state file differs (see script.h).
//
// The file is written as the run goes. When the recording starts, it is made with its header
// lines under a temporary name beside its destination and renamed into place (see safe_file.h,
// whose guarantees it keeps: nothing that stood at a temporary name is written through, and a
// symbolic link at the recording's path is followed). Then each frame's commands are appended
// to it at once, by a thread of the recorder's own so that the game never waits for the disk,
// and the closing lines (the last WAIT and EXIT 0) when the recording ends. A run that is
// killed or crashes thus leaves every command up to the frame it was playing; the file is
// synced to the disk every RECORD_SYNC_INTERVAL frames (about once a second) and at the end,
// so a machine that loses its power keeps all but about the last second. A write that fails
// (a full disk) is reported at the next frame and the recording stops there; the file is cut
// back to its last whole line. A replay of a recording without its closing lines says so and
// plays what it holds. A device or a pipe named as the path receives the same lines.
//
// The recording's file stays locked (flock) from its creation to its end, so a recording to a
// file that another run is still writing is refused ("another run is writing it"), not made
// by replacing that run's file while it goes on writing to the file no longer at its name; and
// so is any other write of another run to it, a state, a screenshot or a smoke report (see
// run_files.h).
//
// The appends go to the file the run made, whatever its path comes to name; when the path no
// longer leads to it at the end, the run says where the recording is, and a recording that
// another file was moved over is kept under a new name beside it (see record.cpp). One whose
// folder was removed during the run goes on in the folder that then stands at its path. A
// recording that can be kept nowhere is said to be lost, and the run cannot end in success.
//
// A recording stops, with a message, before it grows past SCRIPT_FILE_MAX_BYTES, the most a
// script may hold, so that every recording the recorder writes can be played back. A state
// whose path a script cannot read back (see script_path_replayable) stops the recording too.
// Either way the file ends with its closing lines after what was recorded before, and the run
// cannot end in success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t RECORD_SYNC_INTERVAL = 60;
// How often the recorder's thread looks whether the recording's folder was removed, besides at
// every sync; the bound in force, lengthened by tests, is record_folder_check_ms (read when the
// recording starts).
constexpr int RECORD_FOLDER_CHECK_MS = 1000;
extern int record_folder_check_ms;

// A state saved or loaded in the current frame, written with the frame's other commands.
struct RecordedState {
    bool load;        // LOAD_STATE, else SAVE_STATE
    std::string path;
    uint32_t crc;     // a load: CRC-32 of the state it read
};

struct RecordState {
    int32_t active;             // recording: opened, and no write has failed
    uint64_t bytes;             // the length of the recording so far, its header included
    uint64_t step;              // host frames fed so far (record_frame calls)
    uint64_t cursor;            // the replay step at which the next command written runs
    uint64_t synced_step;       // step at which the file's sync was last asked for
    bool unsynced;              // lines handed out since then
    uint8_t last_pad;
    int32_t last_turbo;
    std::vector<RecordedState> states;  // saved and loaded in the current frame, in order
    std::string path;           // the recording's file
    int32_t failed;             // it could not be opened or written, or it stopped early
};
extern RecordState record_state;

// Starts the recording to path and writes its header lines there; a failure is reported and
// nothing is recorded. The cartridge RAM must hold the run's battery save.
void record_open(const char* path);
// Once per host frame with player 1's pad byte as its input source built it (before any
// script override) and the turbo flag.
void record_frame(uint8_t pad, int32_t turbo);
// A state saved to path, or loaded from path (crc: the CRC-32 save_state_load gave), in the
// current host frame, before its record_frame. Called only for a save or load that succeeded.
void record_save_state(const char* path);
void record_load_state(const char* path, uint32_t crc);
// Writes the saves and loads of a frame that was not fed (the run ended in it) and the closing
// lines, and stops (also the exit handler). Returns 1 when the recording is complete or none
// was asked for, 0 when it could not be opened or written or stopped early.
int32_t record_close();
// Waits until every line handed to the recorder's thread is written (or has failed).
void record_wait_for_writes();
// Stops the recorder's thread without writing and forgets the recording: the program-start
// state.
void record_reset();
