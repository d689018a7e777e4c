// The files written line by line while the game runs (the PPU and mapper traces, the
// dispatch-miss log): only a regular file is written, and nothing else at their names makes
// the program wait or write into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dispatch.h"
#include "hostile_files.h"
#include "machine.h"
#include "mapper.h"
#include "stand_ins.h"
#include "startup.h"
#include "temp_dir.h"

namespace {

class DeveloperOutputs : public ::testing::Test {
protected:
    TempDir dir{true};  // "C:/temp/..." is relative to the working directory
    std::vector<uint8_t> prg = std::vector<uint8_t>(8 * 0x4000);

    void SetUp() override {
        reset_runtime_for_test();
        std::filesystem::create_directories("C:/temp");
        std::snprintf(exe_dir_path, sizeof exe_dir_path, "%s/", dir.root().c_str());
    }
    void TearDown() override {
        // The next reset must not find this test's files open.
        if (ppu_trace_file) std::fclose(ppu_trace_file);
        ppu_trace_file = nullptr;
        reset_runtime_for_test();
    }
};

// Each output in turn finds a FIFO at its name. A reader holds the FIFO open, so that a writer
// that opened it would not wait but write into it, which the reader then sees.
TEST_F(DeveloperOutputs, AFifoAtAnOutputsNameIsRefusedAndNeverWrittenTo) {
    struct Case {
        const char* path;
        std::function<void()> open_output;
        const char* message;
    } cases[] = {
        {"C:/temp/ppu_trace.csv", [] { runtime_reset(); },
         "[PPU] C:/temp/ppu_trace.csv is not a regular file; no trace is written\n"},
        {"C:/temp/mapper_trace.csv", [this] { ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0)); },
         "[Mapper] C:/temp/mapper_trace.csv is not a regular file; no trace is written\n"},
        {"dispatch_misses.log",
         [this] {
             ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
             prg_bank = 0;
             dispatch_call(0x8001);  // no translation there: a miss, logged
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        make_fifo(c.path);
        int reader = open(c.path, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.open_output();
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "the output was written into the FIFO";
        close(reader);
        std::string message = c.message ? c.message
                                        : "[Dispatch] " + dir.path("dispatch_misses.log") +
                                              " is not a regular file; line not written\n";
        EXPECT_NE(err.find(message), std::string::npos) << err;
        std::filesystem::remove(c.path);
    }
    EXPECT_EQ(ppu_trace_file, nullptr);
}

// Regular files are written as before: the traces start empty with their header, the log is
// appended to.
TEST_F(DeveloperOutputs, RegularFilesAreWritten) {
    write_text("C:/temp/ppu_trace.csv", "an older trace, much longer than the header line\n");
    write_text("dispatch_misses.log", "extra_func 1 0x9000\n");
    testing::internal::CaptureStdout();
    runtime_reset();
    ASSERT_TRUE(mapper_init(prg.data(), 8, 1, 0));
    prg_bank = 0;
    dispatch_call(0x8001);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ppu_trace_file, nullptr);
    std::fflush(ppu_trace_file);
    EXPECT_EQ(read_text("C:/temp/ppu_trace.csv"), "DIR,ADDR,VALUE,PC,FRAME\n");
    EXPECT_EQ(read_text("C:/temp/mapper_trace.csv"), "EVENT,bank,PC,FRAME\n");
    std::string log = read_text("dispatch_misses.log");
    EXPECT_EQ(log.rfind("extra_func 1 0x9000\nextra_func 0 0x8001  # target=", 0), 0u) << log;
}

}  // namespace
