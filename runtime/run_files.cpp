/*
 * Keeps a mutex-guarded list of the run's files so that each write can be checked against all of
 * them at the moment it is made. Each entry records its role and kind and how it is identified: a
 * start-up input and a file held open by their device and inode, any other file by a path looked
 * up again at every check. The note and forget functions fill and trim the list. run_file_refusing
 * compares a target's identity with every entry and reports the first role the writer may not
 * replace.
 */
#include "run_files.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "safe_file.h"

// The relation is symmetric. Two read kinds always match: KEPT with STARTING_STATE gives true.
// Output kinds pair only as listed: QUICK_SAVE with QUICK_SAVE gives false.
bool run_files_may_be_one(RunFileKind a, RunFileKind b) {
    auto either = [&](RunFileKind x, RunFileKind y) { return (a == x && b == y) || (a == y && b == x); };
    auto read = [](RunFileKind k) { return k == RUN_FILE_KEPT || k == RUN_FILE_STARTING_STATE; };
    return (read(a) && read(b)) || either(RUN_FILE_SMOKE_REPORT, RUN_FILE_QUICK_SAVE) ||
           either(RUN_FILE_SMOKE_REPORT, RUN_FILE_SCRIPT_STATE) || either(RUN_FILE_SMOKE_REPORT, RUN_FILE_SCREENSHOT) ||
           either(RUN_FILE_QUICK_SAVE, RUN_FILE_STARTING_STATE) || either(RUN_FILE_QUICK_SAVE, RUN_FILE_SCRIPT_STATE);
}

namespace {

enum class Noted {
    INPUT,  // the file read at the start
    PATH,   // whatever the path names at the moment
    LIVE,   // the file the run holds open
};

struct RunFile {
    Noted noted;
    const char* role;
    RunFileKind kind;
    std::string path;   // PATH
    dev_t device = 0;   // INPUT, LIVE
    ino_t inode = 0;
};

std::vector<RunFile> run_files;
std::mutex run_files_mutex;  // the recorder's thread writes too

bool same_role(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A PATH entry is resolved on every call, so a link changed since it was noted is followed to its
// current target.
FileIdentity identity_of(const RunFile& file) {
    if (file.noted == Noted::PATH) return file_identity(file.path.c_str());
    FileIdentity identity;
    identity.exists = true;
    identity.device = file.device;
    identity.inode = file.inode;
    return identity;
}

// A writer may replace the file of its own role, and another where both may be one file; what
// it keeps (the battery save, a settings file) it replaces only as itself.
bool may_replace(const RunFileWriter& writer, const RunFile& file) {
    // Example: the battery save writer (KEPT) against the ROM entry (KEPT). The roles differ and
    // the writer is KEPT, so it is refused even though two KEPT kinds may be one.
    if (same_role(writer.role, file.role)) return true;
    return writer.kind != RUN_FILE_KEPT && run_files_may_be_one(writer.kind, file.kind);
}

}  // namespace

void note_run_input(const char* path, const char* role) {
    struct stat info;
    if (!path || stat(path, &info) != 0) return;
    std::lock_guard<std::mutex> lock(run_files_mutex);
    run_files.push_back(RunFile{Noted::INPUT, role, RUN_FILE_KEPT, "", info.st_dev, info.st_ino});
}

void note_run_file(const char* path, const char* role, RunFileKind kind) {
    if (!path || !path[0]) return;
    std::lock_guard<std::mutex> lock(run_files_mutex);
    run_files.push_back(RunFile{Noted::PATH, role, kind, path});
}

void note_live_run_file(int fd, const char* role, RunFileKind kind) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return;
    std::lock_guard<std::mutex> lock(run_files_mutex);
    // Erasing before the push leaves at most one LIVE entry per role.
    std::erase_if(run_files, [role](const RunFile& file) { return file.noted == Noted::LIVE && same_role(file.role, role); });
    run_files.push_back(RunFile{Noted::LIVE, role, kind, "", info.st_dev, info.st_ino});
}

void forget_live_run_file(const char* role) {
    std::lock_guard<std::mutex> lock(run_files_mutex);
    std::erase_if(run_files, [role](const RunFile& file) { return file.noted == Noted::LIVE && same_role(file.role, role); });
}

void forget_run_file(const char* role) {
    std::lock_guard<std::mutex> lock(run_files_mutex);
    std::erase_if(run_files, [role](const RunFile& file) { return same_role(file.role, role); });
}

void clear_run_files() {
    std::lock_guard<std::mutex> lock(run_files_mutex);
    run_files.clear();
}

const char* run_input_role(const char* path) {
    std::lock_guard<std::mutex> lock(run_files_mutex);
    struct stat info;
    // An empty list returns before any stat of path.
    if (run_files.empty() || !path || stat(path, &info) != 0) return nullptr;
    for (const RunFile& file : run_files)
        if (file.noted == Noted::INPUT && file.device == info.st_dev && file.inode == info.st_ino) return file.role;
    return nullptr;
}

const char* run_file_role(const char* path) {
    {
        std::lock_guard<std::mutex> lock(run_files_mutex);
        if (run_files.empty()) return nullptr;
    }
    return run_file_refusing(file_identity(path), RunFileWriter{}, nullptr);
}

const char* run_file_refusing(const FileIdentity& target, const RunFileWriter& writer, bool* ours) {
    std::lock_guard<std::mutex> lock(run_files_mutex);
    const char* refusing = nullptr;
    // The loop goes on after a refusal is found, so that any LIVE match still sets *ours.
    for (const RunFile& file : run_files) {
        if (!(identity_of(file) == target)) continue;
        if (file.noted == Noted::LIVE && ours) *ours = true;
        if (!refusing && !may_replace(writer, file)) refusing = file.role;
    }
    return refusing;
}
