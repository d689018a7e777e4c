#pragma once

#include <string>

// Writes text to path through a temporary file that is renamed over it, and only when the
// content differs, so an interrupted run never leaves a partial file and an unchanged file
// keeps its time stamp. Returns false with a message in *error.
bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error);
