#include "battery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine.h"
#include "safe_file.h"

char sram_save_name[256];
char sram_file_path[1024];
int32_t sram_path_set;
char sram_legacy_path[1024];
int32_t sram_force;
int32_t sram_enabled;
uint8_t sram_last_written[SRAM_SIZE];
uint32_t sram_frame_counter;
int32_t sram_exit_handler_registered;
int32_t sram_read_only;
int32_t sram_write_failure_reported;
std::string sram_aside_path;

// ---- Names and paths -----------------------------------------------------------------------

// Keeps only characters that are safe in a file name on every system: the result can never
// name a directory, climb out of ./saves or hold a separator.
static void sanitise_save_name(const char* name, char out[256]) {
    size_t length = 0;
    for (const char* p = name ? name : ""; *p && length < 255; ++p) {
        unsigned char ch = (unsigned char)*p;
        if (ch >= 'A' && ch <= 'Z') out[length++] = char(ch - 'A' + 'a');
        else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')
            out[length++] = char(ch);
        else if (ch == ' ') out[length++] = '_';
    }
    out[length] = '\0';
    if (length == 0) std::snprintf(out, 256, "game");
}

void sram_set_name(const char* name) {
    if (!sram_save_name[0]) sanitise_save_name(name, sram_save_name);
    char directory[64];
    std::snprintf(directory, sizeof directory, "%ssaves", "./");
    mkdir(directory, 0755);  // an existing directory is fine; a failure shows at the first write
    std::snprintf(sram_file_path, sizeof sram_file_path, "%s/%s.srm", directory, sram_save_name);
    sram_path_set = 1;
}

std::string sram_path_for(const char* game_name) {
    char name[256];
    if (sram_save_name[0]) std::snprintf(name, sizeof name, "%s", sram_save_name);
    else sanitise_save_name(game_name, name);
    return std::string("./saves/") + name + ".srm";
}

void sram_set_game_name(const char* name) { sram_set_name(name); }

void sram_set_legacy_path(const char* path) {
    if (!path || !path[0]) return;
    std::snprintf(sram_legacy_path, sizeof sram_legacy_path, "%s", path);
}

void sram_force_battery(const char* name) {
    sram_force = 1;
    if (name && name[0]) sanitise_save_name(name, sram_save_name);
}

int32_t sram_is_enabled() { return sram_enabled; }

const char* sram_path() { return sram_path_set ? sram_file_path : ""; }

// ---- One run to a save ------------------------------------------------------------------------
//
// A run that keeps the battery save holds it locked (flock) from its start to its end: the save
// it found, or an empty file made in its place when there was none (an empty save reads as no
// save), and after each write the file it wrote, whose lock is taken before it is renamed into
// place. A second run that would write the same save finds it locked and is told so at its
// start; any other write of another run to it is refused (see run_files.h). The lock goes with
// the process, so a run that crashed or was killed stands in no later run's way; an empty file
// it made is then left behind, and read as no save.

static int sram_held_fd = -1;        // the save file this run holds, open
static bool sram_held_made;          // it is the empty file made at the start, not written since
static std::string sram_held_path;   // the save file's path, links followed
static int sram_held_directory = -1;  // its folder, open as it was at the start
static std::string sram_held_name;    // the held file's name in that folder
static std::string sram_kept_told;    // where the save was last said to be kept instead
static bool sram_release_registered;  // as an exit handler

static void hold_save(int fd, bool made) {
    int before = sram_held_fd;
    sram_held_fd = fd;
    sram_held_made = made;
    note_live_run_file(fd, BATTERY_SAVE_FILE.role, BATTERY_SAVE_FILE.kind);
    if (before >= 0) close(before);
}

static void forget_held_folder() {
    if (sram_held_directory >= 0) close(sram_held_directory);
    sram_held_directory = -1;
    sram_held_name.clear();
}

