/*
 * Gives every fuzz target a private scratch directory, a way to write input bytes into it, a
 * silenced standard output and a crash report for a broken property. fuzz_scratch_dir makes the
 * directory on first use with mkdtemp under $TMPDIR, or /tmp when that is unset or empty, and
 * caches it in scratch_dir. fuzz_write_file builds every path from it, so the first write creates
 * it. The tree is removed at a normal exit only; fuzz_fail aborts, which skips atexit handlers, so
 * after a failure the directory stays.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

static std::string scratch_dir;

static void remove_scratch_dir() {
    std::error_code ignored;
    if (!scratch_dir.empty()) std::filesystem::remove_all(scratch_dir, ignored);
}

const std::string& fuzz_scratch_dir() {
    if (!scratch_dir.empty()) return scratch_dir;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/corvatine-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own data.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) fuzz_fail("cannot make the scratch directory");
    scratch_dir = buffer.data();
    // Registered once, because every later call returns at the cached check above.
    std::atexit(remove_scratch_dir);
    return scratch_dir;
}

std::string fuzz_write_file(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = fuzz_scratch_dir() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) fuzz_fail("cannot write a scratch file");
    if (size && std::fwrite(data, 1, size, file) != size) fuzz_fail("cannot write a scratch file");
    std::fclose(file);
    return path;
}

void fuzz_silence_stdout() {
    std::fflush(stdout);
    // Stdout is flushed first so text already buffered is not lost, then fd 1 is pointed at
    // /dev/null; stderr is untouched, so fuzz_fail's message still shows.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

void fuzz_fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// The stand-in translations that the runtime's interrupt entries and dispatcher name; the
// readers under test never run game code.
void stand_in_called(const char*) {}
