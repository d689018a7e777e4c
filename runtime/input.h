// The host's input devices turned into the console's pad bytes (bit 7 A, 6 B, 5 Select,
// 4 Start, 3 Up, 2 Down, 1 Left, 0 Right; 1 = pressed), and the two game-controller slots:
// slot 0 for player 1, slot 1 for player 2, filled at start and by hot-plugging.
#pragma once

#include <SDL.h>

#include <cstdint>

struct ControllerSlot {
    SDL_GameController* handle;  // null while the slot is empty
    SDL_JoystickID instance_id;  // -1 while the slot is empty
};
extern ControllerSlot controller_slots[2];
extern int32_t controller_open_count;

// Player 1 uses player 1's keys, any other value player 2's.
uint8_t keyboard_pad_byte(const uint8_t* keystate, int32_t player);
// 0 for a player other than 1 or 2 and for an empty slot.
uint8_t gamepad_pad_byte(int32_t player);

void controllers_init();  // after SDL is initialised
void controller_event(const SDL_Event* event);  // every polled event
void controller_open(int32_t device_index);
int32_t controller_count();
void controllers_close();
