#include "record.h"

#include "script.h"

RecordState record_state;

// Lets the replay's next command run at the given step: WAIT n moves the script n - 1 steps on.
static void move_to_step(uint64_t step) {
    RecordState& r = record_state;
    if (step <= r.cursor) return;
    std::fprintf(r.file, "WAIT %llu\n", (unsigned long long)(step - r.cursor + 1));
    r.cursor = step;
}

void record_open(const char* path) {
    record_state = RecordState{};
    record_state.file = std::fopen(path, "w");
    if (!record_state.file) {
        std::fprintf(stderr, "[Record] Cannot open: %s\n", path);
        return;
    }
    std::fputs("# NES input recording\n", record_state.file);
    std::fflush(record_state.file);
    std::printf("[Record] Recording to %s\n", path);
}

void record_frame(uint8_t pad, int32_t turbo) {
    RecordState& r = record_state;
    uint64_t frame = r.step++;
    if (!r.file) return;
    bool wrote = false;
    if (pad != r.last_pad) {
        // The byte the game sees in this frame was set by the previous frame's step.
        move_to_step(frame == 0 ? 0 : frame - 1);
        for (int b = 0; b < 8; ++b) {
            uint8_t bit = uint8_t(0x80 >> b);
            if (!((pad ^ r.last_pad) & bit)) continue;
            std::fprintf(r.file, "%s %s\n", (pad & bit) ? "HOLD" : "RELEASE", script_button_names[b]);
        }
        r.last_pad = pad;
        wrote = true;
    }
    // A load and turbo act in the frame of the step that runs them.
    if (r.load_pending) {
        move_to_step(frame);
        std::fprintf(r.file, "LOAD_STATE %s\n", r.load_path);
        r.load_pending = 0;
        wrote = true;
    }
    if (turbo != r.last_turbo) {
        move_to_step(frame);
        std::fprintf(r.file, "TURBO %s\n", turbo ? "ON" : "OFF");
        r.last_turbo = turbo;
        wrote = true;
    }
    if (wrote) std::fflush(r.file);
}

void record_load_state(const char* path) {
    RecordState& r = record_state;
    if (!r.file) return;
    // Loading twice in one frame ends where the last load does.
    r.load_pending = 1;
    std::snprintf(r.load_path, sizeof r.load_path, "%s", path);
}

void record_close() {
    RecordState& r = record_state;
    if (!r.file) return;
    // The replay ends after the last frame that ran while recording.
    move_to_step(r.step == 0 ? 0 : r.step - 1);
    std::fputs("EXIT 0\n", r.file);
    std::fclose(r.file);
    r.file = nullptr;
}
