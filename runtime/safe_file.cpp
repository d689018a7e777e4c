#include "safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// ---- Writing ---------------------------------------------------------------------------------

std::string FileWriteStatus::reason() const {
    if (result == FILE_WRITE_OK) return "no error";
    if (result == FILE_WRITE_RUN_FILE) return std::string("it is the run's ") + (run_file_role ? run_file_role : "input");
    if (result == FILE_WRITE_IN_USE) return "another run is writing it";
    if (result == FILE_WRITE_TAKEN) return "another file has taken its place";
    return std::strerror(saved_errno);
}

static FileWriteStatus write_failure(FileWriteResult result, int saved_errno) {
    FileWriteStatus status;
    status.result = result;
    status.saved_errno = saved_errno;
    errno = saved_errno;
    return status;
}

static FileWriteStatus run_file_refusal(const char* role) {
    FileWriteStatus status = write_failure(FILE_WRITE_RUN_FILE, EEXIST);
    status.run_file_role = role;
    return status;
}

// Defined with the identities below.
static std::string absolute_directory(const std::string& directory);
static std::string join(const std::string& directory, const std::string& name);
static bool names_a_directory(const std::string& name);

// What path names once symbolic links are followed, up to the final file, which need not exist
// yet: the link itself is left alone and its target is replaced.
static bool resolve_destination(const std::string& path, std::string& out) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) return false;
            out = current;  // a new file, or a link to a file not made yet
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            out = current;
            return true;
        }
        std::vector<char> target(size_t(info.st_size > 0 ? info.st_size : 255) + 1);
        ssize_t length;
        while ((length = readlink(current.c_str(), target.data(), target.size())) >= ssize_t(target.size()))
            target.resize(target.size() * 2);  // the link grew since lstat
        if (length <= 0) {
            if (length == 0) errno = ENOENT;  // an empty link names nothing
            return false;
        }
        std::string next(target.data(), size_t(length));
        size_t slash = current.rfind('/');
        if (next.front() != '/' && slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        current = next;
    }
    errno = ELOOP;
    return false;
}

std::string resolved_file_path(const char* path) {
    std::string resolved;
    return resolve_destination(path, resolved) ? resolved : std::string(path);
}

// ---- Locks -------------------------------------------------------------------------------------

bool lock_not_offered(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// The folders told so far as offering no locks; the recorder's thread writes too.
static std::mutex unguarded_mutex;
static std::vector<std::string> unguarded_folder_names;

std::string open_folder_location(int fd) {
    char link[64], target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, PATH_MAX);
    if (length <= 0 || target[0] != '/') return "";
    std::string location(target, size_t(length));
    struct stat info;
    // A folder that was removed: the system adds " (deleted)" to the name it had.
    if (fstat(fd, &info) != 0 || (S_ISDIR(info.st_mode) && info.st_nlink == 0)) return "";
    return location;
}

bool open_folder_removed(int fd) {
    struct stat info;
    // A network file system tells a folder removed by another machine by a stale handle.
    if (fstat(fd, &info) != 0) return errno == ESTALE;
    return S_ISDIR(info.st_mode) && info.st_nlink == 0;
}

// The absolute name of the folder of name in directory.
static std::string folder_of(int directory, const char* name) {
    std::string folder, last;
    split_path(name, folder, last);
    if (directory == AT_FDCWD || name[0] == '/') return absolute_directory(folder);
    std::string opened = open_folder_location(directory);
    if (opened.empty()) return absolute_directory(folder);
    return folder == "." ? opened : join(opened, folder);
}

static void tell_unguarded(const std::string& folder, int error) {
    std::lock_guard<std::mutex> lock(unguarded_mutex);
    if (std::find(unguarded_folder_names.begin(), unguarded_folder_names.end(), folder) != unguarded_folder_names.end())
        return;
    unguarded_folder_names.push_back(folder);
    std::fprintf(stderr,
                 "[Files] %s offers no file locks (%s): this run writes its files there unlocked, and nothing "
                 "there keeps a second run from writing the same files at the same time\n",
                 folder.c_str(), std::strerror(error));
}

