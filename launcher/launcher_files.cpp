// The launcher's files (its document, style sheet, fonts and pictures) reach the user-interface
// layer through the program's reader of outside files; fontconfig names the system's fonts.
#include "launcher_files.h"

#include <fontconfig/fontconfig.h>

#include <cstdio>

#include "safe_file.h"

namespace nes_launcher {

Rml::FileHandle LauncherFileInterface::Open(const Rml::String& path) {
    // The system takes the name as a C string: a NUL byte in it would open the file its start
    // names, which is not the file the document asked for.
    if (path.find('\0') != Rml::String::npos) {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Refused '%s...': its name holds a NUL byte.", path.c_str());
        return 0;
    }
    FileCheck check;
    FILE* file = file_open_regular(path.c_str(), LAUNCHER_FILE_MAX_BYTES, &check);
    // A missing file is for the caller to report; a file of the wrong kind or size is said here.
    if (!file && !check.missing())
        Rml::Log::Message(Rml::Log::LT_WARNING, "Refused '%s': %s.", path.c_str(), check.reason().c_str());
    return Rml::FileHandle(file);
}

void LauncherFileInterface::Close(Rml::FileHandle file) { std::fclose(reinterpret_cast<FILE*>(file)); }

size_t LauncherFileInterface::Read(void* buffer, size_t size, Rml::FileHandle file) {
    return std::fread(buffer, 1, size, reinterpret_cast<FILE*>(file));
}

bool LauncherFileInterface::Seek(Rml::FileHandle file, long offset, int origin) {
    return std::fseek(reinterpret_cast<FILE*>(file), offset, origin) == 0;
}

size_t LauncherFileInterface::Tell(Rml::FileHandle file) {
    long position = std::ftell(reinterpret_cast<FILE*>(file));
    return position < 0 ? 0 : size_t(position);
}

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
