#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../../runtime/crc32.h"
#include "../../runtime/safe_file.h"

namespace {

std::string system_reason(int saved_errno) { return std::string(" (") + std::strerror(saved_errno) + ")"; }

// Whether path is a regular file that holds exactly the text. Nothing else at the name is read:
// a FIFO or a device there never holds the run.
bool holds(const std::string& path, const std::string& text) {
    std::vector<uint8_t> bytes;
    return file_read_all(path.c_str(), bytes, int64_t(text.size())) && bytes.size() == text.size() &&
           std::equal(bytes.begin(), bytes.end(), text.begin(), [](uint8_t a, char b) { return a == uint8_t(b); });
}

constexpr int TEMPORARY_NAMES = 100;

std::string temporary_name(const std::string& path, int attempt) {
    return path + ".tmp" + (attempt ? std::to_string(attempt) : "");
}

// The temporaries of path that a killed run left, whatever else stands at their names left alone.
void sweep_temporaries(const std::string& path) {
    for (int attempt = 0; attempt < TEMPORARY_NAMES; ++attempt)
        remove_if_unlocked(temporary_name(path, attempt).c_str());
}

// Whether entry is one of temporary_name's names for some file, whose name is then in *file.
bool is_temporary_name(const std::string& entry, std::string& file) {
    size_t at = entry.rfind(".tmp");
    if (at == std::string::npos || at == 0) return false;
    std::string number = entry.substr(at + 4);
    if (number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos) return false;
    file = entry.substr(0, at);
    return entry == temporary_name(file, number.empty() ? 0 : std::stoi(number));
}

// The temporaries that killed runs left in dir: those of the set's names and of the stamp, and
// those of every name that also_swept holds for (the names of sets of other sizes, which a run of
// this size does not write). Nothing else in the directory is touched, nor anything at such a name
// that is no regular file, nor a temporary that a live writer holds locked.
void sweep_directory(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     bool (*also_swept)(const std::string& name)) {
    auto in_set = [&](const std::string& name) {
        return name == OUTPUT_STAMP_NAME || std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
    };
    DIR* listing = opendir(dir.c_str());
    if (!listing) {
        // A directory that may be written but not listed: the set's own names are tried.
        for (const auto& file : files) sweep_temporaries(dir + "/" + file.first);
        sweep_temporaries(dir + "/" + OUTPUT_STAMP_NAME);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        std::string file;
        if (is_temporary_name(entry->d_name, file) && (in_set(file) || (also_swept && also_swept(file))))
            stale.push_back(dir + "/" + entry->d_name);
    }
    closedir(listing);
    for (const std::string& path : stale) remove_if_unlocked(path.c_str());
}

// Whether the regular file at path is marked immutable or append-only (chattr +i, +a), which no
// rename replaces. It is opened only to ask, never waiting on anything put there since.
bool protected_by_attributes(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    int flags = 0;
    bool marked = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    close(fd);
    return marked;
}

// Whether a file can be renamed over path in a directory whose status is dir: nothing stands
// there, or anything but a directory (a link, a FIFO or a device is replaced, never followed or
// opened) and a file marked immutable or append-only; where the directory has the sticky bit (as
// /tmp has), only what belongs to this user, or all of it when the directory does.
bool replaceable(const std::string& path, const struct stat& dir, std::string* error) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot look at " + path + system_reason(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = "cannot replace " + path + ": it is a directory";
        return false;
    }
    uid_t user = geteuid();
    if ((dir.st_mode & S_ISVTX) && user != 0 && status.st_uid != user && dir.st_uid != user) {
        *error = "cannot replace " + path + ": it belongs to another user, in a directory with the sticky bit";
        return false;
    }
    if (S_ISREG(status.st_mode) && protected_by_attributes(path)) {
        *error = "cannot replace " + path + ": it is marked immutable or append-only";
        return false;
    }
    return true;
}

