// The program's last step held, in a program linked with -Wl,--wrap=exit -Wl,--wrap=_exit and
// this file: it stands for a thread that the kernel holds in a read that does not answer (a file
// on a FUSE or network mount whose server stopped answering), which keeps the ended process, and
// every file it has open, until the read returns. The tests cannot make such a wait; what the
// program does before its last step is what they check.
//
//   CORVATINE_TEST_HOLD_END=FILE   exit and _exit wait until FILE exists (two minutes at most)
//                                  before they end the process; only in the process that
//                                  started, not in a copy of it made by fork
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real__exit(int status);
}

namespace {

const pid_t started_as = getpid();

void held_until_released() {
    const char* release = std::getenv("CORVATINE_TEST_HOLD_END");
    if (!release || getpid() != started_as) return;
    std::fflush(nullptr);
    if (FILE* held = std::fopen("end-held", "w")) std::fclose(held);
    for (int i = 0; i < 12000 && access(release, F_OK) != 0; ++i) usleep(10000);
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
    held_until_released();
    __real_exit(status);
}

extern "C" [[noreturn]] void __wrap__exit(int status) {
    held_until_released();
    __real__exit(status);
}
