// The file interface that the launcher installs in its user-interface layer, and the system
// fonts it falls back on.
#pragma once

#include <cstdint>
#include <string>

#include "Rml.h"

namespace nes_launcher {

// No file of the launcher is near this size; a larger one is refused unread.
constexpr int64_t LAUNCHER_FILE_MAX_BYTES = int64_t(16) << 20;

// Opens only regular files of at most LAUNCHER_FILE_MAX_BYTES bytes, without waiting: a FIFO or
// a device in place of a launcher file would otherwise hold the launcher for ever. A file is read
// whole when it is opened, through the program's bounded reader (a file that does not answer is
// given up as one that cannot be read), and then read from memory. A name that holds a NUL byte
// is refused too. A refusal other than a missing file is logged with its reason.
class LauncherFileInterface : public Rml::FileInterface {
public:
    Rml::FileHandle Open(const Rml::String& path) override;
    void Close(Rml::FileHandle file) override;
    size_t Read(void* buffer, size_t size, Rml::FileHandle file) override;
    bool Seek(Rml::FileHandle file, long offset, int origin) override;
    size_t Tell(Rml::FileHandle file) override;
};

// The file of the system's best scalable font for a fontconfig pattern (such as "Lato:bold"), or
// "" when the system has none.
std::string system_font_file(const std::string& pattern);

}  // namespace nes_launcher
