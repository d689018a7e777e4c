#include "record.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "crc32.h"
#include "machine.h"
#include "safe_file.h"
#include "script.h"

RecordState record_state;
int record_folder_check_ms = RECORD_FOLDER_CHECK_MS;

// ---- The recorded lines ------------------------------------------------------------------------

__attribute__((format(printf, 2, 3))) static void add_line(std::string& out, const char* format, ...) {
    char line[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

// Lets the replay's next command run at the given step: WAIT n moves the script n - 1 steps on.
static std::string wait_until(uint64_t step) {
    const RecordState& r = record_state;
    if (step <= r.cursor) return "";
    return "WAIT " + std::to_string(step - r.cursor + 1) + "\n";
}

static void move_to_step(std::string& out, uint64_t step) {
    out += wait_until(step);
    if (step > record_state.cursor) record_state.cursor = step;
}

// The end of the replay: after the frame of the given step.
static std::string closing_lines(uint64_t last_step) { return wait_until(last_step) + "EXIT 0\n"; }

// The step of the last frame fed.
static uint64_t last_fed_step() { return record_state.step == 0 ? 0 : record_state.step - 1; }

// The longest closing lines: a WAIT of 20 digits and EXIT 0.
constexpr uint64_t CLOSING_LINES_MAX = 34;

// The saves and loads of the frame at step, in the order they were made.
static void add_states(std::string& out, uint64_t step) {
    RecordState& r = record_state;
    for (const RecordedState& state : r.states) {
        move_to_step(out, step);
        if (state.load) add_line(out, "LOAD_STATE %s # CRC-32 %08X\n", state.path.c_str(), state.crc);
        else add_line(out, "SAVE_STATE %s\n", state.path.c_str());
    }
    r.states.clear();
}

// ---- The recorder's thread -----------------------------------------------------------------------
//
// Writing to the disk can take from microseconds to seconds on a busy disk, so the lines of
// every frame are handed to a thread of the recorder's own, which appends them to the file at
// once and syncs it when asked. The game never waits for it. A write that fails is reported by
// the game's thread at its next frame, and the recording stops there.

namespace {

struct Writer {
    std::mutex mutex;
    std::condition_variable wake;  // lines or a sync handed out, or the thread is to stop
    std::condition_variable idle;  // nothing handed out is waiting or being written
    std::thread thread;
    int fd = -1;                   // the recording, open for writing at its end
    bool regular = false;          // a regular file: synced, and cut back after a failed write
    std::string pending;           // lines not taken by the thread yet
    bool sync_due = false;
    bool writing = false;
    bool stopping = false;
    uint64_t written = 0;          // bytes of the file, all of them whole lines
    std::string failure;           // the reason of a write that failed
    std::atomic<bool> failed{false};
    std::string path;              // the recording's path, as given
    int directory = -1;            // the folder the recording was made in, open
    std::string name;              // the recording's name in it
    std::string folder;            // that folder's path, as the recording's path named it at the start
    std::string own_name;          // the recording's name there at the start
    std::string told;              // where the recording was last said to be
};

Writer* writer;  // while a recording runs

// Appends the lines and, when asked, syncs the file. Returns the reason of a failure, empty on
// success. A write cut short (a full disk, a file size limit) is cut back to the last whole
// line, so that the file never ends in a line that is half there.
std::string append(Writer* w, const std::string& lines, bool sync) {
    size_t done = 0;
    int error = 0;
    while (done < lines.size()) {
        ssize_t n = write(w->fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (error) {
        if (w->regular && done > 0 && ftruncate(w->fd, off_t(w->written)) == 0) lseek(w->fd, off_t(w->written), SEEK_SET);
        return std::strerror(error);
    }
    w->written += lines.size();
    if (sync && w->regular && fdatasync(w->fd) != 0) return std::strerror(errno);
    return "";
}

// The recording as written so far, read back through the descriptor the run holds (its name may
// be gone); false with errno when it cannot be read.
bool read_recording(Writer* w, std::vector<uint8_t>& bytes) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", w->fd);
    int fd = open(link, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) bytes.insert(bytes.end(), block, block + n);
    int error = errno;
    close(fd);
    errno = error;
    return n == 0;
}

// Where the file at name in the open folder is, for the player.
std::string location_of(int directory, const std::string& name) {
    std::string folder = open_folder_location(directory);
    return folder.empty() ? name : folder + "/" + name;
}

// The folder the recording was made in was removed during the run (rm -rf and mkdir, a sync tool
// or a backup putting another folder at its path): the recording is written anew in the folder
// that now stands at its path, under its own name where nothing stands there, else under a new
// name (<name>.new, .new2 ...), and goes on in that file from then on, held and locked as the one
// before. Nothing there is replaced. Returns the reason it could not be, empty when it is there.
std::string move_to_folder_at_path(Writer* w) {
    int folder = open(w->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::strerror(errno);
    std::vector<uint8_t> bytes;
    if (!read_recording(w, bytes)) {
        int error = errno ? errno : EIO;
        close(folder);
        return std::strerror(error);
    }
    int held = -1;
    std::string name;
    FileWriteStatus status = file_write_free_name_held(folder, w->own_name.c_str(), true, bytes.data(), bytes.size(),
                                                       RECORDING_FILE, &held, &name);
    if (status.ok() && held < 0) status = FileWriteStatus{FILE_WRITE_OPEN_FAILED, EMFILE};
    if (!status.ok()) {
        close(folder);
        return status.reason();
    }
    close(w->fd);  // and its lock: the file the run holds is the new one
    w->fd = held;
    close(w->directory);
    w->directory = folder;
    w->name = name;
    note_live_run_file(held, RECORDING_FILE.role, RECORDING_FILE.kind);
    w->told = location_of(folder, name);
    std::fprintf(stderr,
                 "[Record] The folder that held this run's recording was removed during the run, and another now "
                 "stands at %s; the recording is in %s\n",
                 w->folder.c_str(), w->told.c_str());
    return "";
}

void writer_loop(Writer* w) {
    // A reader of a pipe that goes away fails the write (EPIPE) instead of ending the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    // The folder is looked at at every sync, and every record_folder_check_ms while nothing is.
    const auto folder_check_interval = std::chrono::milliseconds(record_folder_check_ms);
    auto folder_checked = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        bool work = w->wake.wait_for(lock, folder_check_interval,
                                     [w] { return !w->pending.empty() || w->sync_due || w->stopping; });
        if (work && w->pending.empty() && !w->sync_due) break;  // stopping, with everything written
        std::string lines = std::move(w->pending);
        w->pending.clear();
        bool sync = w->sync_due;
        w->sync_due = false;
        w->writing = true;
        lock.unlock();
        std::string failure = lines.empty() && !sync ? "" : append(w, lines, sync);
        // A folder removed during the run takes nothing any more.
        const auto now = std::chrono::steady_clock::now();
        if (failure.empty() && (sync || now - folder_checked >= folder_check_interval)) {
            folder_checked = now;
            if (w->directory >= 0 && open_folder_removed(w->directory))
                move_to_folder_at_path(w);  // tried again at the next check and at the end
        }
        lock.lock();
        w->writing = false;
        if (!failure.empty()) {
            w->failure = failure;
            w->failed = true;
            w->pending.clear();
            break;
        }
        if (w->pending.empty() && !w->sync_due) w->idle.notify_all();
    }
    w->idle.notify_all();
}

void writer_start(int fd, bool regular, uint64_t written, const std::string& path, int directory,
                  const std::string& name, const std::string& folder) {
    writer = new Writer;
    writer->fd = fd;
    writer->regular = regular;
    writer->written = written;
    writer->path = path;
    writer->directory = directory;
    writer->name = name;
    writer->folder = folder;
    writer->own_name = name;
    writer->thread = std::thread(writer_loop, writer);
}

void writer_hand_over(const std::string& lines, bool sync) {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->pending += lines;
    writer->sync_due = writer->sync_due || sync;
    writer->wake.notify_one();
}

void writer_wait() {
    if (!writer) return;
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->idle.wait(lock, [] {
        return writer->failed || (writer->pending.empty() && !writer->sync_due && !writer->writing);
    });
}

// The recording is appended to the file the run made, whatever its path comes to name. When the
// path no longer leads to it at the end (its folder was moved aside and replaced, another file
// was moved over it), nothing there is replaced, and the player is told where the recording
// is. A recording that is no longer at its name in the folder it was made in (another file was
// moved over it, it was moved elsewhere) is copied to a new name in that folder, <name>.new (or
// .new2 ... .new99, the first at which nothing stands). Returns the reason when no copy could be
// made, empty with the copy's place in location.
std::string keep_recording_copy(Writer* w, std::string& location) {
    std::vector<uint8_t> bytes;
    if (w->directory < 0) return std::strerror(ENOENT);
    if (!read_recording(w, bytes)) return std::strerror(errno ? errno : EIO);
    std::string name;
    FileWriteStatus status = file_write_free_name_held(w->directory, w->name.c_str(), false, bytes.data(),
                                                       bytes.size(), RECORDING_FILE, nullptr, &name);
    if (!status.ok()) return status.reason();
    location = location_of(w->directory, name);
    return "";
}

// Says where the recording is when its path no longer leads to it at the end. Returns false,
// after saying so, when it could be kept nowhere: the run's recording is lost.
bool tell_where_the_recording_is(Writer* w) {
    // A folder removed since the last sync: the recording goes to the one at its path now.
    if (w->directory >= 0 && open_folder_removed(w->directory)) {
        if (std::string why = move_to_folder_at_path(w); !why.empty()) {
            std::fprintf(stderr,
                         "[Record] The folder that held this run's recording was removed during the run, and the "
                         "recording could not be written in %s (%s): this run's recording is lost\n",
                         w->folder.c_str(), why.c_str());
            return false;
        }
    }
    struct stat named, opened;
    if (fstat(w->fd, &opened) != 0) return true;
    if (stat(w->path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        return true;
    std::string location;
    if (w->directory >= 0 && path_names_open_file_at(w->directory, w->name.c_str(), w->fd)) {
        location = location_of(w->directory, w->name);
    } else if (std::string why = keep_recording_copy(w, location); !why.empty()) {
        std::fprintf(stderr,
                     "[Record] %s no longer leads to this run's recording, and no copy of it could be made in "
                     "the folder it was made in (%s): this run's recording is lost\n",
                     w->path.c_str(), why.c_str());
        return false;
    }
    if (location == w->told) return true;  // said when it went there
    std::fprintf(stderr,
                 "[Record] %s no longer leads to this run's recording: it was moved or replaced during the run. "
                 "Nothing there is replaced; the recording is in %s\n",
                 w->path.c_str(), location.c_str());
    return true;
}

// Lets the thread write everything handed to it, stops it and closes the file. Returns the
// reason of a write that failed, empty when none did; *lost (when given) tells whether the
// recording could be kept nowhere (said so).
std::string writer_stop(bool* lost = nullptr) {
    if (lost) *lost = false;
    if (!writer) return "";
    {
        std::lock_guard<std::mutex> lock(writer->mutex);
        writer->stopping = true;
        writer->wake.notify_one();
    }
    writer->thread.join();
    std::string failure = writer->failed ? writer->failure : "";
    if (writer->regular && !tell_where_the_recording_is(writer) && lost) *lost = true;
    forget_live_run_file(RECORDING_FILE.role);  // the file is closed below, and its lock with it
    if (writer->directory >= 0) close(writer->directory);
    if (close(writer->fd) != 0 && failure.empty() && writer->regular) failure = std::strerror(errno);
    delete writer;
    writer = nullptr;
    return failure;
}

std::string writer_failure() {
    if (!writer || !writer->failed) return "";
    std::lock_guard<std::mutex> lock(writer->mutex);
    return writer->failure;
}

// The process may end without the recording being closed (a test, a fatal start-up error):
// the thread is stopped first, so that it is never destroyed while it runs.
void stop_writer_at_exit() { writer_stop(); }

}  // namespace

// ---- Writing the file ----------------------------------------------------------------------------

// Hands a frame's lines to the recorder's thread, and asks for the file's sync every
// RECORD_SYNC_INTERVAL frames when anything was written since the last one.
static void hand_over(const std::string& lines) {
    RecordState& r = record_state;
    r.bytes += lines.size();
    r.unsynced = r.unsynced || !lines.empty();
    bool sync = r.unsynced && r.step - r.synced_step >= RECORD_SYNC_INTERVAL;
    if (sync) {
        r.synced_step = r.step;
        r.unsynced = false;
    }
    if (!lines.empty() || sync) writer_hand_over(lines, sync);
}

// A recording that cannot be written stops at the first failure, which is reported with its
// reason; the run then cannot end in success (record_close returns 0).
static void recording_failed(const std::string& reason) {
    RecordState& r = record_state;
    std::fprintf(stderr, "[Record] Failed to write %s (%s); the recording stops here\n", r.path.c_str(),
                 reason.c_str());
    writer_stop();
    r.active = 0;
    r.failed = 1;
}

// Ends the file with the given last lines, synced, and stops. Returns the reason of a write
// that failed, reported as such, or empty.
static std::string finish_file(const std::string& last_lines) {
    RecordState& r = record_state;
    writer_hand_over(last_lines, true);
    r.bytes += last_lines.size();
    bool lost = false;
    std::string failure = writer_stop(&lost);
    r.active = 0;
    if (lost) r.failed = 1;
    if (!failure.empty()) {
        std::fprintf(stderr, "[Record] Failed to write %s (%s); the recording stops here\n", r.path.c_str(),
                     failure.c_str());
        r.failed = 1;
    }
    return failure;
}

void record_reset() {
    writer_stop();
    record_state = RecordState{};
}

// Creates the file with its header lines and returns it open for writing at its end, or -1
// with the reason of the failure; *opened tells whether the file was there to write to (a
// device that takes no line was opened, a directory that does not exist was not). *directory is
// the file's folder, open, *name its name there and *folder that folder's path.
static int create_recording(const char* path, const std::string& header, bool* regular, bool* opened,
                            std::string* reason, int* directory, std::string* name, std::string* folder) {
    ReplacementFile file;
    FileWriteStatus status = replacement_open(file, path, RECORDING_FILE);
    *opened = status.ok();
    if (!status.ok()) {
        *reason = status.reason();
        return -1;
    }
    *regular = !file.direct;
    errno = 0;
    if (std::fwrite(header.data(), 1, header.size(), file.file) != header.size() || std::fflush(file.file) != 0) {
        *reason = std::strerror(errno ? errno : EIO);
        replacement_discard(file);
        return -1;
    }
    // The descriptor stays open for the appends after the file is renamed into place: they go to
    // the file this run made, whatever is put at its name later. It shares the temporary's lock,
    // which thus stays on the recording until its end: another run does not take the file from
    // this one, nor replace it with another file of its own (see run_files.h).
    int fd = dup(fileno(file.file));
    if (fd < 0) {
        *reason = std::strerror(errno);
        replacement_discard(file);
        return -1;
    }
    *directory = file.direct ? -1 : fcntl(file.directory, F_DUPFD_CLOEXEC, 0);
    *name = file.name;
    std::string ignored;
    split_path(file.destination, *folder, ignored);
    status = file.direct ? FileWriteStatus{} : replacement_commit(file);
    if (file.direct) replacement_discard(file);  // closes the stream; the device stays open
    if (!status.ok()) {
        *reason = status.reason();
        close(fd);
        if (*directory >= 0) close(*directory);
        *directory = -1;
        return -1;
    }
    if (*regular) note_live_run_file(fd, RECORDING_FILE.role, RECORDING_FILE.kind);
    return fd;
}

void record_open(const char* path) {
    record_reset();
    RecordState& r = record_state;
    r.path = path;
    char battery[64];
    std::snprintf(battery, sizeof battery, "# battery save CRC-32 %08X\n", crc32(cart_ram, sizeof cart_ram));
    std::string header = std::string(SCRIPT_RECORDING_HEADER) + "\n" + battery;
    bool regular = false, opened = false;
    std::string failure, name, folder;
    int directory = -1;
    int fd = create_recording(path, header, &regular, &opened, &failure, &directory, &name, &folder);
    if (fd < 0) {
        // A device that opened but takes no line is a failed write; anything else did not open.
        if (opened && !regular) {
            recording_failed(failure);
            return;
        }
        std::fprintf(stderr, "[Record] Cannot open: %s (%s)\n", path, failure.c_str());
        r.failed = 1;
        return;
    }
    r.bytes = header.size();
    r.active = 1;
    static bool exit_handler_installed = false;
    if (!exit_handler_installed) std::atexit(stop_writer_at_exit);
    exit_handler_installed = true;
    writer_start(fd, regular, header.size(), path, directory, name, folder);
    std::printf("[Record] Recording to %s\n", path);
}

// Whether the recording can take the lines and still be played back: a file larger than
// SCRIPT_FILE_MAX_BYTES with its closing lines would not be. Says so when it cannot.
// A kill cuts a write to a file only where the write crosses from one 4 KiB page of the file
// to the next (the kernel copies it page by page, and stops between pages once the process is
// to die). So that a kill never leaves a part of a frame's lines, lines that would cross into
// the next page start there instead, after comment lines that fill the rest of this page (each
// well inside the line length a script may have). Lines longer than a page cannot be kept
// whole this way and are not padded.
static std::string page_padding(size_t lines_size) {
    constexpr uint64_t page = 4096;
    const uint64_t room = page - record_state.bytes % page;
    if (lines_size <= room || lines_size > page) return "";
    std::string padding;
    for (uint64_t left = room; left > 0;) {
        uint64_t line = std::min<uint64_t>(left, 128);
        if (left - line == 1) --line;  // never a last line of one byte but its line end
        padding += line == 1 ? "\n" : "#" + std::string(line - 2, ' ') + "\n";
        left -= line;
    }
    return padding;
}

static bool fits(const std::string& lines) {
    RecordState& r = record_state;
    if (r.bytes + lines.size() + CLOSING_LINES_MAX <= uint64_t(SCRIPT_FILE_MAX_BYTES)) return true;
    std::fprintf(stderr, "[Record] %s has reached the %lld bytes a script may hold; the recording stops here\n",
                 r.path.c_str(), (long long)SCRIPT_FILE_MAX_BYTES);
    return false;
}

// The buttons of a pad byte by their script names, A first, each after a space.
static std::string button_names(uint8_t pad) {
    std::string names;
    for (int b = 0; b < 8; ++b)
        if (pad & (0x80 >> b)) names += std::string(" ") + script_button_names[b];
    return names;
}

void record_frame(uint8_t pad, int32_t turbo) {
    RecordState& r = record_state;
    uint64_t frame = r.step++;
    if (!r.active) return;
    if (std::string failure = writer_failure(); !failure.empty()) {
        recording_failed(failure);
        return;
    }
    const uint64_t cursor_before = r.cursor;
    std::string lines;
    if (pad != r.last_pad && frame == 0) {
        // No step comes before the first frame: the replay holds these before its first step.
        lines += std::string("# ") + SCRIPT_HELD_FROM_THE_FIRST_FRAME + button_names(pad) + "\n";
        r.last_pad = pad;
    } else if (pad != r.last_pad) {
        // The byte the game sees in this frame was set by the previous frame's step.
        move_to_step(lines, frame - 1);
        for (int b = 0; b < 8; ++b) {
            uint8_t bit = uint8_t(0x80 >> b);
            if (!((pad ^ r.last_pad) & bit)) continue;
            add_line(lines, "%s %s\n", (pad & bit) ? "HOLD" : "RELEASE", script_button_names[b]);
        }
        r.last_pad = pad;
    }
    // Saves, loads and turbo act in the frame of the step that runs them; the saves and loads
    // in the order they were made.
    add_states(lines, frame);
    if (turbo != r.last_turbo) {
        move_to_step(lines, frame);
        add_line(lines, "TURBO %s\n", turbo ? "ON" : "OFF");
        r.last_turbo = turbo;
    }
    if (!lines.empty()) lines.insert(0, page_padding(lines.size()));
    if (!fits(lines)) {
        // The file keeps the frames before this one, whose input it holds whole.
        r.cursor = cursor_before;
        finish_file(closing_lines(frame == 0 ? 0 : frame - 1));
        r.failed = 1;
        return;
    }
    hand_over(lines);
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
        r.states.clear();
        finish_file(closing_lines(last_fed_step()));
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
    if (std::string failure = writer_failure(); !failure.empty()) {
        recording_failed(failure);
        return 0;
    }
    // The run may end in a frame that was not fed, after a save or load made in it.
    std::string lines;
    const uint64_t cursor_before = r.cursor;
    uint64_t last_step = last_fed_step();
    if (!r.states.empty()) {
        add_states(lines, r.step);
        last_step = r.step;
        if (!fits(lines)) {
            lines.clear();
            r.cursor = cursor_before;
            last_step = last_fed_step();
            r.failed = 1;
        }
    }
    bool written = finish_file(lines + closing_lines(last_step)).empty();
    return written && !r.failed ? 1 : 0;
}