// Whether name in the open directory is the file open at fd.
static bool names_held_file(int directory, const std::string& name, int fd) {
    struct stat named, opened;
    return fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Opens the folder of the held save, which its writes go to from then on, whatever its path
// comes to name; false when the folder is not the one the file is in (it was moved in between).
static bool hold_save_folder(const std::string& save, int fd) {
    forget_held_folder();
    std::string folder, name;
    split_path(save, folder, name);
    int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return true;  // written by its path, as a save that cannot be held
    if (!names_held_file(directory, name, fd)) {
        close(directory);
        return false;
    }
    sram_held_directory = directory;
    sram_held_name = name;
    return true;
}

enum SaveClaim { SAVE_CLAIMED, SAVE_IN_USE, SAVE_NOT_CLAIMED };

// Takes the lock on the file at the save's path, made empty when there is none. A save that
// cannot be held (no permission, a full disk, a device) is not claimed: its writes are still
// refused where another run holds the file. On a file system without locks the file is held
// unlocked (see safe_file.h).
static SaveClaim claim_save_file() {
    sram_held_path = resolved_file_path(sram_file_path);
    const char* save = sram_held_path.c_str();
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat info;
        if (lstat(save, &info) == 0 && !S_ISREG(info.st_mode)) return SAVE_NOT_CLAIMED;
        bool made = false;
        int fd = open(save, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(save, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) continue;  // made by another run in between
            made = fd >= 0;
        }
        if (fd < 0) return SAVE_NOT_CLAIMED;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            return SAVE_NOT_CLAIMED;
        }
        if (lock_file(fd, LOCK_EX | LOCK_NB, AT_FDCWD, save) != 0) {
            bool held = errno == EWOULDBLOCK;
            close(fd);
            return held ? SAVE_IN_USE : SAVE_NOT_CLAIMED;
        }
        // Another run's save may have been renamed over the file between the open and the lock.
        if (!path_names_open_file(save, fd) || !hold_save_folder(sram_held_path, fd)) {
            close(fd);
            continue;
        }
        hold_save(fd, made);
        return SAVE_CLAIMED;
    }
    return SAVE_NOT_CLAIMED;
}

int32_t sram_claim(const char* game_name) {
    sram_set_name(game_name);
    if (!sram_release_registered) std::atexit(sram_release);
    sram_release_registered = true;
    if (claim_save_file() != SAVE_IN_USE) return 1;
    std::fprintf(stderr,
                 "[SRAM] Another run is playing with the battery save %s; this run stops, so that neither run's "
                 "play is lost. End the other run first.\n",
                 sram_file_path);
    return 0;
}

void sram_release() {
    if (sram_held_fd < 0) return;
    struct stat info;
    if (sram_held_made && fstat(sram_held_fd, &info) == 0 && info.st_size == 0) {
        if (sram_held_directory >= 0 && names_held_file(sram_held_directory, sram_held_name, sram_held_fd))
            unlinkat(sram_held_directory, sram_held_name.c_str(), 0);
        else if (sram_held_directory < 0 && path_names_open_file(sram_held_path.c_str(), sram_held_fd))
            unlink(sram_held_path.c_str());
    }
    forget_live_run_file(BATTERY_SAVE_FILE.role);
    close(sram_held_fd);
    sram_held_fd = -1;
    sram_held_made = false;
    sram_kept_told.clear();
    forget_held_folder();
}

// ---- Writing ------------------------------------------------------------------------------
//
// A run writes its save to the file it loaded and holds, in the folder that file was in at the
// start (opened then, and held), whatever the save's path comes to name: a folder moved aside and
// replaced by another, or a link to one, receives nothing of this run. Where another file has
// taken the held file's place in that folder (a backup moved over it), that file is left as it
// is and the run's save goes to a new name beside it, <save>.new (or .new2 ... .new99, the first
// name at which nothing stands), held from then on. A folder removed during the run takes
// nothing any more: the save then goes to the folder that stands at its path, if any (see
// write_save_in_folder_at_path). Whenever the save's path no longer leads to where the run's
// save is, the player is told once where it is kept.