int lock_file(int fd, int operation, int directory, const char* name) {
    int status;
    while ((status = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    if (status == 0) return 0;
    int error = errno;
    if (!lock_not_offered(error)) return -1;
    tell_unguarded(folder_of(directory, name), error);
    return 0;
}

std::vector<std::string> unguarded_folders() {
    std::lock_guard<std::mutex> lock(unguarded_mutex);
    return unguarded_folder_names;
}

// ---- Temporaries ---------------------------------------------------------------------------------
//
// A temporary is first made without a name (O_TMPFILE) where the file system allows it, so that
// a process killed while writing leaves nothing behind; it gets a name only just before it is
// renamed over the destination. Where that is not possible it is created under its name at
// once. Named temporaries are called <destination>.tmp-<process>-<count>, and their writer holds
// an exclusive lock on them until the rename: one that nobody holds locked belongs to a writer
// that died between naming and renaming, and the next write to the same destination removes
// it. Nothing else at such names (a FIFO, a link, a directory) and no other name is touched.
// Every name is taken in the destination's directory as it was opened when the write began.

// Temporaries are told apart by the process and a count; the recorder writes from a thread of
// its own.
static std::atomic<unsigned> temporary_count;

// A name in a directory has at most NAME_MAX bytes, so a destination whose name leaves no room
// for the suffix ".tmp-<process>-<count>" (at most 23 bytes) names its temporaries after its
// name cut short, never inside a UTF-8 character. Destinations whose names share those first
// bytes share the temporaries' stem too, which is harmless: only temporaries whose writers are
// gone are ever removed.
constexpr size_t TEMPORARY_SUFFIX_MAX = 24;

static std::string temporary_stem(const std::string& name) {
    size_t room = NAME_MAX - TEMPORARY_SUFFIX_MAX;
    if (name.size() <= room) return name;
    size_t cut = room;
    while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// A temporary's name for the destination's name, in the same directory.
static std::string next_temporary_name(const std::string& name) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", long(getpid()), ++temporary_count);
    return temporary_stem(name) + suffix;
}

// True for "<base>.tmp-<digits>-<digits>".
static bool is_temporary_name(const std::string& name, const std::string& base) {
    std::string prefix = base + ".tmp-";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    auto digits = [&](size_t& i) {
        size_t first = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        return i > first;
    };
    if (!digits(at) || at >= name.size() || name[at] != '-') return false;
    ++at;
    return digits(at) && at == name.size();
}

static bool names_the_file_at(int directory, const char* name, int fd) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool path_names_open_file(const char* path, int fd) { return names_the_file_at(AT_FDCWD, path, fd); }

bool path_names_open_file_at(int directory, const char* name, int fd) { return names_the_file_at(directory, name, fd); }

static int create_locked_file_at(int directory, const char* name) {
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // A lock that fails for another reason than a file system without locks is that reason.
    if (lock_file(fd, LOCK_EX, directory, name) != 0) {
        int saved_errno = errno;
        close(fd);
        unlinkat(directory, name, 0);
        errno = saved_errno;
        return -1;
    }
    // Another writer's sweep may have taken the file between its creation and the lock.
    if (names_the_file_at(directory, name, fd)) return fd;
    close(fd);
    errno = EEXIST;
    return -1;
}

int create_locked_file(const char* name) { return create_locked_file_at(AT_FDCWD, name); }

// The process named by a temporary's name "<stem>.tmp-<process>-<count>"; 0 for other names.
static long temporary_writer(const std::string& name) {
    size_t dash = name.rfind('-');
    size_t at = name.rfind(".tmp-", dash == std::string::npos || dash == 0 ? std::string::npos : dash - 1);
    if (dash == std::string::npos || at == std::string::npos || dash <= at + 5) return 0;
    std::string process = name.substr(at + 5, dash - at - 5), count = name.substr(dash + 1);
    if (count.empty() || process.find_first_not_of("0123456789") != std::string::npos ||
        count.find_first_not_of("0123456789") != std::string::npos || process.size() > 9)
        return 0;
    return std::atol(process.c_str());
}

// Whether the writer of a temporary, where no lock can tell, is gone: a process of this machine
// that no longer runs. Where locks are not offered a live writer on another machine cannot be
// told from a gone one; it only loses its write, which fails and is tried again, never a file.
static bool temporary_writer_gone(const std::string& name) {
    long process = temporary_writer(name);
    if (process <= 0 || process == long(getpid())) return false;
    return kill(pid_t(process), 0) != 0 && errno == ESRCH;
}

static void remove_if_unlocked_at(int directory, const char* name) {
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened;
    // Removed only while locked here (or, where the file system offers no locks, when the name
    // tells that its writer is gone), and only if the name still is that file.
    bool gone = false;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) gone = true;
        else if (lock_not_offered(errno)) gone = temporary_writer_gone(name);
    }
    if (gone && names_the_file_at(directory, name, fd)) unlinkat(directory, name, 0);
    close(fd);
}

