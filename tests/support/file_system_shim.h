// File systems the tests cannot mount, played by a program linked with -Wl,--wrap=flock,
// -Wl,--wrap=read, -Wl,--wrap=open and file_system_shim.cpp: one without locks (flock fails with
// a chosen error for the files of a folder, as on an NFS v3 mount whose lock manager does not
// answer, or a FUSE mount without locks), and a file whose reads, or whose opens, never answer
// (as on a mount that stopped answering).
//
// A test in the same process sets them with the functions below; a program started by a test is
// given them in its environment: CORVATINE_TEST_FLOCK_ERROR (ENOLCK, EOPNOTSUPP or ENOSYS) with
// CORVATINE_TEST_FLOCK_FOLDER (an absolute folder; every file when unset), and
// CORVATINE_TEST_READ_HANGS (the absolute path of the file whose reads never return), and
// CORVATINE_TEST_READ_GIVE_UP_MS (how long a read is waited for before it is given up).
#pragma once

#include <string>

// flock fails with error (0: it works) for the files whose absolute names begin with folder.
void shim_set_flock_error(int error, const std::string& folder = "");
// Reads of the file at path (its absolute name) wait until shim_release_reads; "" for none.
void shim_set_hanging_read(const std::string& path);
// Opens of the file at path (the name given to open, absolute) wait until shim_release_reads;
// "" for none.
void shim_set_hanging_open(const std::string& path);
// How many opens were held waiting so far.
int shim_hanging_opens();
// Ends the reads and opens held waiting: they fail with EIO.
void shim_release_reads();
// How many reads were held waiting so far.
int shim_hanging_reads();
