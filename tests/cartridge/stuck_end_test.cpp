// The program's windows go when it ends through them (Close or Escape) even while a thread of it
// is held in a read that does not answer. On a FUSE or network mount whose server stopped
// answering, the kernel holds such a thread in a wait that no signal breaks, and the ended
// process keeps every file it has open, its connection to the display among them, until the
// read returns: the window would stay on the screen. The tests cannot make such a wait; they
// hold a read that never answers (file_system_shim.h) and the program's last step
// (held_end.cpp), and check that by then the window is gone and the program holds no
// connection to the X server. Runs in an X server of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "x11_window.h"

namespace {

using Clock = std::chrono::steady_clock;

// The inodes of the client ends of the X server's connections, from `ss -xn`: each connection's
// server end has the server's socket as its address and its client's end as its peer.
std::set<std::string> x_client_sockets() {
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    display = display.substr(display.find(':') + 1);
    display = display.substr(0, display.find('.'));
    const std::string server_socket = "/tmp/.X11-unix/X" + display;
    std::set<std::string> clients;
    FILE* ss = popen("ss -xn 2>/dev/null", "r");
    if (!ss) return clients;
    char line[1024];
    while (std::fgets(line, sizeof line, ss)) {
        // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() >= 8 && w[4].size() >= server_socket.size() &&
            w[4].compare(w[4].size() - server_socket.size(), std::string::npos, server_socket) == 0)
            clients.insert(w[7]);
    }
    pclose(ss);
    return clients;
}

// How many connections to the X server the process holds.
int x_connections(pid_t pid) {
    const std::set<std::string> clients = x_client_sockets();
    int count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
        if (target.rfind("socket:[", 0) == 0 && clients.count(target.substr(8, target.size() - 9))) ++count;
    }
    return count;
}

class StuckEnd : public ::testing::Test {
protected:
    TempDir dir;
    pid_t pid = -1;
    std::string program = dir.path("corvatine_testcart");

    void SetUp() override {
        // The program through a link in the test's directory (its settings beside it), with the
        // launcher's files.
        std::filesystem::create_symlink(FRAMES_PROGRAM, program);
        std::filesystem::create_directory_symlink(LAUNCHER_ASSETS, dir.path("launcher"));
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program with its arguments, reads of the file hanging never answering (given
    // up after give_up_ms) and its end held until the test releases it.
    void Start(const std::vector<std::string>& arguments, const std::string& hanging, int give_up_ms) {
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(126);
            setenv("APPIMAGE", program.c_str(), 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
            unsetenv("CORVATINE_NO_LAUNCHER");
            setenv("CORVATINE_TEST_READ_HANGS", hanging.c_str(), 1);
            setenv("CORVATINE_TEST_READ_GIVE_UP_MS", std::to_string(give_up_ms).c_str(), 1);
            setenv("CORVATINE_TEST_HOLD_END", dir.path("end-released").c_str(), 1);
            if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(126);
            alarm(300);  // a run that hangs fails instead of holding up the tests
            std::vector<char*> argv{program.data()};
            std::vector<std::string> words = arguments;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }

    std::string Errors() const { return read_text(dir.path("err.txt")); }
    bool Said(const std::string& text) const { return Errors().find(text) != std::string::npos; }

    unsigned long WindowTitled(const std::string& title) {
        unsigned long window = 0;
        eventually([&] { return (window = x11_find_window(title)) != 0; });
        return window;
    }

    // Ends the program through its window, with Escape or the window's Close, and checks that
    // when it comes to its last step, held as a stuck read would hold it, its window is gone and
    // it holds no connection to the X server; then lets it end, with status 0.
    void EndThroughTheWindow(unsigned long window, bool escape) {
        ASSERT_GE(x_connections(pid), 1) << "the check would find nothing to see";
        const Clock::time_point asked = Clock::now();
        if (escape) {
            const std::string keys = std::string(XDOTOOL) + " windowfocus --sync " + std::to_string(window) + " key Escape";
            EXPECT_EQ(std::system(keys.c_str()), 0);
        } else {
            ASSERT_TRUE(x11_close_window(window));
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path("end-held")); })) << Errors();
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        X11Placement placement;
        EXPECT_FALSE(x11_window_placement(window, placement)) << "the window is still there";
        EXPECT_EQ(x_connections(pid), 0);
        std::printf("at its last step %.2f s after %s\n", seconds, escape ? "Escape" : "Close");
        // Where nothing holds the end, on any machine: a window that stays is seen as long as the
        // end is held, however long that takes.
        EXPECT_LT(seconds, 30.0);

        write_text(dir.path("end-released"), "");
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Errors();
    }
};

