#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

FileWriteResult file_write_replace(const char* path, const uint8_t* data, size_t size) {
    std::string temporary = std::string(path) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return FILE_WRITE_OPEN_FAILED;

    // The first failure's reason is the one reported.
    int failure = 0;
    errno = 0;
    if (std::fwrite(data, 1, size, file) != size) failure = errno ? errno : EIO;
    if (std::fflush(file) != 0 && !failure) failure = errno;
    // The rename below must not reach the disk before the data does.
    if (fsync(fileno(file)) != 0 && !failure) failure = errno;
    if (std::fclose(file) != 0 && !failure) failure = errno;
    if (failure) {
        std::remove(temporary.c_str());
        errno = failure;
        return FILE_WRITE_WRITE_FAILED;
    }
    if (std::rename(temporary.c_str(), path) != 0) {
        int saved_errno = errno;
        std::remove(temporary.c_str());
        errno = saved_errno;
        return FILE_WRITE_RENAME_FAILED;
    }
    return FILE_WRITE_OK;
}

std::string FileCheck::reason() const {
    switch (error) {
    case FILE_OPEN_OK: return "no error";
    case FILE_OPEN_SYSTEM: return std::strerror(saved_errno);
    case FILE_OPEN_NOT_REGULAR: return "not a regular file";
    case FILE_OPEN_TOO_LARGE: return "too large (" + std::to_string(size) + " bytes)";
    }
    return "unknown error";
}

static FILE* refuse(FileCheck* check, FileOpenError error, int saved_errno) {
    check->error = error;
    check->saved_errno = saved_errno;
    errno = error == FILE_OPEN_SYSTEM ? saved_errno : error == FILE_OPEN_NOT_REGULAR ? EINVAL : EFBIG;
    return nullptr;
}

FILE* file_open_regular(const char* path, int64_t max_bytes, FileCheck* check) {
    FileCheck ignored;
    if (!check) check = &ignored;
    *check = FileCheck{};
    // The name is examined first, so that a device or a FIFO is never opened at all ...
    struct stat info;
    if (stat(path, &info) != 0) return refuse(check, FILE_OPEN_SYSTEM, errno);
    if (!S_ISREG(info.st_mode)) return refuse(check, FILE_OPEN_NOT_REGULAR, 0);
    // ... and what was opened is examined again, since the name may have changed in between.
    // O_NONBLOCK keeps even that open from waiting for a FIFO's writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(check, FILE_OPEN_SYSTEM, errno);
    if (fstat(fd, &info) != 0) {
        int saved_errno = errno;
        close(fd);
        return refuse(check, FILE_OPEN_SYSTEM, saved_errno);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return refuse(check, FILE_OPEN_NOT_REGULAR, 0);
    }
    check->size = int64_t(info.st_size);
    if (check->size > max_bytes) {
        close(fd);
        return refuse(check, FILE_OPEN_TOO_LARGE, 0);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        int saved_errno = errno;
        close(fd);
        return refuse(check, FILE_OPEN_SYSTEM, saved_errno);
    }
    return file;
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out, int64_t max_bytes, FileCheck* check) {
    FileCheck ignored;
    if (!check) check = &ignored;
    out.clear();
    FILE* file = file_open_regular(path, max_bytes, check);
    if (!file) return 0;
    out.reserve(size_t(check->size));
    uint8_t block[4096];
    size_t got;
    bool failed = false;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        // A file that grew since it was examined is still held to the limit.
        if (int64_t(out.size() + got) > max_bytes) {
            check->size = int64_t(out.size() + got);
            refuse(check, FILE_OPEN_TOO_LARGE, 0);
            failed = true;
            break;
        }
        out.insert(out.end(), block, block + got);
    }
    if (!failed && std::ferror(file)) {
        refuse(check, FILE_OPEN_SYSTEM, EIO);
        failed = true;
    }
    std::fclose(file);
    if (failed) {
        out.clear();
        errno = check->error == FILE_OPEN_SYSTEM ? check->saved_errno : EFBIG;
        return 0;
    }
    return 1;
}

int32_t file_read_all(const char* path, std::vector<uint8_t>& out) {
    return file_read_all(path, out, FILE_SIZE_UNLIMITED);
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
