#include "output_file.h"

#include <fcntl.h>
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

}  // namespace

bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error) {
    // The temporaries a killed run left, whatever else stands at their names left alone.
    for (int attempt = 0; attempt < TEMPORARY_NAMES; ++attempt)
        remove_if_unlocked(temporary_name(path, attempt).c_str());
    if (holds(path, text)) return true;
    std::string temporary;
    int fd = create_temporary(path, temporary);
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
        unlink(temporary.c_str());
        *error = "cannot write " + temporary + system_reason(saved_errno);
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        saved_errno = errno;
        unlink(temporary.c_str());
        *error = "cannot rename " + temporary + " to " + path + system_reason(saved_errno);
        return false;
    }
    return true;
}

bool write_file_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                    std::string* error) {
    std::string stamp = dir + "/" + OUTPUT_STAMP_NAME;
    if (unlink(stamp.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + stamp + system_reason(errno);
        return false;
    }
    std::string listing = "# Written after every file below, which together are one translation.\n";
    for (const auto& [name, text] : files) {
        if (!write_file_if_changed(dir + "/" + name, text, error)) return false;
        char line[16];
        std::snprintf(line, sizeof line, "%08X ", crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        listing += line + name + "\n";
    }
    return write_file_if_changed(stamp, listing, error);
}
