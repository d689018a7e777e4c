// keybinds.ini: finding the file, the generated default text, parsing and a round trip.
#include <gtest/gtest.h>

#include <SDL.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hostile_files.h"
#include "keybinds.h"
#include "stand_ins.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class Keybinds : public ::testing::Test {
protected:
    TempDir dir{true};
    // Resetting before and after matters because keybinds_load changes global state: key_bindings,
    // pad_bindings, the zapper switches and keybinds_path.
    void SetUp() override { reset_runtime_for_test(); }
    void TearDown() override { reset_runtime_for_test(); }

    // Returns only what keybinds_load prints to stdout. The path it built is left in keybinds_path
    // for the tests to check.
    std::string load_stdout(const char* program_path) {
        testing::internal::CaptureStdout();
        keybinds_load(program_path);
        return testing::internal::GetCapturedStdout();
    }
};

// The exact text written when no file exists, compared byte for byte, so any change to the
// generated defaults must be mirrored here. Other tests rely on the defaults it lists: player 1 A
// on Z, gamepad A on a,b, dead zone 16000 and analog on.
const char* const DEFAULT_FILE =
    "# NES Controller Keybinds\n"
    "# Edit key names to customize. Use SDL key names.\n"
    "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
    "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
    "\n"
    "[player1]\n"
    "a = Z\nb = X\nselect = Tab\nstart = Return\nup = Up\ndown = Down\nleft = Left\nright = Right\n"
    "\n"
    "[player2]\n"
    "a = K\nb = L\nselect = Right Shift\nstart = \\\nup = W\ndown = S\nleft = A\nright = D\n"
    "\n"
    "[zapper]\n"
    "# Set mouse = true to use the mouse as a Zapper light gun.\n"
    "# Left click = trigger, mouse position = aim point.\n"
    "mouse = false\n"
    "# Set crosshair = true to show a crosshair at the aim point.\n"
    "crosshair = false\n"
    "\n"
    "# Gamepad bindings (SDL game-controller button names).\n"
    "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
    "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
    "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
    "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
    "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
    "\n"
    "[gamepad1]\n"
    "a = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
    "right = dpright\ndeadzone = 16000\nanalog = true\n"
    "\n"
    "[gamepad2]\n"
    "a = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
    "right = dpright\ndeadzone = 16000\nanalog = true\n"
    "\n";

TEST_F(Keybinds, MissingFileIsGeneratedWithTheDefaults) {
    // The file goes beside "./corvatine", and the printed path keeps the "./" prefix.
    EXPECT_EQ(load_stdout("./corvatine"), "[Keybinds] Generated ./keybinds.ini\n");
    EXPECT_EQ(read_text("keybinds.ini"), DEFAULT_FILE);
    // The next start reads it back to the same bindings.
    EXPECT_EQ(load_stdout("./corvatine"), "[Keybinds] Loaded ./keybinds.ini\n");
    // These are the scancode numbers of the player2 keys in DEFAULT_FILE, in that section's a, b,
    // select, start, up, down, left, right order.
    const int32_t player2_defaults[PAD_KEY_COUNT] = {14, 15, 229, 49, 26, 22, 4, 7};
    for (int k = 0; k < PAD_KEY_COUNT; ++k) EXPECT_EQ(key_bindings[1].scancode[k], player2_defaults[k]);
    // Gamepad masks hold 1u << button. "a = a,b" gives bits 0 and 1, so 1 | 2 = 3. "right =
    // dpright" gives 1 << 14 = 16384.
    EXPECT_EQ(pad_bindings[0].buttons[PAD_KEY_A], 3u);
    EXPECT_EQ(pad_bindings[1].buttons[PAD_KEY_RIGHT], 16384u);
}

