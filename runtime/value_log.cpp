/*
 * Keeps one entry per label in a fixed table searched in order. A new label takes the next free
 * slot and prints at once; a known label prints only when its value differs from the last one
 * stored.
 */
#include "value_log.h"

#include <cstdio>
#include <cstring>

ValueLog value_log;

void log_value(const char* label, int32_t value) {
    // The stored label holds at most 31 characters, so a longer label still matches its own
    // truncated copy.
    constexpr size_t compared = sizeof(ValueLogEntry::label) - 1;
    for (int32_t i = 0; i < value_log.count; ++i) {
        ValueLogEntry& entry = value_log.entries[i];
        if (std::strncmp(entry.label, label, compared) != 0) continue;
        if (!entry.valid || entry.last_value != value) {
            std::printf("[LOG] %s = 0x%X\n", label, unsigned(value));
            entry.last_value = value;
            entry.valid = 1;
        }
        return;
    }
    if (value_log.count >= VALUE_LOG_ENTRIES) return;
    ValueLogEntry& entry = value_log.entries[value_log.count++];
    std::snprintf(entry.label, sizeof entry.label, "%s", label);
    entry.last_value = value;
    entry.valid = 1;
    std::printf("[LOG] %s = 0x%X\n", label, unsigned(value));
}
