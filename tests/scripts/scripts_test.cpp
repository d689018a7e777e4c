// The scripts a developer starts, each on a copy of the scripts in a directory of its own, with
// stand-ins for cmake, ctest, the translator, the programs and the fuzz targets on the PATH (a
// log of what cmake was asked to do shows what each run configured and built):
// - run.sh checks a ROM before it configures the build for it, so that a refused ROM leaves
//   the build as it was, and says what a path that is no ROM file is;
// - fuzz.sh runs each target in a scratch directory, whatever the directory it was started in
//   holds, and keeps the build's output in its log;
// - test.sh ends with one summary: each skipped test's reason, the failed tests, the fuzzing,
//   and a closing line "N passed, N failed, N skipped" that is true of the run;
// - each script installs the packages it needs and only those (run.sh none of the tests' tools),
//   and runs as many jobs at once as CORVATINE_JOBS says.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// cmake: "configure <build directory's name> <arguments>" or "build <name> <target>" in the
// log for each call, and the jobs of each build in jobs.log; a build makes the stand-in of each
// target asked for (all of them for a build without a target) and prints a line of a build's
// output. FAKE_FAIL_BUILD names a target whose build fails.
const char* const fake_cmake = R"SH(#!/bin/sh
if [ "$1" = "--build" ]; then
  build="$2"; target=all; jobs=""
  while [ $# -gt 0 ]; do [ "$1" = "--target" ] && target="$2"; [ "$1" = "-j" ] && jobs="$2"; shift; done
  echo "build $(basename "$build") $target" >> "$FAKE_ROOT/cmake.log"
  echo "cmake --build -j $jobs" >> "$FAKE_ROOT/jobs.log"
  echo "[1/1] Building CXX object noise_of_the_build.o"
  if [ "$target" = "${FAKE_FAIL_BUILD:-}" ]; then echo "error: the build of $target broke"; exit 3; fi
  case "$target" in
    corvatine_translator) mkdir -p "$build/tools/translator" && cp "$FAKE_ROOT/stand-ins/translator" "$build/tools/translator/corvatine_translator" ;;
    corvatine_testcart) cp "$FAKE_ROOT/stand-ins/program" "$build/corvatine_testcart" ;;
    corvatine) cp "$FAKE_ROOT/stand-ins/program" "$build/corvatine" ;;
    corvatine_fuzzers) mkdir -p "$build/fuzz" && for t in alpha beta; do cp "$FAKE_ROOT/stand-ins/fuzz_target" "$build/fuzz/fuzz_$t"; done ;;
  esac
  exit 0
fi
build=""; previous=""; arguments=""
for a in "$@"; do
  [ "$previous" = "-B" ] && build="$a"
  case "$a" in -D*) arguments="$arguments $a" ;; esac
  previous="$a"
done
echo "configure $(basename "$build")$arguments" >> "$FAKE_ROOT/cmake.log"
mkdir -p "$build" && touch "$build/build.ninja"
)SH";

// The translator refuses a ROM whose name holds "wrong", as it refuses another cartridge.
const char* const fake_translator = R"SH(#!/bin/sh
case "$2" in *wrong*) echo "corvatine_translator: $2 is not the game's ROM" >&2; exit 1 ;; esac
exit 0
)SH";

const char* const fake_program = R"SH(#!/bin/sh
echo "started $(basename "$0") $*"
)SH";

// A fuzz target as libFuzzer reports, which writes what the program writes beside itself where
// there is a directory C:/temp (the developer traces), notes the directory it ran in, and finds a
// crash when it is the one FAKE_CRASH names.
const char* const fake_fuzz_target = R"SH(#!/bin/sh
pwd >> "$FAKE_ROOT/fuzz-directories"
if [ -d C:/temp ]; then echo "DIR,ADDR,VALUE,PC,FRAME" > C:/temp/ppu_trace.csv; echo "trace" > C:/temp/mapper_trace.csv; fi
echo "#2	INITED cov: 10 ft: 12 corp: 1/4b exec/s: 0 rss: 30Mb"
echo "stat::number_of_executed_units: 100"
if [ "$(basename "$0")" = "fuzz_${FAKE_CRASH:-}" ]; then
  for a in "$@"; do case "$a" in -artifact_prefix=*) echo boom > "${a#-artifact_prefix=}crash-1" ;; esac; done
  echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"
  exit 1
