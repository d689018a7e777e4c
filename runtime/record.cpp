#include "record.h"

#include <cerrno>
#include <cstring>

#include "script.h"

RecordState record_state;

// A recording that cannot be written stops at the first failure, which is reported with its
// reason; the run then cannot end in success (record_close returns 0).
static void recording_failed(int error) {
    RecordState& r = record_state;
    std::fprintf(stderr, "[Record] Failed to write %s (%s); the recording stops here\n", r.path,
                 std::strerror(error));
    replacement_discard(r.output);
    r.failed = 1;
}

// Pushes what was written to the file; a full disk or a closed pipe shows here.
static void flush_recording() {
    RecordState& r = record_state;
    errno = 0;
    if (std::fflush(r.output.file) != 0 || std::ferror(r.output.file)) recording_failed(errno ? errno : EIO);
}

// Lets the replay's next command run at the given step: WAIT n moves the script n - 1 steps on.
static void move_to_step(uint64_t step) {
    RecordState& r = record_state;
    if (step <= r.cursor) return;
    std::fprintf(r.output.file, "WAIT %llu\n", (unsigned long long)(step - r.cursor + 1));
    r.cursor = step;
}

void record_open(const char* path) {
    record_state = RecordState{};
    std::snprintf(record_state.path, sizeof record_state.path, "%s", path);
    FileWriteStatus status = replacement_open(record_state.output, path);
    if (!status.ok()) {
        std::fprintf(stderr, "[Record] Cannot open: %s (%s)\n", path, status.reason().c_str());
        record_state.failed = 1;
        return;
    }
    std::fputs("# NES input recording\n", record_state.output.file);
    flush_recording();
    if (record_state.output.file) std::printf("[Record] Recording to %s\n", path);
}
void record_frame(uint8_t pad, int32_t turbo) {
    RecordState& r = record_state;
    uint64_t frame = r.step++;
    if (!r.output.file) return;
    bool wrote = false;
    if (pad != r.last_pad) {
        // The byte the game sees in this frame was set by the previous frame's step.
        move_to_step(frame == 0 ? 0 : frame - 1);
        for (int b = 0; b < 8; ++b) {
            uint8_t bit = uint8_t(0x80 >> b);
            if (!((pad ^ r.last_pad) & bit)) continue;
            std::fprintf(r.output.file, "%s %s\n", (pad & bit) ? "HOLD" : "RELEASE", script_button_names[b]);
        }
        r.last_pad = pad;
        wrote = true;
    }
    // A load and turbo act in the frame of the step that runs them.
    if (r.load_pending) {
        move_to_step(frame);
        std::fprintf(r.output.file, "LOAD_STATE %s\n", r.load_path);
        r.load_pending = 0;
        wrote = true;
    }
    if (turbo != r.last_turbo) {
        move_to_step(frame);
        std::fprintf(r.output.file, "TURBO %s\n", turbo ? "ON" : "OFF");
        r.last_turbo = turbo;
        wrote = true;
    }
    if (wrote) flush_recording();
}

void record_load_state(const char* path) {
    RecordState& r = record_state;
    if (!r.output.file) return;
    char why[160];
    if (!script_path_replayable(path, why, sizeof why)) {
        // A replay without this load would play something else than what was recorded.
        std::fprintf(stderr, "[Record] Cannot record the load of %s: %s; the recording stops here\n",
                     path, why);
        replacement_discard(r.output);
        r.failed = 1;
        return;
    }
    // Loading twice in one frame ends where the last load does.
    r.load_pending = 1;
    std::snprintf(r.load_path, sizeof r.load_path, "%s", path);
}

int32_t record_close() {
    RecordState& r = record_state;
    if (!r.output.file) return r.failed ? 0 : 1;
    // The replay ends after the last frame that ran while recording.
    move_to_step(r.step == 0 ? 0 : r.step - 1);
    std::fputs("EXIT 0\n", r.output.file);
    flush_recording();
    if (!r.output.file) return 0;
    FileWriteStatus status = replacement_commit(r.output);
    if (!status.ok()) {
        std::fprintf(stderr, "[Record] Failed to write %s (%s)\n", r.path, status.reason().c_str());
        r.failed = 1;
        return 0;
    }
    return 1;
}
