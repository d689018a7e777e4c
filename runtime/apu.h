// The audio processor: registers $4000-$4017 and the five channels.
#pragma once

#include <cstdint>

void apu_reset();
void apu_write_register(uint16_t addr, uint8_t value);  // $4000-$401F except $4014 and $4016
uint8_t apu_read_status();                              // $4015
