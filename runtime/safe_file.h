// Writes of the files the program shares with its user, by writers that never leave a
// half-written file where the old one was, and the locks and identities of those files. Their
// reads, which never wait and never read more than they allow, are in file_read.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "file_read.h"
#include "run_files.h"

// ---- Writing ---------------------------------------------------------------------------------
//
// Every file the program writes for the user (battery saves, save states, screenshots,
// recordings, the settings files) is written whole under a temporary name and then renamed
// over its destination, so a write that is cut short (a full disk, a killed process) leaves
// the previous file as it was. The temporary lies beside the destination with symbolic links
// followed, so a save that is a link into another folder keeps being updated there and the
// link stays a link. Where the system allows it, the temporary has no name until just before
// the rename; a named one that a killed writer left is removed by the next write to the same
// destination (see safe_file.cpp), so killed writes leave no temporaries behind. A temporary is
// created exclusively and without following links: whatever already stands at a temporary
// name (a stale file, a FIFO, a link planted there) is never opened, written through or
// waited on; another name is taken instead.
//
// The destination's directory is opened when the write begins, and the temporary is made and
// renamed in that directory, whatever its path comes to name in between. At the moment of the
// rename, under a lock on that directory (so that of two writers committing at once one sees
// the other's file), the file then at the destination is examined: a file of the run that the
// writer may not replace (see run_files.h) is refused with FILE_WRITE_RUN_FILE, and a file that
// another run holds locked, as a live run holds the files it is writing, with FILE_WRITE_IN_USE.
// The same is examined when the write begins, so that nothing is written for nothing.
//
// A destination that exists and is not a regular file (a device such as /dev/null, a pipe)
// has no previous content to keep and is written directly, opened without waiting.

enum FileWriteResult {
    FILE_WRITE_OK = 0,
    FILE_WRITE_OPEN_FAILED,    // the temporary (or the device) could not be opened
    FILE_WRITE_WRITE_FAILED,   // a short write, or the flush, sync or close failed
    FILE_WRITE_RENAME_FAILED,  // the finished file could not replace the old one
    FILE_WRITE_RUN_FILE,       // the destination is another file of this run
    FILE_WRITE_IN_USE,         // the destination is a file another run is writing
    FILE_WRITE_TAKEN,          // another file has taken the place of the one the writer holds
};

struct FileWriteStatus {
    FileWriteResult result = FILE_WRITE_OK;
    int saved_errno = 0;
    const char* run_file_role = nullptr;  // with FILE_WRITE_RUN_FILE: "ROM", "recording", ...
    bool ok() const { return result == FILE_WRITE_OK; }
    // A short reason for a message: the system's error text, "it is the run's ROM",
    // "another run is writing it" or "another file has taken its place".
    std::string reason() const;
};

// A file being written: file is open for writing until replacement_commit or
// replacement_discard.
struct ReplacementFile {
    FILE* file = nullptr;
    std::string destination;  // the path with its symbolic links followed
    int directory = -1;       // the destination's directory, open
    std::string directory_name;  // its absolute name
    std::string name;         // the destination's name in it
    std::string temporary;    // the temporary's name in it; empty while it has none yet
    bool direct = false;      // the destination itself is written (a device, a pipe)
    RunFileWriter writer;
    // Written in place of a file the writer holds (replacement_open_held): the one file that may
    // be replaced; none expected: nothing may stand at the name.
    bool held = false;
    bool expected_exists = false;
    dev_t expected_device = 0;
    ino_t expected_inode = 0;
};

// Opens a new temporary beside the destination of path, to be written as the given file of the
// run.
FileWriteStatus replacement_open(ReplacementFile& out, const char* path, RunFileWriter writer = {});
// The same for the file at name in an open directory, the folder a writer opened at its start
// and holds, whatever its path comes to name: what stands at name is replaced only when it is
// the file open at expected (or nothing, with expected -1 nothing may stand there). Anything else
// there, a file moved over the held one, a link put in its place, is refused with
// FILE_WRITE_TAKEN, before anything is written and again at the rename.
FileWriteStatus replacement_open_held(ReplacementFile& out, int directory, const char* name, int expected,
                                      RunFileWriter writer = {});
// Flushes the data to the disk, closes the file and renames it over the destination, unless the
// destination is then a file the writer may not replace (see above). On any failure the
// temporary is removed and the destination keeps its old content. The temporary is locked
// (flock) from its creation; a file that stays open after the commit, through a duplicate of its
// descriptor, keeps that lock under the destination's name: it is a file that this run is
// writing.
FileWriteStatus replacement_commit(ReplacementFile& file);
// Closes and removes the temporary; the destination is not touched.
void replacement_discard(ReplacementFile& file);

// The same for bytes that are at hand whole. With held, the new file stays open and locked
// there (a descriptor the caller closes) once it is in place; -1 when it is not.
FileWriteStatus file_write_replace(const char* path, const uint8_t* data, size_t size, RunFileWriter writer = {},
                                   int* held = nullptr);
// The same in a held folder (see replacement_open_held).
FileWriteStatus file_write_replace_held(int directory, const char* name, int expected, const uint8_t* data,
                                        size_t size, RunFileWriter writer = {}, int* held = nullptr);

// The same under the first of name (only when own_name), <name>.new, <name>.new2 ...
// <name>.new99 at which nothing stands in the held folder, never replacing anything; the name
// written in *written. FILE_WRITE_TAKEN when every one of them is taken.
FileWriteStatus file_write_free_name_held(int directory, const char* name, bool own_name, const uint8_t* data,
                                          size_t size, RunFileWriter writer, int* held, std::string* written);

