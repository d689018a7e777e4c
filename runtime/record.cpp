#include "record.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "crc32.h"
#include "machine.h"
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

// ---- The rewrites of the run --------------------------------------------------------------------
//
// A rewrite puts the whole file on disk (a temporary, its sync, the rename and the directory's
// sync), which can take from milliseconds to seconds on a busy disk. The rewrites during the
// run are therefore made by a thread of the recorder's own: the game hands it the newest
// recording and never waits. A rewrite that fails is reported by the game's thread at its next
// frame, and the recording stops there.

namespace {

struct Writer {
    std::mutex mutex;
    std::condition_variable wake;  // a rewrite handed out, or the thread is to stop
    std::condition_variable idle;  // nothing handed out is waiting or being written
    std::thread thread;
    std::string path;
    std::string pending;           // the newest whole file not taken by the thread yet
    bool has_pending = false;
    bool writing = false;
    bool stopping = false;
    std::string failure;           // the reason of a rewrite that failed
    std::atomic<bool> failed{false};
};

Writer* writer;  // while a recording to a regular file runs

void writer_loop(Writer* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [w] { return w->has_pending || w->stopping; });
        if (w->stopping) break;
        std::string whole = std::move(w->pending);
        w->has_pending = false;
        w->writing = true;
        lock.unlock();
        FileWriteStatus status =
            file_write_replace(w->path.c_str(), reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
        lock.lock();
        w->writing = false;
        if (!status.ok()) {
            w->failure = status.reason();
            w->failed = true;
            w->has_pending = false;
            w->idle.notify_all();
            break;
        }
        if (!w->has_pending) w->idle.notify_all();
    }
    w->idle.notify_all();
}

void writer_start(const std::string& path) {
    writer = new Writer;
    writer->path = path;
    writer->thread = std::thread(writer_loop, writer);
}

void writer_hand_over(std::string whole) {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->pending = std::move(whole);
    writer->has_pending = true;
    writer->wake.notify_one();
}

void writer_wait() {
    if (!writer) return;
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->idle.wait(lock, [] { return writer->failed || (!writer->has_pending && !writer->writing); });
}

// Stops the thread once it has finished the rewrite it is making, so that no older recording
// can land on the file after the one written next.
void writer_stop() {
    if (!writer) return;
    {
        std::lock_guard<std::mutex> lock(writer->mutex);
        writer->stopping = true;
        writer->wake.notify_one();
    }
    writer->thread.join();
    delete writer;
    writer = nullptr;
}

// The process may end without the recording being closed (a test, a fatal start-up error):
// the thread is stopped first, so that it is never destroyed while it runs.
void stop_writer_at_exit() { writer_stop(); }

}  // namespace

// ---- Writing the file ----------------------------------------------------------------------------

// A recording that cannot be written stops at the first failure, which is reported with its
// reason; the run then cannot end in success (record_close returns 0).
static void recording_failed(const std::string& reason) {
    RecordState& r = record_state;
    std::fprintf(stderr, "[Record] Failed to write %s (%s); the recording stops here\n", r.path.c_str(),
                 reason.c_str());
    writer_stop();
    replacement_discard(r.stream);
    r.active = 0;
    r.failed = 1;
}

// Brings the file up to date with what was recorded, on the game's thread: the whole
// recording with its closing lines, renamed into place; or, to a device or a pipe, the lines
// not sent yet. Returns the reason of a failure, empty on success.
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
    writer_stop();
    std::string whole = r.lines + closing_lines();
    FileWriteStatus status =
        file_write_replace(r.path.c_str(), reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
    if (!status.ok()) return status.reason();
    r.written_step = r.step;
    return "";
}

void record_reset() {
    writer_stop();
    replacement_discard(record_state.stream);
    record_state = RecordState{};
}

void record_open(const char* path) {
    record_reset();
    RecordState& r = record_state;
    r.path = path;
    struct stat info;
    r.streamed = stat(path, &info) == 0 && !S_ISREG(info.st_mode) ? 1 : 0;
    std::string failure;
    if (r.streamed) {
        FileWriteStatus status = replacement_open(r.stream, path);
        if (!status.ok()) failure = status.reason();
    }
    char battery[64];
    std::snprintf(battery, sizeof battery, "# battery save CRC-32 %08X\n", crc32(cart_ram, sizeof cart_ram));
    r.lines = std::string("# NES input recording\n") + battery;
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
    if (!r.streamed) {
        static bool exit_handler_installed = false;
        if (!exit_handler_installed) std::atexit(stop_writer_at_exit);
        exit_handler_installed = true;
        writer_start(r.path);
    }
    std::printf("[Record] Recording to %s\n", path);
}

void record_frame(uint8_t pad, int32_t turbo) {
    RecordState& r = record_state;
    uint64_t frame = r.step++;
    if (!r.active) return;
    if (writer && writer->failed) {
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(writer->mutex);
            reason = writer->failure;
        }
        recording_failed(reason);
        return;
    }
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
    // Saves, loads and turbo act in the frame of the step that runs them; the saves and loads
    // in the order they were made.
    for (const RecordedState& state : r.states) {
        move_to_step(frame);
        if (state.load) add_line("LOAD_STATE %s # CRC-32 %08X\n", state.path.c_str(), state.crc);
        else add_line("SAVE_STATE %s\n", state.path.c_str());
        wrote = true;
    }
    r.states.clear();
    if (turbo != r.last_turbo) {
        move_to_step(frame);
        add_line("TURBO %s\n", turbo ? "ON" : "OFF");
        r.last_turbo = turbo;
        wrote = true;
    }
    if (r.streamed) {
        if (!wrote) return;
        std::string failure = write_recording(false);
        if (!failure.empty()) recording_failed(failure);
        return;
    }
    if (r.step - r.written_step < RECORD_WRITE_INTERVAL) return;
    r.written_step = r.step;
    writer_hand_over(r.lines + closing_lines());
}

// A state the replay must save or load at the same step; one whose path a script line cannot
// hold stops the recording.
static void note_state(bool load, const char* path, uint32_t crc) {
    RecordState& r = record_state;
    if (!r.active) return;
    char why[160];
    if (!script_path_replayable(path, why, sizeof why)) {
        // A replay without this state would play something else than what was recorded: the
        // file keeps what was recorded up to here, and the run cannot end in success.
        std::fprintf(stderr, "[Record] Cannot record the %s of %s: %s; the recording stops here\n",
                     load ? "load" : "save", path, why);
        if (write_recording(true).empty() && r.streamed) replacement_commit(r.stream);
        replacement_discard(r.stream);
        r.active = 0;
        r.failed = 1;
        return;
    }
    r.states.push_back(RecordedState{load, path, crc});
}

void record_save_state(const char* path) { note_state(false, path, 0); }
void record_load_state(const char* path, uint32_t crc) { note_state(true, path, crc); }

void record_wait_for_writes() { writer_wait(); }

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