fi
exit 0
)SH";

// ctest: writes the report given to --output-junit from FAKE_JUNIT, its jobs in jobs.log, and
// ends with FAKE_CTEST_STATUS.
const char* const fake_ctest = R"SH(#!/bin/sh
report=""; previous=""
for a in "$@"; do [ "$previous" = "--output-junit" ] && report="$a"; [ "$previous" = "-j" ] && echo "ctest -j $a" >> "$FAKE_ROOT/jobs.log"; previous="$a"; done
echo "100% tests passed (as ctest says it)"
if [ -n "$report" ] && [ -n "${FAKE_JUNIT:-}" ]; then mkdir -p "$(dirname "$report")" && cp "$FAKE_JUNIT" "$report"; fi
exit ${FAKE_CTEST_STATUS:-0}
)SH";

// The machine's packages: dpkg-query knows every package as installed but those FAKE_MISSING
// names ("all": none is installed). apt-get notes each call in apt.log, with "sudo" before it
// when sudo started it; id -u says FAKE_UID (0 unless set).
const char* const fake_dpkg_query = R"SH(#!/bin/sh
shift 2  # -W -f=...
for package in "$@"; do
  case " ${FAKE_MISSING:-} " in *" $package "*|" all ") ;; *) echo "ii  $package" ;; esac
done
)SH";
const char* const fake_apt_get = R"SH(#!/bin/sh
echo "${FAKE_SUDO:+sudo }apt-get $*" >> "$FAKE_ROOT/apt.log"
)SH";
const char* const fake_sudo = R"SH(#!/bin/sh
FAKE_SUDO=1 exec "$@"
)SH";
const char* const fake_id = R"SH(#!/bin/sh
if [ "$1" = "-u" ]; then echo "${FAKE_UID:-0}"; else exec /usr/bin/id "$@"; fi
)SH";