// The launcher's window, with a ROM in rom.cfg whose reads never answer: closed while the read
// is waited for, and after it was given up (its reader thread left to it).
TEST_F(StuckEnd, TheLaunchersWindowGoesWhileAReadIsStuck) {
    std::filesystem::copy_file(CART_IMAGE, dir.path("hanging.nes"));
    const std::string hanging = std::filesystem::canonical(dir.path("hanging.nes")).string();
    write_text(dir.path("rom.cfg"), hanging + "\n");
    const std::string waiting_title = "Waiting for " + hanging + ", which does not answer";
    struct Case {
        const char* name;
        bool given_up;
        bool escape;
    } cases[] = {
        {"Escape while the read is waited for", false, true},
        {"Close while the read is waited for", false, false},
        {"Escape after the read was given up", true, true},
        {"Close after the read was given up", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path("end-held"));
        std::filesystem::remove(dir.path("end-released"));
        std::filesystem::remove(dir.path("err.txt"));
        // Told after 3 s; given up a second later, or long after the test.
        Start({}, hanging, c.given_up ? 4000 : 120000);
        unsigned long window = WindowTitled(waiting_title);
        ASSERT_NE(window, 0u) << Errors();
        if (c.given_up) {
            ASSERT_TRUE(eventually([&] { return Said("[Files] Gave up reading " + hanging); })) << Errors();
            ASSERT_NE(WindowTitled("Corvatine Test Cartridge - NES Launcher"), 0u) << Errors();
        }
        EndThroughTheWindow(window, c.escape);
        if (HasFatalFailure()) return;
    }
}

// The game's window, after F7 loaded the quick-save file from a file whose reads never answer,
// given up and its reader thread left to it.
TEST_F(StuckEnd, TheGamesWindowGoesWhileAReadIsStuck) {
    std::filesystem::create_directories(dir.path("C:/temp"));
    write_text(dir.path("C:/temp/quicksave.sav"), "a state");
    const std::string hanging = std::filesystem::canonical(dir.path("C:/temp/quicksave.sav")).string();
    const std::string given_up = "[Files] Gave up reading C:/temp/quicksave.sav";
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "Close");
        std::filesystem::remove(dir.path("end-held"));
        std::filesystem::remove(dir.path("end-released"));
        std::filesystem::remove(dir.path("err.txt"));
        std::filesystem::remove(dir.path("out.txt"));
        Start({CART_IMAGE}, hanging, 4000);
        // The window is made again for its renderer: the one to send keys to is there once the
        // game runs.
        ASSERT_TRUE(eventually([&] {
            return read_text(dir.path("out.txt")).find("[Runner] Starting main game loop") != std::string::npos;
        })) << Errors();
        unsigned long window = WindowTitled("Corvatine - Corvatine Test Cartridge");
        ASSERT_NE(window, 0u) << Errors();
        const std::string keys = std::string(XDOTOOL) + " windowfocus --sync " + std::to_string(window) + " key F7";
        ASSERT_EQ(std::system(keys.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return Said(given_up); })) << Errors();
        EndThroughTheWindow(window, escape);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