TEST_F(Keybinds, PathIsBesideTheProgram) {
    fs::create_directories("bin");
    fs::create_directories("win");
    // 496 characters in three levels (a single name may not be that long); with the final
    // separator the directory part is 497 characters, the longest that still fits.
    std::string long_dir = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(94, 'f');
    ASSERT_EQ(long_dir.size(), 496u);
    fs::create_directories(long_dir);
    struct Case {
        const char* program;
        std::string path;
    } cases[] = {
        {"bin/corvatine", "bin/keybinds.ini"},
        {"win\\corvatine.exe", "win\\keybinds.ini"},
        {"corvatine", "keybinds.ini"},
        {"", "keybinds.ini"},
        {nullptr, "keybinds.ini"},
    };
    const std::string absolute = dir.path("bin") + "/corvatine";
    // A backslash counts as a separator just as a slash does, and the program's own separator is
    // kept. A program with no directory part, or one that is empty or null, gives the bare file
    // name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program ? c.program : "(null)");
        load_stdout(c.program);
        EXPECT_EQ(std::string(keybinds_path), c.path);
    }
    // An absolute program path keeps its whole directory.
    load_stdout(absolute.c_str());
    EXPECT_EQ(std::string(keybinds_path), dir.path("bin") + "/keybinds.ini");
    // A one-letter program name after the 497-character directory part still fits, and the file is
    // really generated there.
    std::string fits = long_dir + "/p";
    load_stdout(fits.c_str());
    EXPECT_EQ(std::string(keybinds_path), long_dir + "/keybinds.ini");
    EXPECT_TRUE(fs::exists(long_dir + "/keybinds.ini"));

    std::string too_long = long_dir + "g/p";  // 498 characters of directory
    EXPECT_EQ(load_stdout(too_long.c_str()), "");
    // A directory part that does not fit leaves keybinds_path empty and prints nothing, instead of
    // using a cut-off path.
    EXPECT_STREQ(keybinds_path, "");
}

// One parse case: file text to write, then a check run on the globals after loading.
struct ParseCase {
    const char* name;
    const char* file;
    std::function<void()> check;
};

TEST_F(Keybinds, ParseTable) {
    const ParseCase cases[] = {
        {"key names go through SDL, keys are lower-cased", "[player1]\nA = Space\nSTART=Escape\n",
         [] {
             EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_SPACE);
             EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_START], SDL_SCANCODE_ESCAPE);
         }},
        {"aliases", "[player2]\nstart = enter\nselect = rshift\nb = lshift\na = backslash\n",
         [] {
             EXPECT_EQ(key_bindings[1].scancode[PAD_KEY_START], SDL_SCANCODE_RETURN);
             EXPECT_EQ(key_bindings[1].scancode[PAD_KEY_SELECT], SDL_SCANCODE_RSHIFT);
             EXPECT_EQ(key_bindings[1].scancode[PAD_KEY_B], SDL_SCANCODE_LSHIFT);
             EXPECT_EQ(key_bindings[1].scancode[PAD_KEY_A], SDL_SCANCODE_BACKSLASH);
         }},
        {"unknown names and keys change nothing", "[player1]\na = NoSuchKey\njump = Q\n",
         [] { EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_Z); }},
        {"section names are case-sensitive", "[Player1]\na = Q\n[player1\nb = W\n",
         [] {
             EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_Z);
             EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_B], SDL_SCANCODE_W);  // no "]" is fine
         }},
        {"lines before any header and in unknown sections are ignored",
         "a = Q\n[other]\na = Q\n[player1]\n  # a = W\n; a = W\nno equals sign\na = E\n",
         [] { EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_E); }},
        {"gamepad lists, none and empty values unbind",
         "[gamepad1]\na = a, x\nb = Y,LeftShoulder\tback\nup = none\ndown =\nleft = bogus\n",
         [] {
             // "a, x" sets bits 0 and 2, giving 0x5. "Y,LeftShoulder\tback" shows that names
             // ignore case and that a tab separates names like a comma does, giving bits 3, 9 and
             // 4. An unknown gamepad name such as "bogus" clears the key, unlike an unknown key
             // name.
             const PadBindings& p = pad_bindings[0];
             EXPECT_EQ(p.buttons[PAD_KEY_A], 0x5u);
             EXPECT_EQ(p.buttons[PAD_KEY_B], (1u << 3) | (1u << 9) | (1u << 4));
             EXPECT_EQ(p.buttons[PAD_KEY_UP], 0u);
             EXPECT_EQ(p.buttons[PAD_KEY_DOWN], 0u);
             EXPECT_EQ(p.buttons[PAD_KEY_LEFT], 0u);
             EXPECT_EQ(pad_bindings[1].buttons[PAD_KEY_A], 3u);  // gamepad 2 untouched
         }},
        {"gamepad 2, deadzone and analog", "[gamepad2]\ndeadzone = 12345 units\nanalog = No\n",
         [] {
             // Only the leading number of "12345 units" is read. "No" turns analog off, and
             // gamepad 1 keeps its default 16000.
             EXPECT_EQ(pad_bindings[1].deadzone, 12345);
             EXPECT_EQ(pad_bindings[1].analog, 0);
             EXPECT_EQ(pad_bindings[0].deadzone, 16000);
         }},
        {"analog accepts true, 1 and yes", "[gamepad1]\nanalog = no\n[gamepad2]\nanalog = YES\n",
         [] {
             // The value is matched without regard to case, so "YES" turns analog on.
             EXPECT_EQ(pad_bindings[0].analog, 0);
             EXPECT_EQ(pad_bindings[1].analog, 1);
         }},
        {"deadzone above the stick's range is clamped", "[gamepad1]\ndeadzone = 40000\n",
         [] { EXPECT_EQ(pad_bindings[0].deadzone, 32767); }},
        {"negative deadzone is clamped", "[gamepad1]\ndeadzone = -5\n",
         [] { EXPECT_EQ(pad_bindings[0].deadzone, 0); }},
        {"huge deadzone is clamped", "[gamepad1]\ndeadzone = 99999999999999999999\n",
         [] { EXPECT_EQ(pad_bindings[0].deadzone, 32767); }},
        {"zapper switches", "[zapper]\nmouse = TRUE\ncrosshair = 1\n",
         [] {
             // Both "TRUE" and "1" turn a zapper switch on.
             EXPECT_EQ(zapper_mouse_enabled(), 1);
             EXPECT_EQ(zapper_crosshair_enabled(), 1);
         }},
        {"zapper other words are false", "[zapper]\nmouse = on\ncrosshair = yes please\n",
         [] {
             // "yes" is not accepted for the zapper switches, although analog accepts it.
             EXPECT_EQ(zapper_mouse_enabled(), 0);
             EXPECT_EQ(zapper_crosshair_enabled(), 0);
         }},
        {"no zapper section leaves the switches off", "[player1]\n",
         [] {
             EXPECT_EQ(zapper_mouse_enabled(), 0);
             EXPECT_EQ(zapper_crosshair_enabled(), 0);
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the defaults, which is what the checks compare untouched fields
        // against (Z, 16000, 3).
        reset_runtime_for_test();
        write_text("keybinds.ini", c.file);
        // Every case writes the file first, so loading always prints Loaded and never Generated.
        EXPECT_EQ(load_stdout("keybinds"), "[Keybinds] Loaded keybinds.ini\n");
        c.check();
    }
}