void write_program(const std::string& path, const char* text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// Every path under a directory, relative to it, with each file's content.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string line = fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file()) line += " = " + read_text(entry.path().string());
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string last_line(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "(nothing)" : lines.back();
}

class Scripts : public ::testing::Test {
protected:
    TempDir dir;
    std::string root = dir.path("project root");  // a space in the path, as users have
    Env env;

    void SetUp() override {
        fs::create_directories(root + "/scripts");
        for (const char* script : {"setup.sh", "run.sh", "fuzz.sh", "test.sh", "test_summary.py"})
            fs::copy_file(std::string(SCRIPTS_DIR) + "/" + script, root + "/scripts/" + script);
        for (const char* target : {"alpha", "beta"}) {
            fs::create_directories(root + "/fuzz/corpus/" + target);
            write_text(root + "/fuzz/corpus/" + target + "/seed", "seed");
        }
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/stand-ins");
        write_program(root + "/bin/cmake", fake_cmake);
        write_program(root + "/bin/ctest", fake_ctest);
        write_program(root + "/bin/dpkg-query", fake_dpkg_query);
        write_program(root + "/bin/apt-get", fake_apt_get);
        write_program(root + "/bin/sudo", fake_sudo);
        write_program(root + "/bin/id", fake_id);
        write_program(root + "/stand-ins/translator", fake_translator);
        write_program(root + "/stand-ins/program", fake_program);
        write_program(root + "/stand-ins/fuzz_target", fake_fuzz_target);
        const char* path = std::getenv("PATH");
        env = {{"PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")}, {"FAKE_ROOT", root}};
    }

    // Runs a script of the copy in a directory (the root when none is given); out and err are
    // what it printed.
    ProgramRun Run(const std::string& script, const std::vector<std::string>& arguments, std::string where = "",
                   const Env& more = {}) {
        if (where.empty()) where = root;
        std::vector<std::string> argv = {root + "/scripts/" + script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Env all = env;
        all.insert(all.end(), more.begin(), more.end());
        return run_program(where, argv, dir.path("out.txt"), dir.path("err.txt"), 300, [&all] {
            for (const auto& [name, value] : all) setenv(name.c_str(), value.c_str(), 1);
        });
    }
    // The lines cmake's log gained since the last call.
    std::vector<std::string> NewCmakeCalls() {
        std::vector<std::string> all = lines_of(read_text(root + "/cmake.log"));
        std::vector<std::string> added(all.begin() + std::ptrdiff_t(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return added;
    }
    size_t seen_ = 0;
};

// ---- run.sh -------------------------------------------------------------------------------------

TEST_F(Scripts, ARefusedRomLeavesTheBuildAsItWasForThePlainRunAfterIt) {
    write_text(dir.path("wrong.nes"), "another cartridge");
    write_text(dir.path("game.nes"), "the game");
    const std::string game = fs::canonical(dir.path("game.nes")).string();

    // A new build: configured as a plain run configures it, to build the translator; refused,
    // the ROM is not configured in.
    ProgramRun refused = Run("run.sh", {dir.path("wrong.nes")});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("is not the game's ROM"), std::string::npos) << refused.err;
    EXPECT_EQ(NewCmakeCalls(), (std::vector<std::string>{"configure build -DCMAKE_BUILD_TYPE=Release -DCORVATINE_TESTS=OFF -DCORVATINE_ROM=",
                                                         "build build corvatine_translator"}));
    ProgramRun plain = Run("run.sh", {"--scale", "2"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(last_line(plain.out), "started corvatine_testcart " + root + "/build/tests/cartridge/cart.nes --scale 2");
    EXPECT_EQ(NewCmakeCalls(), (std::vector<std::string>{"build build corvatine_testcart"}));  // not configured again

    // The game's ROM is configured in once it passed the check, and then stays.
    ProgramRun played = Run("run.sh", {dir.path("game.nes")});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(last_line(played.out), "started corvatine " + game);
    EXPECT_EQ(NewCmakeCalls(), (std::vector<std::string>{"build build corvatine_translator",
                                                         "configure build -DCMAKE_BUILD_TYPE=Release -DCORVATINE_TESTS=OFF -DCORVATINE_ROM=" + game,
                                                         "build build corvatine"}));
    EXPECT_EQ(Run("run.sh", {dir.path("wrong.nes")}).status, 1);
    EXPECT_EQ(Run("run.sh", {dir.path("game.nes")}).status, 0);
    EXPECT_EQ(NewCmakeCalls(), (std::vector<std::string>{"build build corvatine_translator", "build build corvatine_translator",
                                                         "build build corvatine"}));
}

TEST_F(Scripts, APathThatIsNoRomFileIsNamedForWhatItIs) {
    fs::create_directories(dir.path("a folder"));
    fs::create_symlink(dir.path("gone.nes"), dir.path("link.nes"));
    ASSERT_EQ(mkfifo(dir.path("pipe.nes").c_str(), 0600), 0);
    write_text(dir.path("locked.nes"), "the game");
    fs::permissions(dir.path("locked.nes"), fs::perms::none);
    struct Case {
        std::string path, said;
    } cases[] = {
        {dir.path("missing.nes"), "run.sh: no such ROM file: " + dir.path("missing.nes")},
        {dir.path("a folder"), "run.sh: " + dir.path("a folder") + " is a directory, not a ROM file"},
        {dir.path("link.nes"), "run.sh: " + dir.path("link.nes") + " is a link to a missing file (" + dir.path("gone.nes") + ")"},
        {dir.path("pipe.nes"), "run.sh: " + dir.path("pipe.nes") + " is not a regular file (a device, a pipe or a socket), not a ROM file"},
        {dir.path("locked.nes"), "run.sh: " + dir.path("locked.nes") + " cannot be read (no permission)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path == dir.path("locked.nes") && geteuid() == 0) continue;  // root reads it all the same
        ProgramRun r = Run("run.sh", {c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.said + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(NewCmakeCalls(), std::vector<std::string>{});  // nothing configured or built
}

// ---- fuzz.sh ------------------------------------------------------------------------------------

TEST_F(Scripts, FuzzTargetsRunInScratchDirectoriesAndLeaveTheCallersAsItWas) {
    // A developer's directory in which an F6 made C:/temp, with a quick save in it.
    const std::string caller = dir.path("my game dir");
    fs::create_directories(caller + "/C:/temp");
    write_text(caller + "/C:/temp/quicksave.sav", "state");
    const std::vector<std::string> before = listing(caller);

    ProgramRun r = Run("fuzz.sh", {"1"}, caller);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(listing(caller), before);
    std::vector<std::string> ran_in = lines_of(read_text(root + "/fuzz-directories"));
    EXPECT_EQ(ran_in.size(), 2u);
    for (const std::string& where : ran_in) {
        EXPECT_NE(where, caller);
        EXPECT_FALSE(fs::exists(where)) << where << " is left behind";
    }
    // The build's own output is in its log, not in what fuzz.sh printed.
    EXPECT_EQ((r.out + r.err).find("noise_of_the_build"), std::string::npos) << r.out;
    EXPECT_NE(read_text(root + "/build-fuzz/build.log").find("noise_of_the_build"), std::string::npos);
    EXPECT_NE(r.out.find("No crash, leak or sanitizer report."), std::string::npos) << r.out;
    EXPECT_EQ(read_text(root + "/build-fuzz/runs/results"), "alpha clean\nbeta clean\n");
}

TEST_F(Scripts, AFuzzBuildThatFailsShowsTheEndOfItsLog) {
    ProgramRun r = Run("fuzz.sh", {"1"}, "", {{"FAKE_FAIL_BUILD", "corvatine_fuzzers"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("error: the build of corvatine_fuzzers broke"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fuzz.sh: the fuzz targets did not build (status 3)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root + "/build-fuzz/runs/results"));
}

// ---- test.sh ------------------------------------------------------------------------------------

// A report as ctest writes it: a test that passed, two skipped by googletest with their reason
// (one a parameterised test whose name holds spaces), one skipped without a reason, one that
// skipped itself by its exit status after printing why, and, when asked, one that failed.
std::string junit_report(bool with_a_failure) {
    auto gtest_skip = [](const std::string& name, const std::string& reason) {
        return "<testcase name=\"" + name + "\" classname=\"x\" time=\"0.1\" status=\"notrun\">\n"
               "<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n<system-out>Running main()\n[ RUN      ] " + name +
               "\n/src/rom_facts_test.cpp:19: Skipped\n" + reason + "\n[  SKIPPED ] " + name +
               " (0 ms)\n[  PASSED  ] 0 tests.\n</system-out>\n</testcase>\n";
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"(empty)\" tests=\"6\">\n";
    xml += "<testcase name=\"Runtime.Works\" classname=\"x\" time=\"0.1\" status=\"run\"><system-out>[       OK ]</system-out></testcase>\n";
    xml += gtest_skip("RomFacts.Header", "CORVATINE_ROM is not set: no game ROM to check");
    xml += gtest_skip("Game/Rows.Hold/boot  # GetParam() = &quot;boot.txt&quot;", "CORVATINE_ROM is not set: no game ROM to check");
    xml += gtest_skip("Session.Bare", "");
    xml += "<testcase name=\"tool_check\" classname=\"x\" time=\"0.1\" status=\"notrun\"><skipped message=\"SKIP_RETURN_CODE=77\"/>"
           "<system-out>checking\nno xdotool here: nothing to drive the window with\n</system-out></testcase>\n";
    if (with_a_failure)
        xml += "<testcase name=\"Runtime.Breaks\" classname=\"x\" time=\"0.1\" status=\"fail\"><failure message=\"\"/>"
               "<system-out>[  FAILED  ]</system-out></testcase>\n";
    return xml + "</testsuite>\n";
}

TEST_F(Scripts, TheTestRunEndsWithOneSummaryThatIsTrueOfIt) {
    write_text(dir.path("passing.xml"), junit_report(false));
    write_text(dir.path("failing.xml"), junit_report(true));
    const std::vector<std::string> skipped = {
        "Skipped tests (4), by the reason each gave:",
        "  CORVATINE_ROM is not set: no game ROM to check (2):",
        "    RomFacts.Header, Game/Rows.Hold/boot  # GetParam() = \"boot.txt\"",
        "  no reason given (a skip without a message) (1):",
        "    Session.Bare",
        "  no xdotool here: nothing to drive the window with (1):",
        "    tool_check",
    };
    struct Case {
        const char* what;
        Env env;
        int status;
        std::vector<std::string> ending;  // the summary's lines after the skipped tests
    } cases[] = {
        {"all well", {{"FAKE_JUNIT", dir.path("passing.xml")}}, 0,
         {"Tests: 1 passed, 0 failed, 4 skipped (every test's output: " + root + "/build-test/Testing/Temporary/LastTest.log)",
          "Fuzzing: clean: 2 targets ran 20 s each with no crash, leak or sanitizer report",
          "Total, the tests and the fuzz targets together:", "3 passed, 0 failed, 4 skipped"}},
        {"a test failed", {{"FAKE_JUNIT", dir.path("failing.xml")}, {"FAKE_CTEST_STATUS", "8"}}, 8,
         {"Failed tests (1), their output is above:", "  Runtime.Breaks (failed)",
          "Tests: 1 passed, 1 failed, 4 skipped (every test's output: " + root + "/build-test/Testing/Temporary/LastTest.log)",
          "Fuzzing: clean: 2 targets ran 20 s each with no crash, leak or sanitizer report",
          "Total, the tests and the fuzz targets together:", "3 passed, 1 failed, 4 skipped"}},
        {"a fuzz target crashed", {{"FAKE_JUNIT", dir.path("passing.xml")}, {"FAKE_CRASH", "beta"}}, 1,
         {"Tests: 1 passed, 0 failed, 4 skipped (every test's output: " + root + "/build-test/Testing/Temporary/LastTest.log)",
          "Fuzzing: problems in 1 of 2 targets (beta; details above)", "Total, the tests and the fuzz targets together:",
          "2 passed, 1 failed, 4 skipped"}},
        {"the fuzz build failed", {{"FAKE_JUNIT", dir.path("passing.xml")}, {"FAKE_FAIL_BUILD", "corvatine_fuzzers"}}, 3,
         {"Tests: 1 passed, 0 failed, 4 skipped (every test's output: " + root + "/build-test/Testing/Temporary/LastTest.log)",
          "Fuzzing: did not run its targets (fuzz.sh ended with status 3; see above)",
          "Total, the tests and the fuzz targets together, with 1 more failure for what did not run or report:",
          "1 passed, 1 failed, 4 skipped"}},
        {"ctest left no report", {{"FAKE_CTEST_STATUS", "8"}}, 8,
         {"Tests: no report from ctest (" + root + "/build-test/Testing/test-report.xml is missing or unreadable; ctest's status was 8)",
          "Fuzzing: clean: 2 targets ran 20 s each with no crash, leak or sanitizer report",
          "Total, the tests and the fuzz targets together, with 1 more failure for what did not run or report:",
          "2 passed, 1 failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun r = Run("test.sh", {}, "", c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::vector<std::string> out = lines_of(r.out);
        auto start = std::find(out.begin(), out.end(), "==== Summary of scripts/test.sh");
        ASSERT_NE(start, out.end()) << r.out;
        std::vector<std::string> summary(start + 1, out.end());
        std::vector<std::string> expected = std::string(c.what) == "ctest left no report" ? std::vector<std::string>{} : skipped;
        expected.insert(expected.end(), c.ending.begin(), c.ending.end());
        EXPECT_EQ(summary, expected) << r.out;
    }
}

// ---- The packages each script installs, and the jobs it runs at once ----------------------------

// The packages apt-get was asked to install since the last call, each with "sudo " before it when
// sudo started apt-get; apt-get's other calls (update) are left out.
std::set<std::string> installed_packages(const std::string& root) {
    std::set<std::string> packages;
    for (const std::string& line : lines_of(read_text(root + "/apt.log"))) {
        std::istringstream words(line);
        std::string word, via;
        bool install = false;
        while (words >> word) {
            if (word == "sudo") via = "sudo ";
            else if (word == "install") install = true;
            else if (install && word[0] != '-') packages.insert(via + word);
        }
    }
    fs::remove(root + "/apt.log");
    return packages;
}

// What the tests and the fuzz targets need, and the program does not.
const std::set<std::string> test_tools = {"libgtest-dev", "libgmock-dev", "python3", "xvfb", "xauth", "xdotool",
                                          "x11-apps", "openbox", "clang", "libclang-rt-14-dev", "llvm-14"};
const std::set<std::string> fuzz_tools = {"clang", "libclang-rt-14-dev", "llvm-14"};

TEST_F(Scripts, RunShInstallsWhatTheProgramNeedsAndTheTestsAddTheirTools) {
    std::string missing;
    for (const std::string& tool : test_tools) missing += tool + " ";
    // A machine with what building and running the program needs: run.sh installs nothing and
    // runs the program; the test and fuzz scripts install their own tools.
    struct Case {
        const char* script;
        std::vector<std::string> arguments;
        std::set<std::string> installs;
    } cases[] = {
        {"run.sh", {}, {}},
        {"fuzz.sh", {"1"}, fuzz_tools},
        {"test.sh", {}, test_tools},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProgramRun r = Run(c.script, c.arguments, "", {{"FAKE_MISSING", missing}});
        EXPECT_EQ(installed_packages(root), c.installs) << r.out << r.err;
        if (std::string(c.script) == "run.sh") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(last_line(r.out), "started corvatine_testcart " + root + "/build/tests/cartridge/cart.nes");
        }
    }

    // A machine with nothing: run.sh installs the program's packages, none of the tests' tools,
    // through sudo when it is not run as root; test.sh installs those and its tools.
    ProgramRun bare = Run("run.sh", {}, "", {{"FAKE_MISSING", "all"}, {"FAKE_UID", "1000"}});
    EXPECT_EQ(bare.status, 0) << bare.err;
    std::set<std::string> program = installed_packages(root);
    for (const char* needed : {"cmake", "ninja-build", "libsdl2-dev", "liblitehtml-dev", "cc65"})
        EXPECT_EQ(program.count(std::string("sudo ") + needed), 1u) << needed;
    for (const std::string& tool : test_tools) EXPECT_EQ(program.count("sudo " + tool), 0u) << tool;
    for (const std::string& package : program) EXPECT_EQ(package.rfind("sudo ", 0), 0u) << package;
    ProgramRun everything = Run("test.sh", {}, "", {{"FAKE_MISSING", "all"}});
    std::set<std::string> tests = installed_packages(root);
    std::set<std::string> expected;
    for (const std::string& p : program) expected.insert(p.substr(5));
    expected.insert(test_tools.begin(), test_tools.end());
    EXPECT_EQ(tests, expected) << everything.out << everything.err;
}

// cmake stand-in whose configure is the real one, on the project's sources, with GoogleTest and
// Python hidden from it; its builds are the stand-in's.
const char* const configuring_cmake = R"SH(#!/bin/bash
if [ "$1" = "--build" ]; then exec "$FAKE_ROOT/bin/cmake-stand-in" "$@"; fi
arguments=(); previous=""
for a in "$@"; do [ "$previous" = "-S" ] && a="$PROJECT_SOURCES"; arguments+=("$a"); previous="$a"; done
"$REAL_CMAKE" "${arguments[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  > "$FAKE_ROOT/configure.log" 2>&1 || { cat "$FAKE_ROOT/configure.log" >&2; exit 1; }
exec "$FAKE_ROOT/bin/cmake-stand-in" "$@"
)SH";

TEST_F(Scripts, RunShConfiguresTheProgramWithoutGoogleTestOrPython) {
    fs::rename(root + "/bin/cmake", root + "/bin/cmake-stand-in");
    write_program(root + "/bin/cmake", configuring_cmake);
    ProgramRun r = Run("run.sh", {}, "", {{"PROJECT_SOURCES", PROJECT_DIR}, {"REAL_CMAKE", CMAKE_PROGRAM}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The build has the program on the test cartridge, and none of the tests.
    const std::string rules = read_text(root + "/build/build.ninja");
    EXPECT_NE(rules.find("build corvatine_testcart:"), std::string::npos);
    for (const char* test : {"runtime_tests", "script_tests", "program_tests", "cartridge_tests"})
        EXPECT_EQ(rules.find(std::string("build ") + test + ":"), std::string::npos) << test;
}

// The number of processors this process may run on, as nproc counts them.
std::string processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    return std::to_string(CPU_COUNT(&set));
}

TEST_F(Scripts, CorvatineJobsSetsTheJobsOfBuildsTestsAndFuzzTargets) {
    struct Case {
        const char* script;
        std::vector<std::string> arguments;
        std::vector<std::string> jobs;  // as the stand-ins noted them
    } cases[] = {
        {"run.sh", {}, {"cmake --build -j 3"}},
        {"fuzz.sh", {"1"}, {"cmake --build -j 3"}},
        {"test.sh", {}, {"cmake --build -j 3", "ctest -j 3", "cmake --build -j 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(root + "/jobs.log");
        ProgramRun r = Run(c.script, c.arguments, "", {{"CORVATINE_JOBS", "3"}});
        EXPECT_EQ(lines_of(read_text(root + "/jobs.log")), c.jobs) << r.out << r.err;
        if (std::string(c.script) != "run.sh") {  // the fuzz targets too
            EXPECT_NE(r.out.find(" s each, 3 at once"), std::string::npos) << r.out;
        }
    }
    // Unset or empty: every processor.
    for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
        fs::remove(root + "/jobs.log");
        Env more;
        if (unset) more.push_back({"CORVATINE_JOBS", unset});
        ProgramRun r = Run("run.sh", {}, "", more);
        EXPECT_EQ(read_text(root + "/jobs.log"), "cmake --build -j " + processors() + "\n") << r.err;
    }
}

TEST_F(Scripts, ACorvatineJobsThatIsNoNumberIsRefusedBeforeAnythingIsDone) {
    for (const char* script : {"run.sh", "test.sh", "fuzz.sh"}) {
        for (const char* jobs : {"0", "many", "-2", "4x", "2 3", "12345"}) {
            SCOPED_TRACE(std::string(script) + " with CORVATINE_JOBS=" + jobs);
            ProgramRun r = Run(script, {}, "", {{"CORVATINE_JOBS", jobs}, {"FAKE_MISSING", "all"}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, std::string(script) +
                                 ": CORVATINE_JOBS must be the number of jobs to run at once, from 1 to 9999, not '" + jobs +
                                 "'\n");
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(NewCmakeCalls(), std::vector<std::string>{});
    EXPECT_EQ(installed_packages(root), std::set<std::string>{});
}

}  // namespace
