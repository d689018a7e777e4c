// Pad bytes from the keyboard and from game controllers (SDL virtual joysticks), and the
// controller slots with hot-plugging.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "input.h"
#include "keybinds.h"
#include "stand_ins.h"

namespace {

// Stands in for SDL's keyboard state array. Every scancode starts released (0) and each listed one
// is set to 1, which is all that keyboard_pad_byte reads from it.
struct Keys {
    uint8_t state[SDL_NUM_SCANCODES] = {};
    Keys(std::initializer_list<SDL_Scancode> down) {
        for (SDL_Scancode code : down) state[code] = 1;
    }
};

TEST(KeyboardPad, BytesFromTheBoundKeys) {
    // The bindings are reset first so the table runs against the default keys. The rebinding
    // further down changes key_bindings, which is global.
    reset_runtime_for_test();
    struct Case {
        const char* name;
        Keys keys;
        int32_t player;
        uint8_t pad;
    } cases[] = {
        {"nothing", Keys{}, 1, 0x00},
        {"Z is A", Keys{SDL_SCANCODE_Z}, 1, 0x80},
        {"every player-1 key", Keys{SDL_SCANCODE_Z, SDL_SCANCODE_X, SDL_SCANCODE_TAB, SDL_SCANCODE_RETURN,
                                    SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT},
         1, 0xFF},
        {"up and down together", Keys{SDL_SCANCODE_UP, SDL_SCANCODE_DOWN}, 1, 0x0C},
        {"player 2's keys do nothing for player 1", Keys{SDL_SCANCODE_K, SDL_SCANCODE_W}, 1, 0x00},
        {"player 2: K, backslash, D", Keys{SDL_SCANCODE_K, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_D}, 2, 0x91},
        {"player 2: right shift is select, A is left", Keys{SDL_SCANCODE_RSHIFT, SDL_SCANCODE_A}, 2, 0x22},
        {"any other player uses player 2's keys", Keys{SDL_SCANCODE_L, SDL_SCANCODE_S}, 5, 0x44},
    };
    // The expected bytes use one bit per console button: A 0x80, B 0x40, select 0x20, start 0x10,
    // up 0x08, down 0x04, left 0x02, right 0x01. For example, player 2's K, backslash and D give
    // 0x80 | 0x10 | 0x01 = 0x91. Opposite directions are not masked, so up with down gives 0x0C.
    // Any player number other than 1, such as 5, reads player 2's table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyboard_pad_byte(c.keys.state, c.player), c.pad);
    }
    // Start is rebound to Space, so Return no longer counts, and holding both still yields only
    // start's 0x10.
    key_bindings[0].scancode[PAD_KEY_START] = SDL_SCANCODE_SPACE;
    EXPECT_EQ(keyboard_pad_byte(Keys{SDL_SCANCODE_SPACE, SDL_SCANCODE_RETURN}.state, 1), 0x10);
    // An out-of-range binding reads as released, so the byte stays 0.
    key_bindings[0].scancode[PAD_KEY_START] = 100000;  // never read outside the key array
    EXPECT_EQ(keyboard_pad_byte(Keys{}.state, 1), 0x00);
    // Reset again so the rebinding cannot leak into later tests.
    reset_runtime_for_test();
}

// SDL with dummy video and audio drivers and virtual game controllers.
class Gamepads : public ::testing::Test {
protected:
    std::vector<int> attached;  // device indexes in attach order

    void SetUp() override {
        reset_runtime_for_test();
        // The dummy drivers let SDL start without a display or sound device.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Only the event subsystem is started here. The hot-plug test starts the game-controller
        // subsystem itself before controllers_init.
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    void TearDown() override {
        // Controllers are closed while SDL is still running, then SDL is shut down, then the
        // runtime globals are reset for the next test.
        controllers_close();
        SDL_Quit();
        reset_runtime_for_test();
    }

    int attach() {
        // Creates a virtual game-controller joystick with one axis per SDL_GameControllerAxis, one
        // button per SDL_GameControllerButton and no hats, so set() can address its inputs by the
        // controller enum values. SDL returns a negative index on failure.
        int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
        EXPECT_GE(index, 0) << SDL_GetError();
        return index;
    }
    // Hands every pending event to the hot-plug handling, as the host frame does, and returns
    // what it printed.
    std::string pump_events() {
        // Both streams are captured and stdout is returned ahead of stderr, so a test can compare
        // one string against a message from either stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        SDL_Event event;
        while (SDL_PollEvent(&event)) controller_event(&event);
        std::string err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout() + err;
    }
    std::string init_output() {
        testing::internal::CaptureStdout();
        controllers_init();
        return testing::internal::GetCapturedStdout();
    }
    static SDL_Joystick* joystick(int player) {
        // Players count from 1 while controller_slots is indexed from 0.
        return SDL_GameControllerGetJoystick(controller_slots[player - 1].handle);
    }
    static void set(int player, std::initializer_list<SDL_GameControllerButton> down, Sint16 x = 0, Sint16 y = 0) {
        SDL_Joystick* stick = joystick(player);
        // Every button is released first, so a case sees only its own buttons and not those left
        // over from the previous case.
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) SDL_JoystickSetVirtualButton(stick, b, 0);
        for (SDL_GameControllerButton b : down) SDL_JoystickSetVirtualButton(stick, b, 1);
        SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_LEFTX, x);
        SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_LEFTY, y);
        // The virtual values reach the controller's state only after this update, and
        // gamepad_pad_byte reads that state.
        SDL_GameControllerUpdate();
    }
};

