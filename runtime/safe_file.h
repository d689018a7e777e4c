// Whole-file reads and writes for the files that hold the player's progress (battery saves,
// save states): a write never leaves a half-written file where the old one was.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Reads the whole file into out (replacing its content). Returns 0 when the file does not open
// or a read fails; errno tells the reason (ENOENT: no such file).
int32_t file_read_all(const char* path, std::vector<uint8_t>& out);

// 1 when something exists at path (a file that may not be readable, or a directory).
int32_t file_exists(const char* path);

// Creates every missing directory of the directory part of path (the text up to its last
// '/'), one level at a time with mode 0755. Returns 1 when that directory exists afterwards.
int32_t make_parent_directories(const char* path);