// The held save's name without the .new suffix that a file taking its place gave it.
static std::string own_save_name(const std::string& name) {
    std::string base = name;
    size_t new_at = base.rfind(".new");
    if (new_at != std::string::npos && new_at + 4 <= base.size() &&
        base.find_first_not_of("0123456789", new_at + 4) == std::string::npos)
        base.erase(new_at);
    return base;
}

// The held folder was removed during the run (rm -rf and mkdir, a sync tool or a backup putting
// another folder at its path): the save goes to the folder that now stands at its path, under
// its own name where nothing stands there, else under a new name, and that file and folder are
// held from then on. Nothing there is replaced. The player is told where it is.
static FileWriteStatus write_save_in_folder_at_path(const uint8_t* bytes) {
    std::string folder_path, ignored;
    split_path(sram_held_path, folder_path, ignored);
    int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        FileWriteStatus status;
        status.result = FILE_WRITE_OPEN_FAILED;
        status.saved_errno = errno;
        return status;
    }
    int held = -1;
    std::string name;
    FileWriteStatus status = file_write_free_name_held(folder, own_save_name(sram_held_name).c_str(), true, bytes,
                                                       SRAM_SIZE, BATTERY_SAVE_FILE, &held, &name);
    if (!status.ok()) {
        close(folder);
        return status;
    }
    forget_held_folder();
    sram_held_directory = folder;
    sram_held_name = name;
    hold_save(held, false);
    std::string location = open_folder_location(folder);
    location = location.empty() ? name : location + "/" + name;
    sram_kept_told = location;  // told here, not again by saved_location
    std::fprintf(stderr,
                 "[SRAM] The folder that held this run's save was removed during the run, and another now stands "
                 "at %s; this run's save is kept in %s\n",
                 folder_path.c_str(), location.c_str());
    return status;
}

// Writes the bytes in place of the held file, or under a new name when another file has taken
// its place; the file written is held from then on.
static FileWriteStatus write_held_save(const uint8_t* bytes) {
    if (open_folder_removed(sram_held_directory)) return write_save_in_folder_at_path(bytes);
    int held = -1;
    FileWriteStatus status = file_write_replace_held(sram_held_directory, sram_held_name.c_str(), sram_held_fd,
                                                     bytes, SRAM_SIZE, BATTERY_SAVE_FILE, &held);
    if (status.result == FILE_WRITE_TAKEN) {
        // A save already moved to a new name takes the next one after the first name.
        std::string name;
        status = file_write_free_name_held(sram_held_directory, own_save_name(sram_held_name).c_str(), false, bytes,
                                           SRAM_SIZE, BATTERY_SAVE_FILE, &held, &name);
        if (status.ok()) sram_held_name = name;
    }
    if (held >= 0) hold_save(held, false);
    return status;
}

// The file written stays held in place of the one before (see above).
static FileWriteStatus write_save_file(const uint8_t* bytes) {
    if (sram_held_directory >= 0 && sram_held_fd >= 0) return write_held_save(bytes);
    int held = -1;
    FileWriteStatus status = file_write_replace(sram_file_path, bytes, SRAM_SIZE, BATTERY_SAVE_FILE, &held);
    if (held >= 0) hold_save(held, false);
    return status;
}

// Where the run's save is, for the player: the save's path while it leads there, otherwise
// where the held file is now.
static std::string saved_location() {
    if (sram_held_fd < 0 || sram_held_directory < 0 || path_names_open_file(resolved_file_path(sram_file_path).c_str(), sram_held_fd))
        return sram_file_path;
    std::string folder = open_folder_location(sram_held_directory);
    std::string location = folder.empty() ? sram_held_name : folder + "/" + sram_held_name;
    if (location != sram_kept_told) {
        sram_kept_told = location;
        std::fprintf(stderr,
                     "[SRAM] %s no longer leads to the save this run loaded: it was moved or replaced during the "
                     "run. Nothing there is replaced; this run's save is kept in %s\n",
                     sram_file_path, location.c_str());
    }
    return location;
}

