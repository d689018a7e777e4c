// Writing generated files into a build tree: each one through a temporary file of its own, and a
// set of them behind a stamp that is written last.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Writes text to path through a temporary file beside it that is renamed over it, and only when
// the content differs, so an interrupted run never leaves a partial file and an unchanged file
// keeps its time stamp. The temporary file is created anew (O_EXCL) without following a link, so
// nothing planted at its name is written through or waited on; a link at path itself is replaced,
// not followed. Returns false with a message in *error; a write that fails (a full disk, a file
// size limit) leaves the file at path as it was.
bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error);

// The stamp of a set of generated files: its presence says that every file of the set is there
// and belongs to the same run. The build lists it among the set's outputs.
constexpr const char* OUTPUT_STAMP_NAME = "translation.stamp";

// The file in the output directory that a run holds locked while it writes the set there, so
// that two runs into one directory (two builds at once) write one after the other. It stays in
// the directory, empty: removing it would let a third run lock a new file of the same name while
// the second still waits on the old one.
constexpr const char* OUTPUT_LOCK_NAME = "translation.lock";

// Writes every (name, text) into dir, one run at a time: while another run holds the directory's
// lock, waiting is called once with dir and the run waits for it. The temporaries that killed runs
// left there are removed first: those of the set's names and the stamp, and those of every name
// for which also_swept is true (what runs that write other sets into dir may have left). What
// no file can be renamed over at the name of a file to be replaced (a directory; a file marked
// immutable or append-only; a file of another user's, where dir has the sticky bit) refuses the
// run before anything is replaced. Every file whose
// text changed is written whole under a temporary name before any is replaced, so a write that
// fails leaves the previous set as it was, stamp included. Then the stamp is removed, the files
// renamed into place and the stamp, with the name and CRC-32 of every file of the set, renamed
// into place last: a run cut short at any point leaves no stamp, and the build runs the
// translator again.
bool write_file_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                    std::string* error, void (*waiting)(const std::string& dir) = nullptr,
                    bool (*also_swept)(const std::string& name) = nullptr);
