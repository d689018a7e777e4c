// Reads of the files that someone else may have supplied: whole, bounded in size and in time,
// and never of anything but a regular file.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Files that someone else may have supplied (a ROM, a save, a settings file, a script, an
// asset) are read only when they are regular files of a sane size. A directory, a device or a
// FIFO is refused before anything is read from it, and opening never waits: a FIFO without a
// writer, or a device, would otherwise hold the program for ever.
//
// A regular file may still not answer: one on a network or FUSE mount that stopped answering,
// or answers each read slowly, or a file of /proc such as /proc/kmsg, whose read waits until
// the kernel has something to say. Such a file is read whole, from the examination of its name
// to its last byte, by a thread of its own while the reader waits, and that whole read is
// bounded: after FILE_READ_NOTICE_MS the file is named on standard error ("[Files] Waiting for
// ...") and to file_wait_notice, and after FILE_READ_GIVE_UP_MS the read is given up and the
// file is one that could not be read (FILE_OPEN_NO_ANSWER), whatever its size and however
// many reads it took; the thread is left to the read it is in, and ends when it returns. The
// callers parse what was read from memory.
constexpr int FILE_READ_NOTICE_MS = 3000;
constexpr int FILE_READ_GIVE_UP_MS = 10000;
// The bounds in force: the ones above, shortened by tests.
extern int file_read_notice_ms;
extern int file_read_give_up_ms;
// Called on the waiting thread with the file's path when a read is told as not answering, and
// with null when that read has answered or was given up; null: nobody else is told.
extern void (*file_wait_notice)(const char* path);
// Called on the waiting thread every 10 ms or so while a read waits, so that a program with a
// window goes on reading its events; null: nothing is called.
extern void (*file_wait_poll)();
enum FileOpenError {
    FILE_OPEN_OK = 0,
    FILE_OPEN_SYSTEM,       // open, stat or read failed; saved_errno tells why (ENOENT: missing)
    FILE_OPEN_NOT_REGULAR,  // a directory, a device, a FIFO or a socket
    FILE_OPEN_TOO_LARGE,    // larger than the reader allows; size holds the file's size
    FILE_OPEN_RUN_FILE,     // a file of this run that the writer may not write; role names it
    FILE_OPEN_IN_USE,       // a file another run is writing
    FILE_OPEN_NO_ANSWER,    // it was not read whole within file_read_give_up_ms
};

struct FileCheck {
    FileOpenError error = FILE_OPEN_OK;
    int saved_errno = 0;
    int64_t size = 0;  // the file's size, once it could be examined
    int64_t mtime_ns = 0;  // its modification time in nanoseconds, once it could be examined
    const char* role = nullptr;  // FILE_OPEN_RUN_FILE
    bool missing() const { return error == FILE_OPEN_SYSTEM && saved_errno == ENOENT; }
    // A short reason for a message: the system's error text, "not a regular file",
    // "too large (N bytes)", "the run's recording", "being written by another run" or "not
    // answering: given up after N s".
    std::string reason() const;
};

constexpr int64_t FILE_SIZE_UNLIMITED = INT64_MAX;

// Reads the whole file into out (replacing its content) when it is a regular file of at most
// max_bytes bytes. Returns 0 when it cannot be opened or read, or is refused; *check (when
// given) tells why, and errno is set as well (ENOENT: no such file).
int32_t file_read_all(const char* path, std::vector<uint8_t>& out, int64_t max_bytes,
                      FileCheck* check = nullptr);
// The same without a size limit.
int32_t file_read_all(const char* path, std::vector<uint8_t>& out);
// The same for the first count bytes of the file only (all of it when it is shorter): the rest
// is never read, so a file of any size up to max_bytes costs no more than count bytes.
int32_t file_read_start(const char* path, std::vector<uint8_t>& out, size_t count, int64_t max_bytes,
                        FileCheck* check = nullptr);
