// The native function of every translation of the differential test's cartridge, by label
// (generated with the cartridge, native_entries.cpp).
#pragma once

struct NativeEntry {
    const char* label;
    void (*function)();
};

extern const NativeEntry native_entries[];
extern const int native_entry_count;
