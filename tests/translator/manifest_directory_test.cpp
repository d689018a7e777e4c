// Reading a manifest directory: every *.txt entry is a regular file that is read, or the
// manifest is refused with a message that names the entry; nothing is left out without a word,
// nothing waits, and nothing large is read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "hostile_files.h"
#include "manifest.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A complete manifest that loads on its own. Each test puts it in m/a.txt, so any refusal comes
// from what the test adds beside it. Its three lines come to 71 bytes, which the size test counts
// on.
const std::string good = "rom prg_banks=8 mapper=1\nfamily code\ntranslation func_C000 family=code\n";

// Loads the directory as one manifest and returns its error, or "" when it loads. The Manifest
// that was read is dropped.
std::string load_error(const std::string& dir) {
    Manifest m;
    std::string error;
    return load_manifest(dir, m, &error) ? "" : error;
}

// Leaves a Unix socket file at path by binding a socket to it. copy() writes no terminating zero,
// so the path must be shorter than sun_path; the zero then comes from address{} having zeroed the
// structure. A failed ASSERT here returns from this helper only, not from the test.
void make_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);  // the socket file stays
}

// Each case plants one entry in m/ beside the good a.txt. The whole load must be refused with the
// entry's full path and the reason, and it must come back promptly even where a FIFO would block a
// reader.
TEST(ManifestDirectory, RefusesEveryEntryItCannotTakeNamingIt) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::string entry;   // the name the message gives
        std::string reason;  // what it says of it
    } cases[] = {
        {"a FIFO", [](const TempDir& d) { make_fifo(d.path("m/odd.txt")); }, "m/odd.txt", "not a regular file"},
        {"a socket", [](const TempDir& d) { make_socket(d.path("m/odd.txt")); }, "m/odd.txt", "not a regular file"},
        {"a device behind a link", [](const TempDir& d) { fs::create_symlink("/dev/null", d.path("m/odd.txt")); },
         "m/odd.txt", "not a regular file"},
        {"a dangling link", [](const TempDir& d) { fs::create_symlink(d.path("gone.txt"), d.path("m/odd.txt")); },
         "m/odd.txt", "a link that leads nowhere (No such file or directory)"},
        {"a link in a loop",
         [](const TempDir& d) {
             // Two links that name each other, so resolving either one ends in ELOOP.
             fs::create_symlink(d.path("m/b/two.txt"), d.path("m/b/one.txt"));
             fs::create_symlink(d.path("m/b/one.txt"), d.path("m/b/two.txt"));
         },
         "m/b/one.txt", "a link that leads nowhere (Too many levels of symbolic links)"},
        {"a link to itself", [](const TempDir& d) { fs::create_symlink(d.path("m/odd.txt"), d.path("m/odd.txt")); },
         "m/odd.txt", "a link that leads nowhere (Too many levels of symbolic links)"},
        {"a link in a loop of another name", [](const TempDir& d) { fs::create_symlink(d.path("m/odd"), d.path("m/odd")); },
         "m/odd", "a link that leads nowhere (Too many levels of symbolic links)"},
        {"a link to a directory", [](const TempDir& d) { fs::create_symlink(d.path("elsewhere"), d.path("m/linked")); },
         "m/linked", "a link to a directory, which the manifest does not follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // m/b holds the loop's links. elsewhere/more.txt is what the directory link reaches, so
        // following that link would read a further record instead of refusing.
        fs::create_directories(dir.path("m/b"));
        fs::create_directories(dir.path("elsewhere"));
        write_text(dir.path("elsewhere/more.txt"), "translation func_C010 family=code\n");
        write_text(dir.path("m/a.txt"), good);
        c.make(dir);
        std::string error;
        EXPECT_TRUE(returns_promptly([&] { error = load_error(dir.path("m")); }, dir.path("m/odd.txt")));
        EXPECT_EQ(error, dir.path(c.entry) + ": " + c.reason);
    }
}

// A .txt file behind a link is read like a file, and its record is found in the loaded manifest. A
// FIFO, a link and a file whose names do not end in .txt are passed over: the load succeeds with
// them present.
TEST(ManifestDirectory, TakesFilesBehindLinksAndLeavesOtherEndingsAlone) {
    TempDir dir;
    fs::create_directories(dir.path("m/sub"));
    write_text(dir.path("elsewhere.txt"), "translation func_C010 family=code\n");
    write_text(dir.path("m/a.txt"), good);
    fs::create_symlink(dir.path("elsewhere.txt"), dir.path("m/sub/linked.txt"));
    make_fifo(dir.path("m/notes.fifo"));
    fs::create_symlink(dir.path("elsewhere.txt"), dir.path("m/notes"));  // not a manifest file
    write_text(dir.path("m/MANIFEST.md"), "# not read\n");
    Manifest m;
    std::string error;
    ASSERT_TRUE(load_manifest(dir.path("m"), m, &error)) << error;
    EXPECT_NE(m.find("func_C010"), nullptr);
    // The subsystem is "sub", the directory that holds the link, not the top directory where
    // elsewhere.txt lies.
    EXPECT_EQ(m.find("func_C010")->subsystem, "sub");
}

TEST(ManifestDirectory, RefusesFilesPastItsSizeAtOnce) {
    TempDir dir;
    fs::create_directories(dir.path("m"));
    write_text(dir.path("m/a.txt"), good);
    // 512 MB behind a link: refused from its size, without reading it.
    make_sparse_file(dir.path("huge"), off_t(512) << 20);
    fs::create_symlink(dir.path("huge"), dir.path("m/b.txt"));
    // The refusal must come within 5 seconds, which ties it to the file's size and not to reading
    // its 512 MB.
    auto start = std::chrono::steady_clock::now();
    std::string bound = ": the manifest's files come to more than 8388608 bytes (8 MiB), the most the translator reads";
    EXPECT_EQ(load_error(dir.path("m")), dir.path("m/b.txt") + bound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Many files that together pass the bound: the one that passes it is named.
    fs::remove(dir.path("m/b.txt"));
    // This is one 1 MiB comment line (1,048,576 bytes, the last a newline). Counted in name order,
    // a.txt's 71 bytes and b.txt to h.txt come to 7,340,103, under the 8,388,608 bound. i.txt
    // brings the total to 8,388,679, 71 bytes past it, so i.txt is the one named.
    std::string comment(1 << 20, '#');
    comment.back() = '\n';
    for (char name = 'b'; name <= 'i'; ++name) write_text(dir.path(std::string("m/") + name + ".txt"), comment);
    EXPECT_EQ(load_error(dir.path("m")), dir.path("m/i.txt") + bound);
    fs::remove(dir.path("m/i.txt"));
    // Without i.txt the total is back under the bound, and files that hold only a comment line
    // load.
    EXPECT_EQ(load_error(dir.path("m")), "");
}

}  // namespace
