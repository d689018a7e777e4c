#include "safe_file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

int32_t file_read_all(const char* path, std::vector<uint8_t>& out) {
    out.clear();
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    uint8_t block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) out.insert(out.end(), block, block + got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        out.clear();
        errno = EIO;
        return 0;
    }
    return 1;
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
