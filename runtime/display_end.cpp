/*
 * Shuts the process's connections to an X server so that the server drops its windows at once.
 * shut_display_connections first shuts the SDL window's own display socket when SDL reports X11,
 * then walks /proc/self/fd and shuts every descriptor that connected_to_x_server finds to be a
 * Unix socket whose peer address, named or abstract, begins with /tmp/.X11-unix/X.
 */
#include "display_end.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Whether fd is a socket connected to a local X server's socket, named or abstract.
static bool connected_to_x_server(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return false;
    // The returned length counts the family field too, so the address bytes are what lies past
    // sun_path's offset; fewer than two bytes leave no name worth comparing.
    const size_t path_bytes = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (path_bytes < 2) return false;
    // An abstract address begins with a zero byte; the name follows it.
    const char* name = peer.sun_path[0] == '\0' ? peer.sun_path + 1 : peer.sun_path;
    // An abstract name runs to the end of the returned length and may hold zeros, while a path
    // name stops at its first zero byte.
    const size_t name_bytes = peer.sun_path[0] == '\0' ? path_bytes - 1 : strnlen(peer.sun_path, path_bytes);
    static const char x_sockets[] = "/tmp/.X11-unix/X";
    // The name must be longer than the prefix, so at least one character, such as the 0 of
    // /tmp/.X11-unix/X0, follows it.
    return name_bytes > sizeof x_sockets - 1 && std::memcmp(name, x_sockets, sizeof x_sockets - 1) == 0;
}

void shut_display_connections(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.display)
        shutdown(ConnectionNumber(info.info.x11.display), SHUT_RDWR);
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    const int listing = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Entries that are not wholly a decimal number, such as "." and "..", are skipped, and so
        // is the descriptor that reads this listing.
        if (end == entry->d_name || *end != '\0' || fd == listing) continue;
        if (connected_to_x_server(int(fd))) shutdown(int(fd), SHUT_RDWR);
    }
    closedir(fds);
}
