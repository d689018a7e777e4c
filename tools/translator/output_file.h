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
// not followed. Returns false with a message in *error.
bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error);

// The stamp of a set of generated files: its presence says that every file of the set is there
// and belongs to the same run. The build lists it among the set's outputs.
constexpr const char* OUTPUT_STAMP_NAME = "translation.stamp";

// Writes every (name, text) into dir as write_file_if_changed does, between removing the set's
// stamp first and writing it anew last, with the name and CRC-32 of every file of the set: a run
// cut short at any point leaves no stamp, and the build runs the translator again.
bool write_file_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                    std::string* error);