// A new file beside path, opened for writing and locked until it is closed: path + ".tmp", or
// ".tmp1", ".tmp2" ... where the name is taken (by anything, which is never opened). The lock
// keeps other runs' sweeps away from it; what a killed run left is swept by the next one.
int create_temporary(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < TEMPORARY_NAMES; ++attempt) {
        name = temporary_name(path, attempt);
        int fd = create_locked_file(name.c_str());
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A file written whole under its temporary name, waiting to be renamed over its path.
struct WrittenTemporary {
    std::string path, temporary;
};

bool write_temporary(const std::string& path, const std::string& text, WrittenTemporary& out, std::string* error) {
    out.path = path;
    int fd = create_temporary(path, out.temporary);
    if (fd < 0) {
        *error = "cannot create a temporary file beside " + path + system_reason(errno);
        return false;
    }
    bool written = write_all(fd, text);
    int saved_errno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        unlink(out.temporary.c_str());
        *error = "cannot write " + out.temporary + system_reason(saved_errno) + "; " + path + " is kept as it was";
        return false;
    }
    return true;
}

bool replace(const WrittenTemporary& file, std::string* error) {
    if (rename(file.temporary.c_str(), file.path.c_str()) == 0) return true;
    *error = "cannot rename " + file.temporary + " to " + file.path + system_reason(errno);
    return false;
}

void discard(const std::vector<WrittenTemporary>& files, size_t from = 0) {
    for (size_t i = from; i < files.size(); ++i) unlink(files[i].temporary.c_str());
}

// The output directory's lock, held until it is destroyed (or the process ends, killed or not).
class OutputLock {
public:
    ~OutputLock() {
        if (fd_ >= 0) close(fd_);
    }

    bool acquire(const std::string& dir, void (*waiting)(const std::string&), std::string* error) {
        std::string path = dir + "/" + OUTPUT_LOCK_NAME;
        // Never through a link, never waiting on a FIFO planted at the name.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            *error = "cannot open the lock file " + path + system_reason(errno);
            return false;
        }
        struct stat opened;
        if (fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            *error = "the lock file " + path + " is not a regular file";
            return false;
        }
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) {
            if (waiting) waiting(dir);
            int status;
            while ((status = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (status == 0) return true;
        }
        *error = "cannot lock " + path + system_reason(errno);
        return false;
    }

private:
    int fd_ = -1;
};

}  // namespace

bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error) {
    sweep_temporaries(path);
    if (holds(path, text)) return true;
    WrittenTemporary file;
    if (!write_temporary(path, text, file, error)) return false;
    if (replace(file, error)) return true;
    discard({file});
    return false;
}

bool write_file_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                    std::string* error, void (*waiting)(const std::string& dir),
                    bool (*also_swept)(const std::string& name)) {
    OutputLock lock;
    if (!lock.acquire(dir, waiting, error)) return false;
    sweep_directory(dir, files, also_swept);

    // Every name whose file is to be replaced is looked at before anything is replaced, so that
    // one that cannot take its new file is not found when the files before it have been.
    struct stat dir_status;
    if (stat(dir.c_str(), &dir_status) != 0) {
        *error = "cannot look at " + dir + system_reason(errno);
        return false;
    }
    auto refuses = [&](const std::string& path) {
        if (replaceable(path, dir_status, error)) return false;
        *error += "; nothing in " + dir + " was changed";
        return true;
    };
    std::string stamp = dir + "/" + OUTPUT_STAMP_NAME;
    if (refuses(stamp)) return false;

    // Every changed file written whole first; nothing is replaced yet.
    std::string listing = "# Written after every file below, which together are one translation.\n";
    std::vector<WrittenTemporary> written;
    for (const auto& [name, text] : files) {
        std::string path = dir + "/" + name;
        char line[16];
        std::snprintf(line, sizeof line, "%08X ", crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        listing += line + name + "\n";
        if (holds(path, text)) continue;
        if (refuses(path)) {
            discard(written);
            return false;
        }
        written.emplace_back();
        if (!write_temporary(path, text, written.back(), error)) {
            written.pop_back();
            discard(written);
            return false;
        }
    }
    // The stamp is written anew at every run, so that it is newer than what the run was made from.
    written.emplace_back();
    if (!write_temporary(stamp, listing, written.back(), error)) {
        written.pop_back();
        discard(written);
        return false;
    }

    // While the files are replaced the set is mixed, and no stamp says otherwise.
    if (written.size() > 1 && unlink(stamp.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + stamp + system_reason(errno);
        discard(written);
        return false;
    }
    for (size_t i = 0; i < written.size(); ++i) {
        if (!replace(written[i], error)) {
            discard(written, i);
            return false;
        }
    }
    return true;
}