void remove_if_unlocked(const char* name) { remove_if_unlocked_at(AT_FDCWD, name); }

// Removes the temporaries of the destination whose writers are gone: regular files at temporary
// names that nobody holds locked.
static void sweep_stale_temporaries(const ReplacementFile& f) {
    int listing_fd = openat(f.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = fdopendir(listing_fd);
    if (!listing) {
        close(listing_fd);
        return;
    }
    const std::string base = temporary_stem(f.name);
    while (const dirent* entry = readdir(listing)) {
        if (is_temporary_name(entry->d_name, base)) remove_if_unlocked_at(f.directory, entry->d_name);
    }
    closedir(listing);
}

// A temporary without a name in the destination's directory, locked; -1 where the system
// cannot make one that can be named later.
static int create_unnamed_temporary(const ReplacementFile& f) {
    if (access("/proc/self/fd", X_OK) != 0) return -1;  // it could not be linked into place
    int fd = openat(f.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (lock_file(fd, LOCK_EX, f.directory, ".") != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Creates a named temporary beside the destination that did not exist before, and locks it.
// Whatever already stands at a name is never opened: another name is taken.
static int create_named_temporary(ReplacementFile& f) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        f.temporary = next_temporary_name(f.name);
        int fd = create_locked_file_at(f.directory, f.temporary.c_str());
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives an unnamed temporary its name beside the destination.
static bool name_temporary(ReplacementFile& f) {
    char descriptor[64];
    std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", fileno(f.file));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = next_temporary_name(f.name);
        if (linkat(AT_FDCWD, descriptor, f.directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            f.temporary = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// ---- The destination at the moment of writing -----------------------------------------------------

// Whether a regular file is locked by an open file other than the one asked with (flock), as a
// live run holds the files it writes. Opening a regular file for reading or writing (never
// emptied here) changes nothing.
static bool held_by_writer_at(int directory, const char* name, int follow) {
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = openat(directory, name, O_RDONLY | flags);
    if (fd < 0) fd = openat(directory, name, O_WRONLY | flags);
    if (fd < 0) return false;
    struct stat info;
    bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                errno == EWOULDBLOCK;
    close(fd);  // and with it a lock taken here
    return held;
}

// Why the writer may not replace what stands at the destination now: another file of the run,
// or a file another run is writing. What is replaced is the entry at the destination's name in
// its directory; a symbolic link put there since the write began is replaced itself, not what it
// names.
static FileWriteStatus destination_refusal(const ReplacementFile& f) {
    FileIdentity identity;
    struct stat info;
    int examined = fstatat(f.directory, f.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (examined == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    } else {
        identity.name = join(f.directory_name, f.name);
    }
    // In a held folder only the held file is replaced, or with none held only nothing.
    if (f.held && (identity.exists ? !f.expected_exists || info.st_dev != f.expected_device ||
                                         info.st_ino != f.expected_inode
                                   : examined != ENOENT))
        return write_failure(FILE_WRITE_TAKEN, EEXIST);
    bool ours = false;
    if (const char* role = run_file_refusing(identity, f.writer, &ours)) return run_file_refusal(role);
    if (identity.exists && !ours && S_ISREG(info.st_mode) && held_by_writer_at(f.directory, f.name.c_str(), 0))
        return write_failure(FILE_WRITE_IN_USE, EBUSY);
    return FileWriteStatus{};
}

// Holds an exclusive lock on the destination's directory while a writer examines its
// destination and renames a file into place, each for a moment. One that cannot be had within a
// second (a file system without such locks, someone else holding it) is done without.
class DirectoryLock {
public:
    explicit DirectoryLock(int directory) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (flock(directory, LOCK_EX | LOCK_NB) == 0) {
                fd_ = directory;
                return;
            }
            if (errno != EWOULDBLOCK) return;
            usleep(1000);
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) flock(fd_, LOCK_UN);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

// ---- Replacing a file ---------------------------------------------------------------------------

// An existing destination that is no regular file is written as it is, opened without waiting
// for a reader (a FIFO without one fails at once) and without creating anything.
static FileWriteStatus open_directly(ReplacementFile& out) {
    out.direct = true;
    int fd = open(out.destination.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return write_failure(FILE_WRITE_OPEN_FAILED, errno);
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.file = fdopen(fd, "wb");
    if (!out.file) {
        int saved_errno = errno;
        close(fd);
        return write_failure(FILE_WRITE_OPEN_FAILED, saved_errno);
    }
    return FileWriteStatus{};
}

// Opens the destination's directory; false with errno set when it cannot be.
static bool open_destination_directory(ReplacementFile& out) {
    std::string directory;
    split_path(out.destination, directory, out.name);
    if (names_a_directory(out.name)) {
        errno = EISDIR;
        return false;
    }
    out.directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.directory < 0) return false;
    out.directory_name = absolute_directory(directory);
    return true;
}

// Makes the temporary beside the destination, once its directory is open and the destination
// examined.
static FileWriteStatus open_temporary(ReplacementFile& out, bool exists, mode_t mode) {
    sweep_stale_temporaries(out);
    int fd = create_unnamed_temporary(out);
    if (fd < 0) fd = create_named_temporary(out);
    if (fd < 0) {
        int saved_errno = errno;
        out.temporary.clear();
        replacement_discard(out);
        return write_failure(FILE_WRITE_OPEN_FAILED, saved_errno);
    }
    // The new file keeps the permissions of the one it replaces.
    if (exists) fchmod(fd, mode & 07777);
    out.file = fdopen(fd, "wb");
    if (!out.file) {
        int saved_errno = errno;
        close(fd);
        replacement_discard(out);
        return write_failure(FILE_WRITE_OPEN_FAILED, saved_errno);
    }
    return FileWriteStatus{};
}

FileWriteStatus replacement_open(ReplacementFile& out, const char* path, RunFileWriter writer) {
    out = ReplacementFile{};
    out.writer = writer;
    struct stat existing;
    bool exists = stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        out.destination = path;
        return open_directly(out);
    }
    if (!resolve_destination(path, out.destination) || !open_destination_directory(out)) {
        int saved_errno = errno;
        replacement_discard(out);
        return write_failure(FILE_WRITE_OPEN_FAILED, saved_errno);
    }
    // Refused before anything is written; looked at again when the file is put in place.
    if (FileWriteStatus refusal = destination_refusal(out); !refusal.ok()) {
        replacement_discard(out);
        return refusal;
    }

    return open_temporary(out, exists, existing.st_mode);
}

FileWriteStatus replacement_open_held(ReplacementFile& out, int directory, const char* name, int expected,
                                      RunFileWriter writer) {
    out = ReplacementFile{};
    out.writer = writer;
    out.held = true;
    struct stat info;
    if (expected >= 0) {
        if (fstat(expected, &info) != 0) return write_failure(FILE_WRITE_OPEN_FAILED, errno);
        out.expected_exists = true;
        out.expected_device = info.st_dev;
        out.expected_inode = info.st_ino;
    }
    out.name = name;
    out.directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (out.directory < 0 || names_a_directory(out.name) || out.name.find('/') != std::string::npos) {
        int saved_errno = out.directory < 0 ? errno : EINVAL;
        replacement_discard(out);
        return write_failure(FILE_WRITE_OPEN_FAILED, saved_errno);
    }
    out.directory_name = open_folder_location(out.directory);
    out.destination = out.directory_name.empty() ? out.name : join(out.directory_name, out.name);
    if (FileWriteStatus refusal = destination_refusal(out); !refusal.ok()) {
        replacement_discard(out);
        return refusal;
    }
    bool exists = fstatat(out.directory, out.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    return open_temporary(out, exists, info.st_mode);
}

void replacement_discard(ReplacementFile& f) {
    if (f.file) std::fclose(f.file);
    if (!f.temporary.empty()) unlinkat(f.directory, f.temporary.c_str(), 0);
    if (f.directory >= 0) close(f.directory);
    f = ReplacementFile{};
}

FileWriteStatus replacement_commit(ReplacementFile& f) {
    if (!f.file) return write_failure(FILE_WRITE_OPEN_FAILED, EBADF);
    // The first failure's reason is the one reported. A write that failed earlier fails again
    // when the stream is flushed, which tells why; failing that, the stream's error flag says so.
    int failure = 0;
    errno = 0;
    if (std::fflush(f.file) != 0) failure = errno ? errno : EIO;
    if (!failure && std::ferror(f.file)) failure = EIO;
    if (f.direct) {
        // A device or a pipe has nothing to sync or rename.
        if (std::fclose(f.file) != 0 && !failure) failure = errno;
        f.file = nullptr;
        replacement_discard(f);
        return failure ? write_failure(FILE_WRITE_WRITE_FAILED, failure) : FileWriteStatus{};
    }
    // The rename below must not reach the disk before the data does.
    if (!failure && fsync(fileno(f.file)) != 0) failure = errno;
    if (failure) {
        replacement_discard(f);
        return write_failure(FILE_WRITE_WRITE_FAILED, failure);
    }
    // An unnamed temporary is named only now. The lock, held until the file is closed, keeps
    // another writer's sweep away from it until it is renamed.
    if (f.temporary.empty() && !name_temporary(f)) {
        int saved_errno = errno;
        replacement_discard(f);
        return write_failure(FILE_WRITE_RENAME_FAILED, saved_errno);
    }
    {
        DirectoryLock directory_lock(f.directory);
        if (FileWriteStatus refusal = destination_refusal(f); !refusal.ok()) {
            replacement_discard(f);
            return refusal;
        }
        if (renameat(f.directory, f.temporary.c_str(), f.directory, f.name.c_str()) != 0) {
            int saved_errno = errno;
            replacement_discard(f);
            return write_failure(FILE_WRITE_RENAME_FAILED, saved_errno);
        }
    }
    // The data is on the disk since the fsync, so closing cannot lose any of it. The rename is
    // made lasting too: a crash right after it must not bring the old file back.
    std::fclose(f.file);
    fsync(f.directory);
    close(f.directory);
    f = ReplacementFile{};
    return FileWriteStatus{};
}

// Writes the bytes to the file opened by replacement_open or replacement_open_held.
static FileWriteStatus write_replacement(ReplacementFile& f, const uint8_t* data, size_t size, int* held) {
    FileWriteStatus status;
    errno = 0;
    if (size > 0 && std::fwrite(data, 1, size, f.file) != size) {
        int saved_errno = errno ? errno : EIO;
        replacement_discard(f);
        return write_failure(FILE_WRITE_WRITE_FAILED, saved_errno);
    }
    // A duplicate of the descriptor shares the temporary's lock, and keeps it once the file is in
    // place.
    int kept = held && !f.direct ? dup(fileno(f.file)) : -1;
    status = replacement_commit(f);
    if (held && status.ok()) *held = kept;
    else if (kept >= 0) close(kept);
    return status;
}

FileWriteStatus file_write_replace(const char* path, const uint8_t* data, size_t size, RunFileWriter writer,
                                   int* held) {
    if (held) *held = -1;
    ReplacementFile f;
    FileWriteStatus status = replacement_open(f, path, writer);
    if (!status.ok()) return status;
    return write_replacement(f, data, size, held);
}

FileWriteStatus file_write_replace_held(int directory, const char* name, int expected, const uint8_t* data,
                                        size_t size, RunFileWriter writer, int* held) {
    if (held) *held = -1;
    ReplacementFile f;
    FileWriteStatus status = replacement_open_held(f, directory, name, expected, writer);
    if (!status.ok()) return status;
    return write_replacement(f, data, size, held);
}

FileWriteStatus file_write_free_name_held(int directory, const char* name, bool own_name, const uint8_t* data,
                                          size_t size, RunFileWriter writer, int* held, std::string* written) {
    if (held) *held = -1;
    FileWriteStatus status = write_failure(FILE_WRITE_TAKEN, EEXIST);
    for (int n = own_name ? 0 : 1; status.result == FILE_WRITE_TAKEN && n <= 99; ++n) {
        std::string candidate = std::string(name) + (n == 0 ? "" : n == 1 ? ".new" : ".new" + std::to_string(n));
        status = file_write_replace_held(directory, candidate.c_str(), -1, data, size, writer, held);
        if (status.ok() && written) *written = candidate;
    }
    return status;
}

// ---- Identities ------------------------------------------------------------------------------

// The absolute name of a directory that may not exist (yet): its longest existing part with
// every link, "." and ".." resolved, followed by the rest as written without "." and repeated
// slashes, where ".." takes the name before it away (a path through a missing directory and
// back cannot be created anyway). Empty when the working directory cannot be had.
static std::string absolute_directory(const std::string& directory) {
    if (char* real = realpath(directory.c_str(), nullptr)) {
        std::string absolute = real;
        std::free(real);
        return absolute;
    }
    std::string path = directory;
    if (path.empty() || path[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd) return "";
        path = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // The longest leading part that exists, resolved.
    std::string base = "/";
    size_t used = 0;
    for (size_t count = parts.size(); count > 0; --count) {
        std::string leading;
        for (size_t i = 0; i < count; ++i) leading += "/" + parts[i];
        if (char* real = realpath(leading.c_str(), nullptr)) {
            base = real;
            std::free(real);
            used = count;
            break;
        }
    }
    std::vector<std::string> rest;
    for (size_t i = used; i < parts.size(); ++i) {
        if (parts[i] == ".") continue;
        if (parts[i] == "..") {
            if (!rest.empty()) {
                rest.pop_back();
            } else {
                size_t slash = base.rfind('/');
                base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
            }
            continue;
        }
        rest.push_back(parts[i]);
    }
    for (const std::string& part : rest) base += (base == "/" ? "" : "/") + part;
    return base;
}

void split_path(const std::string& path, std::string& directory, std::string& name) {
    size_t slash = path.rfind('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// A final name that is no file's own name within its directory: resolved as a directory.
static bool names_a_directory(const std::string& name) { return name.empty() || name == "." || name == ".."; }

FileIdentity file_identity(const char* path) {
    FileIdentity identity;
    struct stat info;
    if (stat(path, &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    // What a link at the path names is what a write there creates.
    std::string resolved = resolved_file_path(path);
    std::string directory, name;
    split_path(resolved, directory, name);
    if (names_a_directory(name)) {
        identity.name = absolute_directory(resolved);
    } else {
        std::string absolute = absolute_directory(directory);
        identity.name = absolute.empty() ? resolved : join(absolute, name);
    }
    return identity;
}

std::string FileIdentity::key() const {
    if (!exists) return "name " + name;
    return "file " + std::to_string(uint64_t(device)) + " " + std::to_string(uint64_t(inode));
}

// A bound on the directories remembered: a path in a directory past it is examined on its own.
constexpr size_t IDENTITY_CACHE_DIRECTORIES_MAX = 4096;

// A directory whose parent was listed and does not hold it does not exist: nothing in it does,
// and its absolute name is the parent's with its name added. Known so without a system call.
static bool missing_from(const std::string& parent_real, bool parent_listed,
                         const std::unordered_map<std::string, std::optional<FileIdentity>>& parent_names,
                         const std::string& last, std::string& real) {
    if (!parent_listed || names_a_directory(last) || parent_names.count(last)) return false;
    real = parent_real.empty() ? "" : join(parent_real, last);
    return true;
}

FileIdentityCache::Directory* FileIdentityCache::directory(const std::string& name) {
    auto found = directories_.find(name);
    if (found != directories_.end()) return &found->second;
    if (directories_.size() >= IDENTITY_CACHE_DIRECTORIES_MAX) return nullptr;
    Directory directory;
    std::string parent_name, last;
    split_path(name, parent_name, last);
    Directory* parent = parent_name != name && !names_a_directory(last) ? this->directory(parent_name) : nullptr;
    if (parent && missing_from(parent->real, parent->listed, parent->names, last, directory.real)) {
        directory.listed = true;  // holds nothing
        return &directories_.emplace(name, std::move(directory)).first->second;
    }
    if (DIR* listing = opendir(name.c_str())) {
        directory.listed = true;
        while (const dirent* entry = readdir(listing)) directory.names.emplace(entry->d_name, std::nullopt);
        closedir(listing);
    } else {
        // A directory that does not exist holds nothing yet; one that cannot be listed (no read
        // permission) has its names looked at one by one.
        directory.listed = errno == ENOENT || errno == ENOTDIR;
    }
    directory.real = absolute_directory(name);
    return &directories_.emplace(name, std::move(directory)).first->second;
}

FileIdentity FileIdentityCache::identity(const std::string& path) {
    std::string directory_name, name;
    split_path(path, directory_name, name);
    if (names_a_directory(name)) return file_identity(path.c_str());
    Directory* directory = this->directory(directory_name);
    if (!directory) {
        // Past the bound on directories: one whose parent is remembered and does not hold it is
        // still known to be missing.
        std::string parent_name, last, real;
        split_path(directory_name, parent_name, last);
        auto parent = directories_.find(parent_name);
        if (parent != directories_.end() && parent_name != directory_name &&
            missing_from(parent->second.real, parent->second.listed, parent->second.names, last, real)) {
            FileIdentity identity;
            identity.name = real.empty() ? path : join(real, name);
            return identity;
        }
        return file_identity(path.c_str());
    }
    if (!directory->listed) return file_identity(path.c_str());
    auto entry = directory->names.find(name);
    if (entry == directory->names.end()) {
        FileIdentity identity;
        identity.name = directory->real.empty() ? path : join(directory->real, name);
        return identity;
    }
    if (!entry->second) entry->second = file_identity(path.c_str());
    return *entry->second;
}

bool FileIdentityCache::list(const std::string& directory_name, std::vector<std::string>& names) {
    names.clear();
    Directory* directory = this->directory(directory_name);
    if (!directory || !directory->listed) return false;
    for (const auto& entry : directory->names) names.push_back(entry.first);
    return true;
}

std::string FileIdentityCache::absolute_name(const std::string& directory_name) {
    Directory* directory = this->directory(directory_name);
    return directory ? directory->real : absolute_directory(directory_name);
}

bool same_file(const char* a, const char* b) {
    if (!a || !b || !a[0] || !b[0]) return false;
    return file_identity(a) == file_identity(b);
}

bool file_held_by_writer(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return held_by_writer_at(AT_FDCWD, path, 1);
}

static FILE* refuse(FileCheck* check, FileOpenError error, int saved_errno) {
    check->error = error;
    check->saved_errno = saved_errno;
    static constexpr int errors[] = {0, 0, EINVAL, EFBIG, EEXIST, EBUSY, ETIMEDOUT};  // by FileOpenError
    errno = error == FILE_OPEN_SYSTEM ? saved_errno : errors[error];
    return nullptr;
}

static FILE* refuse_as_run_file(FileCheck* check, const char* role) {
    check->role = role;
    return refuse(check, FILE_OPEN_RUN_FILE, 0);
}

// Closes a descriptor that will not be used after all; errno (or the given reason) is kept.
static FILE* refuse_closing(int fd, FileCheck* check, FileOpenError error, int saved_errno) {
    close(fd);
    return refuse(check, error, saved_errno);
}

// Examines what an open of a name gave: only a regular file is taken, since the name may
// have changed since it was looked at. Returns 0 with the descriptor closed otherwise.
static int32_t opened_regular_file(int fd, FileCheck* check, struct stat* info) {
    if (fstat(fd, info) != 0) return refuse_closing(fd, check, FILE_OPEN_SYSTEM, errno), 0;
    if (!S_ISREG(info->st_mode)) return refuse_closing(fd, check, FILE_OPEN_NOT_REGULAR, 0), 0;
    return 1;
}

// Hands a descriptor opened with O_NONBLOCK on as a blocking stream.
static FILE* stream_of(int fd, const char* mode, FileCheck* check) {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, mode);
    if (!file) return refuse_closing(fd, check, FILE_OPEN_SYSTEM, errno);
    return file;
}

FILE* file_open_stream_output(const char* path, bool append, FileCheck* check, RunFileWriter writer) {
    FileCheck ignored;
    if (!check) check = &ignored;
    *check = FileCheck{};
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) return refuse(check, FILE_OPEN_NOT_REGULAR, 0);
    bool ours = false;
    if (const char* role = run_file_refusing(file_identity(path), writer, &ours)) return refuse_as_run_file(check, role);
    // Nothing is truncated before the file is known to be regular: O_TRUNC would act on
    // whatever took the name's place in between.
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) return refuse(check, FILE_OPEN_SYSTEM, errno);
    if (!opened_regular_file(fd, check, &info)) return nullptr;
    // What was opened is looked at again: a link may have been put at the path in between.
    FileIdentity opened;
    opened.exists = true;
    opened.device = info.st_dev;
    opened.inode = info.st_ino;
    if (const char* role = run_file_refusing(opened, writer, &ours)) {
        close(fd);
        return refuse_as_run_file(check, role);
    }
    // Held from here until it is closed: exclusively when it is emptied and written, shared with
    // other appenders when appended to. A file this run holds already needs no second lock.
    if (lock_file(fd, (append ? LOCK_SH : LOCK_EX) | LOCK_NB, AT_FDCWD, path) != 0 && errno == EWOULDBLOCK && !ours)
        return refuse_closing(fd, check, FILE_OPEN_IN_USE, 0);
    if (!append && ftruncate(fd, 0) != 0) return refuse_closing(fd, check, FILE_OPEN_SYSTEM, errno);
    if (!append && writer.role) note_live_run_file(fd, writer.role, writer.kind);
    return stream_of(fd, append ? "ab" : "wb", check);
}

int64_t file_mtime_ns(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return 0;
    return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

int32_t file_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? 1 : 0;
}

int32_t make_parent_directories(const char* path) {
    std::string text(path);
    size_t last = text.rfind('/');
    if (last == std::string::npos) return 1;  // the working directory
    std::string directory = text.substr(0, last);
    for (size_t slash = directory.find('/', 1); ; slash = directory.find('/', slash + 1)) {
        std::string level = directory.substr(0, slash);
        if (!level.empty()) mkdir(level.c_str(), 0755);  // an existing level is fine
        if (slash == std::string::npos) break;
    }
    struct stat info;
    return stat(directory.empty() ? "/" : directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
               ? 1
               : 0;
}
