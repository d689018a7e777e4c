/*
 * Turns the keyboard state and up to two SDL game controllers into the console's pad bytes, and
 * keeps the two controller slots filled as devices come and go. controllers_init opens what is
 * present at start, controller_event then puts added devices into the first empty slot and closes
 * removed ones, and controllers_close releases the rest. controller_open_count goes up and down
 * with each open and close. The pad readers only read the slots and the bindings kept in
 * keybinds.cpp; they never open a device themselves.
 */
#include "input.h"

#include <cstdio>

#include "keybinds.h"

ControllerSlot controller_slots[2] = {{nullptr, -1}, {nullptr, -1}};
int32_t controller_open_count;

// Pad key index k maps to bit 7 - k: index 0 (A) gives 0x80, index 3 (Start) gives 0x10, index 7
// (Right) gives 0x01.
static uint8_t key_bit(int key) { return uint8_t(0x80 >> key); }

uint8_t keyboard_pad_byte(const uint8_t* keystate, int32_t player) {
    const KeyBindings& keys = key_bindings[player == 1 ? 0 : 1];
    uint8_t pad = 0;
    // Opposite directions may both be pressed; the game sorts that out as on a worn pad.
    for (int k = 0; k < PAD_KEY_COUNT; ++k) {
        int32_t scancode = keys.scancode[k];
        // Scancode 0 (unbound) and values at or past SDL_NUM_SCANCODES are skipped, so keystate is
        // only indexed inside SDL's scancode range.
        if (scancode > 0 && scancode < SDL_NUM_SCANCODES && keystate[scancode]) pad |= key_bit(k);
    }
    return pad;
}

uint8_t gamepad_pad_byte(int32_t player) {
    if (player != 1 && player != 2) return 0;
    SDL_GameController* controller = controller_slots[player - 1].handle;
    if (!controller) return 0;
    const PadBindings& binding = *pad_bindings_for(player);
    uint8_t pad = 0;
    for (int k = 0; k < PAD_KEY_COUNT; ++k) {
        for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
            // A pad key's binding is a mask of SDL buttons; the first held one sets the key's bit,
            // and the remaining buttons are not asked.
            if ((binding.buttons[k] & (1u << button)) &&
                SDL_GameControllerGetButton(controller, SDL_GameControllerButton(button))) {
                pad |= key_bit(k);
                break;
            }
        }
    }
    // With analog on, the left stick adds directions only strictly past the deadzone: with a
    // deadzone of 16000, an x of -20000 sets Left, while exactly -16000 sets nothing. These bits
    // are ORed onto the button bits, so stick and d-pad held together still give one bit.
    if (binding.analog) {
        int32_t d = binding.deadzone;
        int32_t x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
        int32_t y = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY);
        if (x < -d) pad |= key_bit(PAD_KEY_LEFT);
        if (x > d) pad |= key_bit(PAD_KEY_RIGHT);
        if (y < -d) pad |= key_bit(PAD_KEY_UP);
        if (y > d) pad |= key_bit(PAD_KEY_DOWN);
    }
    return pad;
}

// ---- The controller slots --------------------------------------------------------------------

// SDL numbers joysticks from 0, so an empty slot is told by its handle, not by its id.
static bool instance_in_a_slot(SDL_JoystickID id) {
    for (const ControllerSlot& slot : controller_slots)
        if (slot.handle && slot.instance_id == id) return true;
    return false;
}

void controller_open(int32_t device_index) {
    // Slot 0 fills first, so the first controller opened plays as player 1.
    int slot = !controller_slots[0].handle ? 0 : !controller_slots[1].handle ? 1 : -1;
    if (slot < 0) return;  // a third controller is ignored
    SDL_GameController* controller = SDL_GameControllerOpen(device_index);
    if (!controller) {
        std::fprintf(stderr, "[Controller] open failed: %s\n", SDL_GetError());
        return;
    }
    controller_slots[slot].handle = controller;
    // The instance id is kept because SDL's removal event names a device by its instance id, while
    // the add event gives a device index.
    controller_slots[slot].instance_id =
        SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
    controller_open_count += 1;
    const char* name = SDL_GameControllerName(controller);
    std::printf("[Controller] P%d connected: %s\n", slot + 1, name ? name : "");
    std::fflush(stdout);
}

void controllers_init() {
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "[Controller] init failed: %s\n", SDL_GetError());
        return;
    }
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
        if (!SDL_IsGameController(index)) continue;
        SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        // A device already in a slot is not opened a second time; one whose instance id cannot be
        // read (negative) is still tried.
        if (id < 0 || !instance_in_a_slot(id)) controller_open(index);
    }
    if (controller_open_count == 0)
        std::printf("[Controller] No gamepad detected; keyboard active. Plug one in anytime.\n");
}

static void close_slot(int slot) {
    SDL_GameControllerClose(controller_slots[slot].handle);
    // The slot goes back to its empty marks (null handle, id -1), so instance_in_a_slot and
    // controller_open both see it as free.
    controller_slots[slot] = {nullptr, -1};
    controller_open_count -= 1;
}

void controller_event(const SDL_Event* event) {
    if (event->type == SDL_CONTROLLERDEVICEADDED) {
        int32_t index = event->cdevice.which;
        if (SDL_IsGameController(index) && !instance_in_a_slot(SDL_JoystickGetDeviceInstanceID(index)))
            controller_open(index);
    } else if (event->type == SDL_CONTROLLERDEVICEREMOVED) {
        for (int slot = 0; slot < 2; ++slot) {
            if (!controller_slots[slot].handle || controller_slots[slot].instance_id != event->cdevice.which)
                continue;
            const char* name = SDL_GameControllerName(controller_slots[slot].handle);
            std::printf("[Controller] P%d disconnected: %s\n", slot + 1, name ? name : "");
            std::fflush(stdout);
            close_slot(slot);
            break;
        }
    }
}

int32_t controller_count() { return controller_open_count; }

void controllers_close() {
    for (int slot = 0; slot < 2; ++slot)
        if (controller_slots[slot].handle) close_slot(slot);
}
