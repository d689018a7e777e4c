// Whole-file reads and writes for the files that hold the player's progress (battery saves,
// save states): a write never leaves a half-written file where the old one was.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum FileWriteResult {
    FILE_WRITE_OK = 0,
    FILE_WRITE_OPEN_FAILED,    // the temporary file could not be created
    FILE_WRITE_WRITE_FAILED,   // a short write, or the flush or close failed
    FILE_WRITE_RENAME_FAILED,  // the finished file could not replace the old one
};

// Writes the bytes to path + ".tmp", flushes them to the disk, closes the file and renames it
// over path. On any failure the temporary file is removed and path keeps its old content;
// errno tells the reason.
FileWriteResult file_write_replace(const char* path, const uint8_t* data, size_t size);

// Files that someone else may have supplied (a ROM, a save, a settings file, a script, an
// asset) are opened for reading only when they are regular files of a sane size. A directory,
// a device or a FIFO is refused before anything is read from it, and opening never waits: a
// FIFO without a writer, or a device, would otherwise hold the program for ever.
enum FileOpenError {
    FILE_OPEN_OK = 0,
    FILE_OPEN_SYSTEM,       // open, stat or read failed; saved_errno tells why (ENOENT: missing)
    FILE_OPEN_NOT_REGULAR,  // a directory, a device, a FIFO or a socket
    FILE_OPEN_TOO_LARGE,    // larger than the reader allows; size holds the file's size
};

struct FileCheck {
    FileOpenError error = FILE_OPEN_OK;
    int saved_errno = 0;
    int64_t size = 0;  // the file's size, once it could be examined
    bool missing() const { return error == FILE_OPEN_SYSTEM && saved_errno == ENOENT; }
    // A short reason for a message: the system's error text, "not a regular file" or
    // "too large (N bytes)".
    std::string reason() const;
};

constexpr int64_t FILE_SIZE_UNLIMITED = INT64_MAX;

// Opens path for reading ("rb") when it is a regular file of at most max_bytes bytes; null
// otherwise, with the reason in *check.
FILE* file_open_regular(const char* path, int64_t max_bytes, FileCheck* check);

// Reads the whole file into out (replacing its content) when it is a regular file of at most
// max_bytes bytes. Returns 0 when it cannot be opened or read, or is refused; *check (when
// given) tells why, and errno is set as well (ENOENT: no such file).
int32_t file_read_all(const char* path, std::vector<uint8_t>& out, int64_t max_bytes,
                      FileCheck* check = nullptr);
// The same without a size limit.
int32_t file_read_all(const char* path, std::vector<uint8_t>& out);

// 1 when something exists at path (a file that may not be readable, or a directory).
int32_t file_exists(const char* path);

// Creates every missing directory of the directory part of path (the text up to its last
// '/'), one level at a time with mode 0755. Returns 1 when that directory exists afterwards.
int32_t make_parent_directories(const char* path);
