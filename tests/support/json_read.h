// Reads JSON text back with an independent parser (Python's json module, through
// json_read.py) and returns it in canonical form: keys sorted, no spaces, one line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"

// The canonical text of the one JSON document in `text`; "INVALID" when the parser refuses it.
inline std::string canonical_json(const std::string& text) {
    TempDir dir;
    std::string input = dir.path("document.json");
    write_text(input, text);
    std::string command = std::string("'") + CORVATINE_PYTHON + "' '" + CORVATINE_JSON_READER +
                          "' '" + input + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "INVALID";
    std::string output;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
    int status = pclose(pipe);
    if (status != 0) return "INVALID";
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}