TEST_F(Keybinds, ALineLongerThan255CharactersIsSkippedWhole) {
    // The tail of the long comment would bind A to Space if it were read as a line.
    write_text("keybinds.ini", "[player1]\n# " + std::string(253, 'x') + "a = Space\nb = Q\n" +
                                   "start = Escape" + std::string(241, ' ') + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_stdout("keybinds"), "[Keybinds] Loaded keybinds.ini\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Keybinds] Line 2 of keybinds.ini is longer than 255 characters; skipped\n");
    EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_Z);
    EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_B], SDL_SCANCODE_Q);
    EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_START], SDL_SCANCODE_ESCAPE);  // 255 characters
}

// Only a missing file is generated; whatever else stands there is neither waited on nor
// written to, and the defaults stay.
TEST_F(Keybinds, FilesThatAreNotRegularFilesAreNeitherWaitedOnNorReplaced) {
    // Opening a FIFO with no writer would block, so the load runs under returns_promptly. The FIFO
    // is reported on stderr, stdout stays empty, the defaults remain and the FIFO is left in
    // place.
    make_fifo("keybinds.ini");
    testing::internal::CaptureStderr();
    std::string out;
    EXPECT_TRUE(returns_promptly([&] { out = load_stdout("keybinds"); }, "keybinds.ini"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Keybinds] keybinds.ini is not a regular file; the default bindings are used\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_fifo("keybinds.ini"));
    EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_Z);

    fs::create_directory("dir");
    // A symlink to /dev/null is also not a regular file. It is reported and left as it is.
    fs::create_symlink("/dev/null", "dir/keybinds.ini");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_stdout("dir/program"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Keybinds] dir/keybinds.ini is not a regular file; the default bindings are used\n");
    EXPECT_TRUE(fs::is_symlink("dir/keybinds.ini"));
}

TEST_F(Keybinds, PlayerLookups) {
    // Any player other than 1 gets gamepad 2's bindings, as 7 shows.
    EXPECT_EQ(pad_bindings_for(1), &pad_bindings[0]);
    EXPECT_EQ(pad_bindings_for(2), &pad_bindings[1]);
    EXPECT_EQ(pad_bindings_for(7), &pad_bindings[1]);
    EXPECT_EQ(key_bindings_p1(), &key_bindings[0]);
}

