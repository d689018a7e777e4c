#include "record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "script.h"

RecordState record_state;

// ---- The recorded lines ------------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) static void add_line(const char* format, ...) {
    char line[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    record_state.lines += line;
}

// Lets the replay's next command run at the given step: WAIT n moves the script n - 1 steps on.
static std::string wait_until(uint64_t step) {
    const RecordState& r = record_state;
    if (step <= r.cursor) return "";
    return "WAIT " + std::to_string(step - r.cursor + 1) + "\n";
}

static void move_to_step(uint64_t step) {
    record_state.lines += wait_until(step);
    if (step > record_state.cursor) record_state.cursor = step;
}

// The end of the replay: after the last frame that ran while recording.
static std::string closing_lines() {
    const RecordState& r = record_state;
    return wait_until(r.step == 0 ? 0 : r.step - 1) + "EXIT 0\n";
}

// ---- Writing the file ----------------------------------------------------------------------------

// A recording that cannot be written stops at the first failure, which is reported with its
// reason; the run then cannot end in success (record_close returns 0).
static void recording_failed(const std::string& reason) {
    RecordState& r = record_state;
    std::fprintf(stderr, "[Record] Failed to write %s (%s); the recording stops here\n", r.path.c_str(),
                 reason.c_str());
    replacement_discard(r.stream);
    r.active = 0;
    r.failed = 1;
}

// Brings the file up to date with what was recorded: the whole recording with its closing
// lines, renamed into place; or, to a device or a pipe, the lines not sent yet. Returns the
// reason of a failure, empty on success.
static std::string write_recording(bool closing) {
    RecordState& r = record_state;
    if (r.streamed) {
        std::string pending = r.lines.substr(r.streamed_length) + (closing ? closing_lines() : "");
        errno = 0;
        if (std::fwrite(pending.data(), 1, pending.size(), r.stream.file) != pending.size() ||
            std::fflush(r.stream.file) != 0)
            return std::strerror(errno ? errno : EIO);
        r.streamed_length = r.lines.size();
        return "";
    }
    std::string whole = r.lines + closing_lines();
    FileWriteStatus status =
        file_write_replace(r.path.c_str(), reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
    if (!status.ok()) return status.reason();
    r.written_step = r.step;
    return "";
}

void record_open(const char* path) {
    RecordState& r = record_state;
    r = RecordState{};
    r.path = path;
    struct stat info;
    r.streamed = stat(path, &info) == 0 && !S_ISREG(info.st_mode) ? 1 : 0;
    std::string failure;
    if (r.streamed) {
        FileWriteStatus status = replacement_open(r.stream, path);
        if (!status.ok()) failure = status.reason();
    }
    r.lines = "# NES input recording\n";
    if (failure.empty()) failure = write_recording(false);
    if (!failure.empty()) {
        // A device that opened but takes no line is a failed write; anything else did not open.
        if (r.stream.file) {
            recording_failed(failure);
            return;
        }
        std::fprintf(stderr, "[Record] Cannot open: %s (%s)\n", path, failure.c_str());
        replacement_discard(r.stream);
        r.failed = 1;
        return;
    }
    r.active = 1;
    std::printf("[Record] Recording to %s\n", path);
}

void record_frame(uint8_t pad, int32_t turbo) {
    RecordState& r = record_state;
    uint64_t frame = r.step++;
    if (!r.active) return;
    bool wrote = false;
    if (pad != r.last_pad) {
        // The byte the game sees in this frame was set by the previous frame's step.
        move_to_step(frame == 0 ? 0 : frame - 1);
        for (int b = 0; b < 8; ++b) {
            uint8_t bit = uint8_t(0x80 >> b);
            if (!((pad ^ r.last_pad) & bit)) continue;
            add_line("%s %s\n", (pad & bit) ? "HOLD" : "RELEASE", script_button_names[b]);
        }
        r.last_pad = pad;
        wrote = true;
    }
    // A load and turbo act in the frame of the step that runs them.
    if (r.load_pending) {
        move_to_step(frame);
        add_line("LOAD_STATE %s\n", r.load_path);
        r.load_pending = 0;
        wrote = true;
    }
    if (turbo != r.last_turbo) {
        move_to_step(frame);
        add_line("TURBO %s\n", turbo ? "ON" : "OFF");
        r.last_turbo = turbo;
        wrote = true;
    }
    if (r.streamed ? !wrote : r.step - r.written_step < RECORD_WRITE_INTERVAL) return;
    std::string failure = write_recording(false);
    if (!failure.empty()) recording_failed(failure);
}

void record_load_state(const char* path) {
    RecordState& r = record_state;
    if (!r.active) return;
    char why[160];
    if (!script_path_replayable(path, why, sizeof why)) {
        // A replay without this load would play something else than what was recorded: the
        // file keeps what was recorded up to here, and the run cannot end in success.
        std::fprintf(stderr, "[Record] Cannot record the load of %s: %s; the recording stops here\n",
                     path, why);
        if (write_recording(true).empty() && r.streamed) replacement_commit(r.stream);
        replacement_discard(r.stream);
        r.active = 0;
        r.failed = 1;
        return;
    }
    // Loading twice in one frame ends where the last load does.
    r.load_pending = 1;
    std::snprintf(r.load_path, sizeof r.load_path, "%s", path);
}

int32_t record_close() {
    RecordState& r = record_state;
    if (!r.active) return r.failed ? 0 : 1;
    std::string failure = write_recording(true);
    if (!failure.empty()) {
        recording_failed(failure);
        return 0;
    }
    r.active = 0;
    if (r.streamed) {
        FileWriteStatus status = replacement_commit(r.stream);
        if (!status.ok()) {
            std::fprintf(stderr, "[Record] Failed to write %s (%s)\n", r.path.c_str(), status.reason().c_str());
            r.failed = 1;
            return 0;
        }
    }
    return 1;
}