TEST_F(Gamepads, NoControllerAtStart) {
    // With nothing attached, init prints the keyboard fallback message and both players' gamepad
    // bytes are 0.
    EXPECT_EQ(init_output(), "[Controller] No gamepad detected; keyboard active. Plug one in anytime.\n");
    EXPECT_EQ(controller_count(), 0);
    EXPECT_EQ(gamepad_pad_byte(1), 0);
    EXPECT_EQ(gamepad_pad_byte(2), 0);
}

TEST_F(Gamepads, PadBytesFromButtonsAndStick) {
    attach();
    EXPECT_EQ(init_output(), "[Controller] P1 connected: Virtual Controller\n");
    // The device attached before init already took P1 during init. Its queued added event must not
    // open it a second time or put it in P2.
    EXPECT_EQ(pump_events(), "");  // the start-up controller's added event opens nothing more
    ASSERT_EQ(controller_count(), 1);
    using B = SDL_GameControllerButton;
    struct Case {
        const char* name;
        std::initializer_list<B> buttons;
        Sint16 x, y;
        uint8_t pad;
    } cases[] = {
        {"nothing", {}, 0, 0, 0x00},
        {"A or B is the console's A", {SDL_CONTROLLER_BUTTON_B}, 0, 0, 0x80},
        {"X or Y is B", {SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_Y}, 0, 0, 0x40},
        {"back and start", {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_START}, 0, 0, 0x30},
        {"d-pad up and left", {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_LEFT}, 0, 0, 0x0A},
        {"unbound shoulder", {SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, 0, 0, 0x00},
        {"stick at the dead zone", {}, -16000, 16000, 0x00},
        {"stick one step past it: left, down", {}, -16001, 16001, 0x06},
        {"stick right and up", {}, 16001, -16001, 0x09},
        {"stick and d-pad add up", {SDL_CONTROLLER_BUTTON_DPAD_RIGHT}, -32768, 0, 0x03},
    };
    // The stick cases show that the dead zone of 16000 is exclusive: ±16000 sets nothing and
    // ±16001 sets a direction. Stick and d-pad bits are ORed together, so a full left push with
    // d-pad right gives 0x02 | 0x01 = 0x03.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(1, c.buttons, c.x, c.y);
        EXPECT_EQ(gamepad_pad_byte(1), c.pad);
    }
    EXPECT_EQ(gamepad_pad_byte(2), 0);  // empty slot
    // Player numbers outside 1 and 2 read as 0 here, unlike the keyboard, which sends them to
    // player 2.
    EXPECT_EQ(gamepad_pad_byte(0), 0);
    EXPECT_EQ(gamepad_pad_byte(3), 0);

    // With analog off, the stick sets no bits even at full deflection.
    pad_bindings[0].analog = 0;
    set(1, {}, -32768, 32767);
    EXPECT_EQ(gamepad_pad_byte(1), 0x00);
    pad_bindings[0].analog = 1;
    // Here -32768 is past the dead zone but +32767 is not, so only left (0x02) appears.
    pad_bindings[0].deadzone = 32767;  // the largest dead zone still lets a full push left through
    set(1, {}, -32768, 32767);
    EXPECT_EQ(gamepad_pad_byte(1), 0x02);
    // Start now maps to the left shoulder alone. The 0x10 therefore comes from the shoulder, and
    // the start button by itself would no longer set it.
    pad_bindings[0].buttons[PAD_KEY_START] = 1u << SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
    set(1, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_START});
    EXPECT_EQ(gamepad_pad_byte(1), 0x10);
}

TEST_F(Gamepads, HotPlugFillsTheLowestFreeSlot) {
    // The game-controller subsystem is started before init, so devices attached later queue the
    // events that pump_events hands on.
    EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0);
    init_output();
    int first = attach();
    EXPECT_EQ(pump_events(), "[Controller] P1 connected: Virtual Controller\n");
    attach();
    EXPECT_EQ(pump_events(), "[Controller] P2 connected: Virtual Controller\n");
    attach();
    // Both slots are taken, so the third device gets no slot and prints no message.
    EXPECT_EQ(pump_events(), "");  // a third controller is ignored without a message
    EXPECT_EQ(controller_count(), 2);

    // Player 2's controller answers for player 2 only.
    set(2, {SDL_CONTROLLER_BUTTON_START});
    set(1, {});
    EXPECT_EQ(gamepad_pad_byte(2), 0x10);
    EXPECT_EQ(gamepad_pad_byte(1), 0x00);

    // Detaching the first device frees slot 1. Slot 2 keeps its controller and its held start.
    ASSERT_EQ(SDL_JoystickDetachVirtual(first), 0);
    EXPECT_EQ(pump_events(), "[Controller] P1 disconnected: Virtual Controller\n");
    EXPECT_EQ(controller_count(), 1);
    EXPECT_EQ(gamepad_pad_byte(1), 0);
    EXPECT_EQ(gamepad_pad_byte(2), 0x10);

    // The new device goes to the lowest free slot, P1, rather than a third position.
    attach();
    EXPECT_EQ(pump_events(), "[Controller] P1 connected: Virtual Controller\n");
    EXPECT_EQ(controller_count(), 2);
    set(1, {SDL_CONTROLLER_BUTTON_A});
    EXPECT_EQ(gamepad_pad_byte(1), 0x80);
}

}  // namespace
