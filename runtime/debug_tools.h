// Developer aids around the game: a dump of the object slots, and the fallback of the verify
// options, which have no second implementation to compare the translated code with.
#pragma once

#include <cstdint>

// Prints the occupied object slots (type or meta byte non-zero) of the twelve, and the game
// mode, to stdout under the tag.
void entity_slot_dump(uint64_t frame, const char* tag);

// With a verify option given: says that the translated code runs alone and clears verify_mode.
void verify_fallback();
