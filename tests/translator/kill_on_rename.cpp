// Loaded into the translator by a test (LD_PRELOAD) to cut a run short at a chosen point: the
// KILL_AT_RENAME-th call of rename(), the step that completes each written file, kills the
// process before it happens, as a user's Ctrl-C or a full machine would at any moment. The
// STOP_AT_RENAME-th call stops the process there instead (SIGSTOP), until the test lets it go on
// (SIGCONT), so that another run can be started in the middle of its writing.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>

extern "C" int rename(const char* from, const char* to) {
    static int calls = 0;
    const char* kill_at = std::getenv("KILL_AT_RENAME");
    const char* stop_at = std::getenv("STOP_AT_RENAME");
    ++calls;
    if (kill_at && calls == std::atoi(kill_at)) raise(SIGKILL);
    if (stop_at && calls == std::atoi(stop_at)) raise(SIGSTOP);
    using Rename = int (*)(const char*, const char*);
    static Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}