// Where the folder open at fd is now, by its absolute name, as the system tells it (it may have
// been moved since it was opened); "" when it cannot be told. (For a file the system's answer
// may be the name it had when it was made, or none for one made without a name.)
std::string open_folder_location(int fd);
// True when the folder open at fd was removed (rm -rf, a sync tool putting another folder in
// its place): nothing can be made in it any more, and a writer that holds it writes to the
// folder that now stands at its path, if any.
bool open_folder_removed(int fd);

// ---- Locks -----------------------------------------------------------------------------------
//
// The files a run writes are locked (flock) to keep a second run from writing them at the same
// time. Some file systems offer no such locks: an NFS v3 mount whose lock manager does not
// answer fails them with ENOLCK, some FUSE and network file systems with EOPNOTSUPP or ENOSYS.
// There the files are written unlocked, as if no other run could write them, and the folder is
// named once on standard error as one that is not guarded against a second run. A temporary
// that nobody can hold locked there is known to belong to a gone writer by the process its name
// carries (see safe_file.cpp).

// Whether a lock failed with error because the file system offers none.
bool lock_not_offered(int error);
// Takes the lock (flock operation) on fd, the file at name in directory (AT_FDCWD: name is a
// path). 0 when it is taken, and also where the file system offers no locks (the folder is then
// named, once); -1 with errno otherwise (EWOULDBLOCK: another open file holds it).
int lock_file(int fd, int operation, int directory, const char* name);
// The folders named so far as offering no locks, by their absolute names.
std::vector<std::string> unguarded_folders();

// The two steps of a temporary that other writers may sweep, for writers with names of their
// own. create_locked_file creates a new file at name for writing, exclusively and without
// following links, and holds a lock on it until it is closed; -1 with errno EEXIST where
// anything stands at name (or a sweep took the file before it was locked): another name is due.
// remove_if_unlocked removes name when it is a regular file that nobody holds locked, that is,
// one whose writer is gone; whatever else stands there is left alone.
int create_locked_file(const char* name);
void remove_if_unlocked(const char* name);

// True when path (links not followed) still names the file open at fd; the same for name in an
// open directory.
bool path_names_open_file(const char* path, int fd);
bool path_names_open_file_at(int directory, const char* name, int fd);

// The file that path names once symbolic links are followed (it need not exist yet); path
// itself when that cannot be found out. What a link names is what is written, renamed or
// removed in its place.
std::string resolved_file_path(const char* path);

// Which file a path names, so that two paths can be told to name the same one: the device and
// inode of an existing file (under any of its names, links followed), otherwise the absolute
// name that a file created there would have, with symbolic links, "." and ".." followed as far
// as the path exists and the rest of it taken as written ("." and repeated slashes dropped,
// ".." taking the name before it away).
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // when the file does not exist
    bool operator==(const FileIdentity& other) const {
        return exists == other.exists && (exists ? device == other.device && inode == other.inode : name == other.name);
    }
    // A text that is equal for equal identities only, for looking them up.
    std::string key() const;
};
FileIdentity file_identity(const char* path);

// The directory part of a path as written ("." for a bare name, "/" for a name in the root) and
// its final name.
void split_path(const std::string& path, std::string& directory, std::string& name);

// The identities of many paths, as file_identity gives them, for paths that mostly lie in a few
// directories: each directory is resolved and listed once, so a name it does not hold (a file
// yet to be made) costs no system call, and each file it holds is examined once.
class FileIdentityCache {
public:
    FileIdentity identity(const std::string& path);
    // The names that a directory (as a path's directory part is written, "." for none) holds,
    // into names; false when it cannot be listed (it exists but is not readable), when any name
    // in it has to be looked at. A directory that does not exist holds none.
    bool list(const std::string& directory, std::vector<std::string>& names);
    // The absolute name of a directory, as the names of the identities of files in it that do
    // not exist begin.
    std::string absolute_name(const std::string& directory);

private:
    struct Directory {
        bool listed = false;  // names holds what the directory held
        std::string real;     // the directory's absolute name, as file_identity gives it
        std::unordered_map<std::string, std::optional<FileIdentity>> names;  // examined once used
    };
    std::unordered_map<std::string, Directory> directories_;
    Directory* directory(const std::string& name);  // null past the bound on directories
};

// True when a and b name the same file (see FileIdentity); false when either is empty.
bool same_file(const char* a, const char* b);

// True when path names a regular file that some open file holds an exclusive lock on (flock):
// a file that another run of the program is writing (its recording, its battery save, its
// traces), which stays locked from its creation to the run's end under any name it is given.
bool file_held_by_writer(const char* path);

// Files the program writes line by line while it runs (the developer traces, the dispatch-miss
// log) are opened in place, created when missing, emptied first unless appended to. Like the
// readers of file_read.h they accept only a regular file, and opening never waits: a FIFO, a device or a
// directory at the path is refused with FILE_OPEN_NOT_REGULAR before anything is written. So is
// a file of the run that the writer may not write (FILE_OPEN_RUN_FILE), and a file another run
// is writing (FILE_OPEN_IN_USE): a file opened to be emptied and written stays locked until it
// is closed, and one appended to is shared only with other appenders. A file emptied and
// written is noted as the run's live file of the writer's role.
FILE* file_open_stream_output(const char* path, bool append, FileCheck* check, RunFileWriter writer = {});

// Modification time in nanoseconds; 0 when the file cannot be examined.
int64_t file_mtime_ns(const char* path);

// 1 when something exists at path (a file that may not be readable, or a directory).
int32_t file_exists(const char* path);

// Creates every missing directory of the directory part of path (the text up to its last
// '/'), one level at a time with mode 0755. Returns 1 when that directory exists afterwards.
int32_t make_parent_directories(const char* path);