// Returns false when the save holds changes that could not be written.
// The save this run holds went with its folder, removed during the run: the save is written
// again even without a change, so that it is kept. An empty file made to hold the place of a
// save that was not there is no save to keep.
static bool held_save_removed() {
    return sram_held_fd >= 0 && sram_held_directory >= 0 && !sram_held_made && open_folder_removed(sram_held_directory);
}

static bool sram_write_if_changed() {
    if (!sram_enabled) return true;
    if (std::memcmp(cart_ram, sram_last_written, SRAM_SIZE) == 0 && !held_save_removed()) return true;
    uint8_t snapshot[SRAM_SIZE];
    std::memcpy(snapshot, cart_ram, SRAM_SIZE);
    FileWriteStatus status = write_save_file(snapshot);
    if (!status.ok()) {
        // sram_last_written stays as it was, so the next check tries again. The reason is told
        // once, not at every retry.
        if (!sram_write_failure_reported) {
            std::fprintf(stderr, "[SRAM] Failed to write %s (%s)\n", sram_file_path, status.reason().c_str());
            sram_write_failure_reported = 1;
        }
        return false;
    }
    std::memcpy(sram_last_written, snapshot, SRAM_SIZE);
    sram_write_failure_reported = 0;
    std::printf("[SRAM] Saved %s\n", saved_location().c_str());
    return true;
}

void sram_autosave() {
    if (!sram_enabled) return;
    sram_frame_counter += 1;
    if (sram_frame_counter % 60 == 0) sram_write_if_changed();
}

int32_t sram_save_now() { return sram_write_if_changed() ? 1 : 0; }

void sram_save_at_exit() { sram_write_if_changed(); }

// ---- Loading ------------------------------------------------------------------------------

// No file, or an empty one (as a run makes to hold the save's place): no save.
static bool missing_or_empty(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_size == 0;
}

// An older save is copied to the new name only when no save is there yet, and only when it is
// a whole save; the older file stays where it is.
static void migrate_legacy_save() {
    if (!sram_legacy_path[0] || !missing_or_empty(sram_file_path)) return;
    std::vector<uint8_t> legacy;
    FileCheck check;
    if (!file_read_all(sram_legacy_path, legacy, SRAM_SIZE, &check)) {
        if (!check.missing())
            std::fprintf(stderr, "[SRAM] Legacy save %s not migrated: %s\n", sram_legacy_path,
                         check.reason().c_str());
        return;
    }
    if (legacy.size() != SRAM_SIZE) {
        std::fprintf(stderr, "[SRAM] Legacy save %s is %zu bytes, not %d; not migrated\n",
                     sram_legacy_path, legacy.size(), SRAM_SIZE);
        return;
    }
    FileWriteStatus status = write_save_file(legacy.data());
    if (!status.ok()) {
        std::fprintf(stderr, "[SRAM] Failed to write %s (%s)\n", sram_file_path, status.reason().c_str());
        return;
    }
    std::printf("[SRAM] Migrated legacy save %s -> %s\n", sram_legacy_path, sram_file_path);
}

// A save of the wrong size is renamed to <file>.bad (or .bad2 ... .bad99 when taken), so that
// the next write cannot replace it; a save that is a link stays a link: the file it names is
// moved. The name is the first one at which nothing stands and that names no file of the run.
constexpr int SAVE_ASIDE_NAMES = 99;

static std::string aside_name(const std::string& save, int n) {
    return save + ".bad" + (n == 1 ? "" : std::to_string(n));
}

static std::string free_aside_name(const std::string& save) {
    for (int n = 1; n <= SAVE_ASIDE_NAMES; ++n) {
        std::string aside = aside_name(save, n);
        struct stat info;
        if (lstat(aside.c_str(), &info) != 0 && errno == ENOENT && !run_file_role(aside.c_str())) return aside;
    }
    return "";
}

