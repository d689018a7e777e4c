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
// asset) are opened for reading only when they are regular files of a sane size. A directory,
// a device or a FIFO is refused before anything is read from it, and opening never waits: a
// FIFO without a writer, or a device, would otherwise hold the program for ever.
//
// A regular file may still not answer: one on a network or FUSE mount that stopped answering,
// or a file of /proc such as /proc/kmsg, whose read waits until the kernel has something to
// say. Reads, and the examination and opening of the file (which wait on such a mount as
// well), are therefore made by a thread of their own while the reader waits: after
// FILE_READ_NOTICE_MS the file is named on standard error ("[Files] Waiting for ...") and to
// file_wait_notice, and after FILE_READ_GIVE_UP_MS the read is given up and the file is one
// that could not be read (FILE_OPEN_NO_ANSWER); the thread is left to its read. file_read_all
// reads the whole file so; file_open_regular reads the first FILE_READ_PROBE_BYTES so before it
// hands the file out, so that a file that does not answer at all is known before any of it is
// read (one that answered those and stops answering later still holds its reader).
constexpr int FILE_READ_NOTICE_MS = 3000;
constexpr int FILE_READ_GIVE_UP_MS = 10000;
constexpr size_t FILE_READ_PROBE_BYTES = 4096;
// The bounds in force: the ones above, shortened by tests.
extern int file_read_notice_ms;
extern int file_read_give_up_ms;
// Called on the waiting thread with the file's path when a read is told as not answering, and
// with null when that read has answered or was given up; null: nobody else is told.
extern void (*file_wait_notice)(const char* path);
// Called on the waiting thread every 10 ms or so while a read or an open waits, so that a
// program with a window goes on reading its events; null: nothing is called.
extern void (*file_wait_poll)();
enum FileOpenError {
    FILE_OPEN_OK = 0,
    FILE_OPEN_SYSTEM,       // open, stat or read failed; saved_errno tells why (ENOENT: missing)
    FILE_OPEN_NOT_REGULAR,  // a directory, a device, a FIFO or a socket
    FILE_OPEN_TOO_LARGE,    // larger than the reader allows; size holds the file's size
    FILE_OPEN_RUN_FILE,     // a file of this run that the writer may not write; role names it
    FILE_OPEN_IN_USE,       // a file another run is writing
    FILE_OPEN_NO_ANSWER,    // its open or read did not answer within file_read_give_up_ms
};

struct FileCheck {
    FileOpenError error = FILE_OPEN_OK;
    int saved_errno = 0;
    int64_t size = 0;  // the file's size, once it could be examined
    const char* role = nullptr;  // FILE_OPEN_RUN_FILE
    bool missing() const { return error == FILE_OPEN_SYSTEM && saved_errno == ENOENT; }
    // A short reason for a message: the system's error text, "not a regular file",
    // "too large (N bytes)", "the run's recording", "being written by another run" or "not
    // answering: given up after N s".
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
