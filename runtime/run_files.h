// The files of a run: what it reads, what it keeps and what it writes, so that no write of the
// run replaces another of them, nor a file that another live run is writing.
//
// The runner notes them before anything is written: the files read at the start (the ROM, the
// script, the starting state, the program) by the file they were, the others (the battery save,
// its copy and the save set aside, the settings files, the recording, the smoke report, the
// quick save) by their paths, looked at again at each write, so that a link made during the run
// is followed to where it points at the moment of writing. The files the run holds open while it
// writes them (the recording, the battery save, the developer traces) are noted by the file they
// are, under any name they come to have.
//
// Every write names the file of the run it writes (a RunFileWriter). It may replace that file,
// and a file of another role only where both may be one (run_files_may_be_one); anything else
// is refused (see safe_file.h). A file that a live run holds open for writing is locked (flock)
// by that run; a write whose destination is such a file, and not one of this run's own, is
// refused too: another run is writing it.
#pragma once

#include <sys/types.h>

struct FileIdentity;

enum RunFileKind {
    RUN_FILE_OTHER,           // no file of the run: a cache, an asset dump, the launcher's files
    RUN_FILE_KEPT,            // read or kept by the run
    RUN_FILE_STARTING_STATE,  // read at the start; the quick save may be it (F6 then replaces it)
    RUN_FILE_QUICK_SAVE,      // written by F6 and read by F7
    RUN_FILE_RECORDING,       // written from the start to the end
    RUN_FILE_SMOKE_REPORT,    // written at the end of a smoke run, which reads no keys and runs no script
    RUN_FILE_SCRIPT_STATE,    // saved by the script; a recording replays F6 and F7 with the quick save
    RUN_FILE_SCREENSHOT,      // taken by the script
    RUN_FILE_TRACE,           // a developer trace or log, written in place as the run goes
};

// Who writes: the kind of file and its role, the words that name it in messages ("it is the
// run's <role>"). Roles are compared by their text.
struct RunFileWriter {
    RunFileKind kind = RUN_FILE_OTHER;
    const char* role = nullptr;
};

// The writers of the run's files.
constexpr RunFileWriter BATTERY_SAVE_FILE{RUN_FILE_KEPT, "battery save"};
constexpr RunFileWriter BATTERY_BACKUP_FILE{RUN_FILE_KEPT, "copy of the battery save"};
constexpr RunFileWriter CONFIG_FILE{RUN_FILE_KEPT, "config.ini"};
constexpr RunFileWriter KEYBINDS_FILE{RUN_FILE_KEPT, "keybinds.ini"};
constexpr RunFileWriter ROM_CFG_FILE{RUN_FILE_KEPT, "rom.cfg"};
constexpr RunFileWriter QUICK_SAVE_FILE{RUN_FILE_QUICK_SAVE, "quick save"};
constexpr RunFileWriter RECORDING_FILE{RUN_FILE_RECORDING, "recording"};
constexpr RunFileWriter SMOKE_REPORT_FILE{RUN_FILE_SMOKE_REPORT, "smoke report"};
constexpr RunFileWriter SCRIPT_STATE_FILE{RUN_FILE_SCRIPT_STATE, "SAVE_STATE"};
constexpr RunFileWriter SCREENSHOT_FILE{RUN_FILE_SCREENSHOT, "SCREENSHOT"};
constexpr RunFileWriter PPU_TRACE_FILE{RUN_FILE_TRACE, "PPU trace"};
constexpr RunFileWriter MAPPER_TRACE_FILE{RUN_FILE_TRACE, "mapper trace"};
constexpr RunFileWriter MISS_LOG_FILE{RUN_FILE_TRACE, "dispatch-miss log"};
// Files the run keeps without writing them.
constexpr const char* SAVE_ASIDE_ROLE = "save set aside";

// Whether files of two kinds may be one file: the files a run reads or keeps with each other,
// the smoke report with what a smoke run never writes, the quick save with the starting state
// and with the states a script saves.
bool run_files_may_be_one(RunFileKind a, RunFileKind b);

// A file read at the start, by the file it is now (the same device and inode); a path that does
// not exist is not noted.
void note_run_input(const char* path, const char* role);
// A file by its path, whatever it names when a write comes.
void note_run_file(const char* path, const char* role, RunFileKind kind);
// The file open at fd, which this run holds locked while it writes it: the one file of its role
// that the run holds, in place of an earlier one.
void note_live_run_file(int fd, const char* role, RunFileKind kind);
// The run no longer holds the file of role open.
void forget_live_run_file(const char* role);
// Forgets every file of role (the starting state once it is read).
void forget_run_file(const char* role);
void clear_run_files();

// The role of the file read at the start that path names, or null.
const char* run_input_role(const char* path);
// The role of any file of the run that path names (links followed), or null.
const char* run_file_role(const char* path);

// The role of the file of the run, with the given identity, that writer may not replace, or
// null. *ours (when given) is set when the file is one that this run holds open.
const char* run_file_refusing(const FileIdentity& file, const RunFileWriter& writer, bool* ours);