std::vector<std::string> sram_saves_set_aside(const char* game_name) {
    std::vector<std::string> found;
    const std::string save = resolved_file_path(sram_path_for(game_name).c_str());
    for (int n = 1; n <= SAVE_ASIDE_NAMES; ++n) {
        std::string aside = aside_name(save, n);
        if (file_exists(aside.c_str())) found.push_back(aside);
    }
    return found;
}

std::string sram_aside_path_for(const char* game_name) {
    std::string save = sram_path_for(game_name);
    struct stat info;
    if (stat(save.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 || info.st_size == SRAM_SIZE)
        return "";
    if (run_input_role(save.c_str())) return "";  // never moved (see read_save_file)
    return free_aside_name(resolved_file_path(save.c_str()));
}

// Renames from to to unless something stands at to by then.
static bool rename_without_replacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system that cannot rename so: the name was free a moment ago.
    struct stat info;
    if (lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Moves the save aside, to the name the run chose for it before anything was written
// (sram_aside_path) or else to a free one. Returns false when it could not be moved. The file
// held at the save's path goes with it; an empty one takes its place.
static bool move_save_aside(std::string& aside) {
    std::string save = resolved_file_path(sram_file_path);
    aside = sram_aside_path.empty() ? free_aside_name(save) : sram_aside_path;
    if (aside.empty()) {
        errno = EEXIST;
        return false;
    }
    if (!rename_without_replacing(save, aside)) return false;
    note_run_file(aside.c_str(), SAVE_ASIDE_ROLE, RUN_FILE_KEPT);
    if (sram_held_fd >= 0) claim_save_file();
    return true;
}

// What a save file holds. NONE: no file, or an empty one.
enum SaveFileKind { SAVE_FILE_NONE, SAVE_FILE_WHOLE, SAVE_FILE_WRONG_SIZE, SAVE_FILE_UNREADABLE };
struct SaveFileRead {
    SaveFileKind kind = SAVE_FILE_NONE;
    std::vector<uint8_t> bytes;  // SAVE_FILE_WHOLE: the 8,192 bytes
    int64_t size = 0;            // SAVE_FILE_WRONG_SIZE: the file's size
    std::string reason;          // SAVE_FILE_UNREADABLE: why
};

// Reads a save file without changing anything. The size is checked before anything is read,
// so a huge file costs nothing, and only a regular file is opened: a device or a FIFO would
// never end.
static SaveFileRead read_save_at(const char* path) {
    SaveFileRead read;
    FileCheck check;
    if (!file_read_all(path, read.bytes, SRAM_SIZE, &check)) {
        if (check.missing()) return read;
        if (check.error == FILE_OPEN_TOO_LARGE) {
            read.kind = SAVE_FILE_WRONG_SIZE;
            read.size = check.size;
        } else {
            read.kind = SAVE_FILE_UNREADABLE;
            read.reason = check.reason();
        }
        return read;
    }
    if (read.bytes.empty()) return read;
    if (read.bytes.size() != SRAM_SIZE) {
        read.kind = SAVE_FILE_WRONG_SIZE;
        read.size = int64_t(read.bytes.size());
        return read;
    }
    read.kind = SAVE_FILE_WHOLE;
    return read;
}

// Why a save cannot be used, the same words whatever follows from it.
static std::string unusable_save_text(const char* path, const SaveFileRead& read) {
    char text[1200];
    if (read.kind == SAVE_FILE_WRONG_SIZE) {
        std::snprintf(text, sizeof text, "%s is %lld bytes, not %d", path, (long long)read.size, SRAM_SIZE);
    } else {
        std::snprintf(text, sizeof text, "Cannot read %s (%s)", path, read.reason.c_str());
    }
    return text;
}

// Reads the save file into cart_ram. Returns false when battery saving must stay off for
// this run, because a file is there that a later write would destroy.
static bool read_save_file() {
    SaveFileRead read = read_save_at(sram_file_path);
    switch (read.kind) {
    case SAVE_FILE_NONE:
        std::printf("[SRAM] No save yet (%s) — starting fresh\n", sram_file_path);
        return true;
    case SAVE_FILE_WHOLE:
        std::memcpy(cart_ram, read.bytes.data(), SRAM_SIZE);
        std::printf("[SRAM] Loaded %s\n", sram_file_path);
        return true;
    case SAVE_FILE_UNREADABLE:
        std::fprintf(stderr, "[SRAM] %s; battery saving is off for this run\n",
                     unusable_save_text(sram_file_path, read).c_str());
        return false;
    case SAVE_FILE_WRONG_SIZE:
        break;
    }
    std::string why = unusable_save_text(sram_file_path, read);
    // A save that is (a link to) a file the run reads, its ROM above all, is never moved.
    if (const char* role = run_input_role(sram_file_path)) {
        std::fprintf(stderr,
                     "[SRAM] %s, and it is the run's %s, which is never moved aside; battery saving is "
                     "off for this run\n",
                     why.c_str(), role);
        return false;
    }
    std::string aside;
    if (!move_save_aside(aside)) {
        std::fprintf(stderr, "[SRAM] %s, and cannot be moved aside (%s); battery saving is off for this run\n",
                     why.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(stderr, "[SRAM] %s; moved to %s — starting fresh\n", why.c_str(), aside.c_str());
    return true;
}

// The read-only counterpart of migrate_legacy_save and read_save_file: the same bytes reach
// cart_ram, but no file is created, renamed or written.
static void read_save_file_only() {
    const char* source = sram_file_path;
    if (missing_or_empty(source) && sram_legacy_path[0] && file_exists(sram_legacy_path)) source = sram_legacy_path;
    SaveFileRead read = read_save_at(source);
    switch (read.kind) {
    case SAVE_FILE_NONE:
        std::printf("[SRAM] No save yet (%s) — starting fresh\n", sram_file_path);
        break;
    case SAVE_FILE_WHOLE:
        std::memcpy(cart_ram, read.bytes.data(), SRAM_SIZE);
        std::printf("[SRAM] Loaded %s (read only)\n", source);
        break;
    case SAVE_FILE_UNREADABLE:
    case SAVE_FILE_WRONG_SIZE:
        std::fprintf(stderr, "[SRAM] %s; starting fresh, nothing is written\n",
                     unusable_save_text(source, read).c_str());
        break;
    }
}

void sram_load(const char* game_name, int32_t battery) {
    sram_enabled = 0;
    if (!battery && !sram_force) return;
    sram_set_name(game_name);
    if (sram_read_only) {
        read_save_file_only();  // sram_enabled stays 0: no autosave and no write at exit
        return;
    }
    migrate_legacy_save();
    if (!read_save_file()) {
        sram_release();  // nothing is written: another run may have the save
        return;
    }
    std::memcpy(sram_last_written, cart_ram, SRAM_SIZE);
    if (!sram_exit_handler_registered) {
        std::atexit(sram_save_at_exit);
        sram_exit_handler_registered = 1;
    }
    sram_enabled = 1;
}

// ---- The launcher's queries and actions ----------------------------------------------------

// A save that can be read: a regular file whose first bytes (those a save holds) answer.
int32_t sram_exists() {
    if (!sram_path_set) return 0;
    std::vector<uint8_t> start;
    return file_read_start(sram_file_path, start, SRAM_SIZE, FILE_SIZE_UNLIMITED);
}

int64_t sram_file_size() {
    if (!sram_path_set) return 0;
    FileCheck check;
    std::vector<uint8_t> start;
    if (!file_read_start(sram_file_path, start, SRAM_SIZE, FILE_SIZE_UNLIMITED, &check)) return 0;
    return check.size;
}

// A save is 8,192 bytes; a file much larger than that is no save to keep a copy of in memory.
constexpr int64_t SRAM_BACKUP_MAX_BYTES = 1 << 20;

// Copies the save file to <file>.bak and reads the copy back. Only when the copy holds the
// same bytes may the save itself be removed or replaced. On failure *why says what went wrong,
// in the system's words where it has them.
static bool back_up_save(std::string* why) {
    std::string backup = std::string(sram_file_path) + ".bak";
    std::vector<uint8_t> original, copy;
    FileCheck check;
    if (!file_read_all(sram_file_path, original, SRAM_BACKUP_MAX_BYTES, &check)) {
        *why = "the save cannot be read: " + check.reason();
    } else if (FileWriteStatus status =
                   file_write_replace(backup.c_str(), original.data(), original.size(), BATTERY_BACKUP_FILE);
               !status.ok()) {
        *why = status.reason();
    } else if (!file_read_all(backup.c_str(), copy, SRAM_BACKUP_MAX_BYTES, &check)) {
        *why = "the copy cannot be read back: " + check.reason();
    } else if (copy != original) {
        *why = "the copy reads back different";
    } else {
        return true;
    }
    std::fprintf(stderr, "[SRAM] Backup to %s failed (%s); %s is left in place\n", backup.c_str(),
                 why->c_str(), sram_file_path);
    return false;
}

static std::string sram_clear_failure_text;

const char* sram_clear_failure() { return sram_clear_failure_text.c_str(); }

// A save that a run is playing with is neither cleared nor replaced: that run would write its
// play over the result, or lose it.
static bool save_in_use(const char* action) {
    if (!file_held_by_writer(sram_file_path)) return false;
    std::fprintf(stderr, "[SRAM] Cannot %s %s: another run is playing with it\n", action, sram_file_path);
    return true;
}

int32_t sram_clear() {
    sram_clear_failure_text.clear();
    if (!sram_path_set) return 0;
    if (save_in_use("clear")) {
        sram_clear_failure_text = "another run is playing with it";
        return 0;
    }
    if (file_exists(sram_file_path)) {
        std::string why;
        if (!back_up_save(&why)) {
            sram_clear_failure_text = "its copy " + std::string(sram_file_path) + ".bak could not be made (" + why + ")";
            return 0;
        }
        // A save that is a link stays a link, so that the next save goes where it points.
        if (std::remove(resolved_file_path(sram_file_path).c_str()) != 0) {
            why = std::strerror(errno);
            std::fprintf(stderr, "[SRAM] Cannot remove %s (%s)\n", sram_file_path, why.c_str());
            sram_clear_failure_text = "it could not be removed (" + why + ")";
            return 0;
        }
    }
    std::memset(cart_ram, 0xFF, SRAM_SIZE);
    std::memcpy(sram_last_written, cart_ram, SRAM_SIZE);  // nothing to write until the game stores
    std::printf("[SRAM] Cleared %s\n", sram_file_path);
    return 1;
}

int32_t sram_import(const char* source_path) {
    if (!sram_path_set || !source_path || !source_path[0]) return 0;
    std::vector<uint8_t> bytes;
    FileCheck check;
    bool ok = file_read_all(source_path, bytes, SRAM_SIZE, &check);
    if ((ok && bytes.size() != SRAM_SIZE) || check.error == FILE_OPEN_TOO_LARGE) {
        // Such a file would only be moved aside at the next start.
        std::fprintf(stderr, "[SRAM] %s is %lld bytes, not %d\n", source_path,
                     (long long)(ok ? int64_t(bytes.size()) : check.size), SRAM_SIZE);
        ok = false;
    }
    std::string why;
    if (ok && save_in_use("replace")) ok = false;
    if (ok && file_exists(sram_file_path)) ok = back_up_save(&why);
    if (ok) ok = file_write_replace(sram_file_path, bytes.data(), SRAM_SIZE, BATTERY_SAVE_FILE).ok();
    if (!ok) {
        std::fprintf(stderr, "[SRAM] Import failed: %s -> %s\n", source_path, sram_file_path);
        return 0;
    }
    std::memcpy(cart_ram, bytes.data(), SRAM_SIZE);
    std::memcpy(sram_last_written, cart_ram, SRAM_SIZE);
    std::printf("[SRAM] Imported %s\n", source_path);
    return 1;
}
