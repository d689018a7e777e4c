// The value change log: prints a named value the first time it is seen and then only when it
// changes. The host frame feeds it the NMI enable bit every frame and, with "--debug", a few
// RAM bytes that follow the game's mode changes.
#pragma once

#include <cstdint>

constexpr int VALUE_LOG_ENTRIES = 64;

struct ValueLogEntry {
    char label[32];  // compared on its first 31 characters
    int32_t last_value;
    int32_t valid;
};

struct ValueLog {
    ValueLogEntry entries[VALUE_LOG_ENTRIES];  // in order of first use
    int32_t count;
};
extern ValueLog value_log;

// Prints "[LOG] label = 0x..." when the label is new or its value changed. A label beyond the
// 64th is never logged.
void log_value(const char* label, int32_t value);
