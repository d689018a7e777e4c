// File systems the tests cannot mount, played by a program linked with -Wl,--wrap=flock,
// -Wl,--wrap=read, -Wl,--wrap=open and file_system_shim.cpp: one without locks (flock fails with
// a chosen error for the files of a folder, as on an NFS v3 mount whose lock manager does not
// answer, or a FUSE mount without locks), and a file whose reads, or whose opens, never answer
// (as on a mount that stopped answering).
//
// A test in the same process sets them with the functions below; a program started by a test is
// given them in its environment: CORVATINE_TEST_FLOCK_ERROR (ENOLCK, EOPNOTSUPP or ENOSYS) with
// CORVATINE_TEST_FLOCK_FOLDER (an absolute folder; every file when unset), and
// CORVATINE_TEST_READ_HANGS (the absolute path of the file whose reads never return), with
// CORVATINE_TEST_READ_ANSWERS_BYTES (how many of its first bytes answer before that), or
// CORVATINE_TEST_READ_SLOW_MS and CORVATINE_TEST_READ_SLOW_BYTES (its every read answers, after
// that long, with at most that many bytes), and CORVATINE_TEST_READ_NOTICE_MS and
// CORVATINE_TEST_READ_GIVE_UP_MS (how long a read is waited for before it is named, and before
// it is given up).
#pragma once

#include <cstddef>
#include <string>

// flock fails with error (0: it works) for the files whose absolute names begin with folder.
void shim_set_flock_error(int error, const std::string& folder = "");
// Reads of the file at path (its absolute name) wait until shim_release_reads, once its first
// answered bytes have been read; "" for none.
void shim_set_hanging_read(const std::string& path, long answered = 0);
// Every read of the file at path answers after milliseconds, with at most bytes bytes.
void shim_set_slow_read(const std::string& path, int milliseconds, size_t bytes);
// How many reads answered slowly so far.
int shim_slow_reads();
// Opens of the file at path (the name given to open, absolute) wait until shim_release_reads;
// "" for none.
void shim_set_hanging_open(const std::string& path);
// How many opens were held waiting so far.
int shim_hanging_opens();
// Ends the reads and opens held waiting: they fail with EIO.
void shim_release_reads();
// How many reads were held waiting so far.
int shim_hanging_reads();
