// Program start-up: the executable's directory and the ROM choice.
#pragma once

#include <cstddef>

// The executable's directory, ending with its separator; computed once at start.
extern char exe_dir_path[260];

// Writes the executable's directory (APPIMAGE, else /proc/self/exe, else "./") into out,
// truncated to size - 1 characters.
void exe_dir(char* out, size_t size);
