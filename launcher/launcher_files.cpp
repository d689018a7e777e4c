// The launcher's files (its document, style sheet, fonts and pictures) reach the user-interface
// layer through the program's reader of outside files; fontconfig names the system's fonts.
#include "launcher_files.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "safe_file.h"

namespace nes_launcher {

namespace {

// A launcher file, read whole when it is opened and handed out from memory.
struct LauncherFile {
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

}  // namespace

Rml::FileHandle LauncherFileInterface::Open(const Rml::String& path) {
    // The system takes the name as a C string: a NUL byte in it would open the file its start
    // names, which is not the file the document asked for.
    if (path.find('\0') != Rml::String::npos) {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Refused '%s...': its name holds a NUL byte.", path.c_str());
        return 0;
    }
    FileCheck check;
    auto file = std::make_unique<LauncherFile>();
    if (!file_read_all(path.c_str(), file->bytes, LAUNCHER_FILE_MAX_BYTES, &check)) {
        // A missing file is for the caller to report; a file of the wrong kind or size is said here.
        if (!check.missing())
            Rml::Log::Message(Rml::Log::LT_WARNING, "Refused '%s': %s.", path.c_str(), check.reason().c_str());
        return 0;
    }
    return Rml::FileHandle(file.release());
}

void LauncherFileInterface::Close(Rml::FileHandle file) { delete reinterpret_cast<LauncherFile*>(file); }

size_t LauncherFileInterface::Read(void* buffer, size_t size, Rml::FileHandle handle) {
    LauncherFile& file = *reinterpret_cast<LauncherFile*>(handle);
    if (file.position >= file.bytes.size()) return 0;
    const size_t count = std::min(size, file.bytes.size() - file.position);
    std::memcpy(buffer, file.bytes.data() + file.position, count);
    file.position += count;
    return count;
}

// As a stream seeks: to any place from the start on, also past the end, where nothing is read.
bool LauncherFileInterface::Seek(Rml::FileHandle handle, long offset, int origin) {
    LauncherFile& file = *reinterpret_cast<LauncherFile*>(handle);
    long base;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = long(file.position); break;
    case SEEK_END: base = long(file.bytes.size()); break;
    default: return false;
    }
    if (offset < 0 && -offset > base) return false;
    file.position = size_t(base + offset);
    return true;
}

size_t LauncherFileInterface::Tell(Rml::FileHandle handle) { return reinterpret_cast<LauncherFile*>(handle)->position; }

std::string system_font_file(const std::string& pattern) {
    // A configuration of its own each time: this runs at most once per launcher, and nothing of
    // fontconfig stays behind.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return "";
    std::string file;
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>((pattern + ":scalable=true").c_str()));
    if (wanted) {
        FcConfigSubstitute(config, wanted, FcMatchPattern);
        FcDefaultSubstitute(wanted);
        FcResult result;
        if (FcPattern* match = FcFontMatch(config, wanted, &result)) {
            FcChar8* name = nullptr;
            FcBool scalable = FcFalse;
            if (FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch &&
                FcPatternGetBool(match, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable)
                file = reinterpret_cast<const char*>(name);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(wanted);
    }
    FcConfigDestroy(config);
    return file;
}

}  // namespace nes_launcher