TEST_F(Keybinds, GeneratedFileReadsBackToTheSameBindings) {
    const int32_t keys1[PAD_KEY_COUNT] = {SDL_SCANCODE_SPACE, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_F1,
                                          SDL_SCANCODE_KP_5,  SDL_SCANCODE_I,      SDL_SCANCODE_COMMA,
                                          SDL_SCANCODE_J,     SDL_SCANCODE_SEMICOLON};
    // Every binding gets a non-default value, including two-bit masks and an unbound start for
    // gamepad 2. The generated file must therefore write the current bindings, not the defaults.
    for (int k = 0; k < PAD_KEY_COUNT; ++k) {
        key_bindings[0].scancode[k] = keys1[k];
        key_bindings[1].scancode[k] = SDL_SCANCODE_A + k;
        pad_bindings[0].buttons[k] = (1u << k) | (1u << (20 - k));
        pad_bindings[1].buttons[k] = k == 3 ? 0 : 1u << (k + 9);
    }
    pad_bindings[0].deadzone = 0;
    pad_bindings[0].analog = 0;
    pad_bindings[1].deadzone = 32767;
    zapper_mouse = 1;  // the file always turns the light gun off
    const KeyBindings keys[2] = {key_bindings[0], key_bindings[1]};
    const PadBindings pads[2] = {pad_bindings[0], pad_bindings[1]};

    // The file is missing, so it is generated from the current globals. Gamepad 2's empty start
    // mask is written as "none".
    load_stdout("p");
    EXPECT_NE(read_text("keybinds.ini").find("start = none\n"), std::string::npos);
    // The bindings go back to the defaults before reading, so a matching value can only have come
    // from the file.
    keybinds_reset();
    load_stdout("p");
    for (int player = 0; player < 2; ++player) {
        for (int k = 0; k < PAD_KEY_COUNT; ++k) {
            EXPECT_EQ(key_bindings[player].scancode[k], keys[player].scancode[k]) << player << " " << k;
            EXPECT_EQ(pad_bindings[player].buttons[k], pads[player].buttons[k]) << player << " " << k;
        }
        EXPECT_EQ(pad_bindings[player].deadzone, pads[player].deadzone);
        EXPECT_EQ(pad_bindings[player].analog, pads[player].analog);
    }
    // The light gun is off after the reload because the generated file wrote mouse = false.
    EXPECT_EQ(zapper_mouse_enabled(), 0);
}

TEST_F(Keybinds, UnwritableLocationKeepsTheDefaults) {
    testing::internal::CaptureStderr();
    // No directory is created. The strerror text of the failure appears in the message.
    EXPECT_EQ(load_stdout("no/such/dir/p"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Keybinds] Cannot write no/such/dir/keybinds.ini (No such file or directory); the default "
              "bindings are used\n");
    EXPECT_FALSE(fs::exists("no"));
    EXPECT_EQ(key_bindings[0].scancode[PAD_KEY_A], SDL_SCANCODE_Z);
}

// A generated file cut short (a full disk) is not left behind, so the next start writes it
// again; a FIFO or a link at the temporary name is never used.
TEST_F(Keybinds, TheGeneratedFileAppearsWholeOrNotAtAll) {
    testing::internal::CaptureStderr();
    {
        // The size limit makes the write fail partway through. The error goes to stderr, and
        // neither the final file nor the temporary one remains, so the next start generates it
        // again.
        FileSizeLimit limit(512);
        EXPECT_EQ(load_stdout("./p"), "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Keybinds] Cannot write ./keybinds.ini (File too large); the default bindings are used\n");
    EXPECT_FALSE(fs::exists("keybinds.ini"));
    EXPECT_FALSE(fs::exists("keybinds.ini.tmp"));

    // With a FIFO at the temporary name, the load must neither open it and wait nor use it. It
    // still generates the final file and leaves the FIFO alone.
    make_fifo("keybinds.ini.tmp");
    std::string out;
    EXPECT_TRUE(returns_promptly([&] { out = load_stdout("./p"); }, "keybinds.ini.tmp"));
    EXPECT_EQ(out, "[Keybinds] Generated ./keybinds.ini\n");
    EXPECT_EQ(read_text("keybinds.ini"), DEFAULT_FILE);
    EXPECT_TRUE(fs::is_fifo("keybinds.ini.tmp"));

    fs::remove("keybinds.ini");
    fs::remove("keybinds.ini.tmp");
    write_text("victim", "untouched");
    // A symlink at the temporary name is not followed, so the file it points to keeps its text.
    fs::create_symlink("victim", "keybinds.ini.tmp");
    EXPECT_EQ(load_stdout("./p"), "[Keybinds] Generated ./keybinds.ini\n");
    EXPECT_EQ(read_text("victim"), "untouched");
    EXPECT_EQ(read_text("keybinds.ini"), DEFAULT_FILE);
}

}  // namespace
