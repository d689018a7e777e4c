#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

char exe_dir_path[260] = "./";

void exe_dir(char* out, size_t size) {
    if (size == 0) return;
    char path[1024] = "";
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && appimage[0] && std::strlen(appimage) <= 1023) {
        std::snprintf(path, sizeof path, "%s", appimage);
    } else {
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
    }
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* cut = !backslash || (slash && slash > backslash) ? slash : backslash;
    if (!path[0] || !cut) {
        std::snprintf(out, size, "./");
        return;
    }
    size_t keep = size_t(cut - path) + 1;
    std::snprintf(out, size, "%.*s", int(keep), path);
}
