#include "apu.h"

// The channels come with the sound module; until then the APU ignores its registers.
void apu_reset() {}
void apu_write_register(uint16_t, uint8_t) {}
uint8_t apu_read_status() { return 0; }
