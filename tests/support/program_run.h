// Runs a program for a test in a child process: in a process group of its own (so that nothing it
// starts outlives the run), in a given directory, with its standard output and error in files and
// a time limit after which it fails instead of holding up the tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the process did not exit normally
    std::string out, err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// The start of a command that runs under an X server of its own (xvfb-run -a) on a 1024x768
// screen. The server's authority file is kept in the test's directory: without -f, xvfb-run makes
// a directory of its own for it and ends with status 5, whatever the program's, when removing that
// directory fails, as it was seen to under load. The server does not reset when its last client
// leaves: a tool that looks at the screen and leaves would otherwise have it reset while the
// program connects. The command's own words follow.
inline std::vector<std::string> xvfb_run_command(const std::string& xvfb_run, const TempDir& dir,
                                                 const std::vector<std::string>& command = {}) {
    std::vector<std::string> words = {xvfb_run, "-a", "-f", dir.path("Xauthority"), "-s", "-screen 0 1024x768x24 -noreset"};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// prepare() runs in the child, in the directory, before the program starts: it sets the
// environment. argv[0] is the program's path.
template <typename Prepare>
ProgramRun run_program(const std::string& directory, std::vector<std::string> argv, const std::string& out_path,
                       const std::string& err_path, unsigned seconds, Prepare prepare) {
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        if (chdir(directory.c_str()) != 0) _exit(126);
        prepare();
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(126);
        alarm(seconds);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A run that hung (killed by the alarm) may leave what it started, an X server among them.
    kill(-child, SIGKILL);
    ProgramRun r;
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}
