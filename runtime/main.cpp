// The program's entry: finds the executable's directory, reads the settings, runs the launcher
// or finds a ROM of the right game, and hands the ROM and the remaining options to the runner.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dispatch.h"
#include "launcher.h"
#include "runner.h"
#include "settings.h"
#include "startup.h"

// The digest of the ROM the program was built for, from the translated code.
uint32_t expected_rom_crc();

// The launcher's window was closed: the program ends with status 0, as when launcher_step
// returns LAUNCHER_EXIT, without freeing what the launcher holds.
[[noreturn]] static void end_program_at_launcher_close() {
    std::fflush(nullptr);
    _exit(0);
}

struct ProgramArgs {
    int argc;
    char** argv;
};

static int program(void* arguments) {
    int argc = static_cast<ProgramArgs*>(arguments)->argc;
    char** argv = static_cast<ProgramArgs*>(arguments)->argv;
#ifdef CORVATINE_PROGRAM_TITLE
    // A program of another cartridge: its own title and save, never the game's older save.
    game_title_text = CORVATINE_PROGRAM_TITLE;
    game_legacy_save = nullptr;
#endif
    exe_dir(exe_dir_path, sizeof exe_dir_path);
    uint32_t expected = expected_rom_crc();
    config_load(config_path());

    LaunchChoice choice = launcher_decision(argc, argv, runtime_settings.skip_launcher,
                                            std::getenv("CORVATINE_NO_LAUNCHER") != nullptr);
    bool found = false;
    if (choice == LAUNCH_DIRECT) {
        if (!direct_run_rom(argv[1], expected)) return 1;
        found = true;
    } else if (choice == LAUNCH_LAUNCHER) {
        // Nothing is written before the launcher hands a choice back: a closed launcher ends
        // the program there and then.
        launcher_closed_ends_program = end_program_at_launcher_close;
        LauncherOutcome outcome = launcher_step(run_launcher, expected);
        if (outcome == LAUNCHER_EXIT) return 0;
        found = outcome == LAUNCHER_PLAY;
    }
    if (!found && !rom_search(expected)) return 1;

    char* runner_argv[RUNNER_ARGS_MAX + 1];
    int runner_argc = build_runner_args(argc, argv, choice == LAUNCH_DIRECT, runner_argv);
    if (runner_argc == 0) return 1;
    runner_main(runner_argc, runner_argv);
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A write past the file size limit (ulimit -f) fails with EFBIG and is reported like a full
    // disk, keeping the previous file; by default the system would end the whole program there,
    // and with it the battery save of the session.
    std::signal(SIGXFSZ, SIG_IGN);
    // Under a very small stack limit the whole program, window work included, runs on a thread
    // with a stack of its own.
    ProgramArgs arguments{argc, argv};
    return run_on_adequate_stack(program, &arguments);
}
