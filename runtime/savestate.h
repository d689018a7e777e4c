// Save states: a snapshot of the emulated machine in one file, written and read whole between
// frames (the game's main code then waits in its idle loop, so no native call stack is part of
// it). The file is the magic "CVST", the version byte 1 and the 14,696-byte body, little-endian:
//
//   offset  size   content
//        0    11   cpu: a, x, y, s, reserved, n, v, d, i, z, c
//       11  2048   work_ram
//     2059  8192   chr_memory
//    10251   256   oam
//    10507    32   palette_ram
//    10539  4096   nametable_ram
//    14635     1   PPU ctrl ($2000)        14636  1  mask ($2001)     14637  1  status ($2002)
//    14638     1   scroll_x (first $2005)  14639  1  scroll_y (second $2005)
//    14640     2   vram_addr               14642  1  write_latch      14643  1  write_latch again
//    14644    44   MapperState
//    14688     8   host_frame
//
// Not in the state: cart_ram (a load keeps the newer battery RAM), the APU, the PPU's other
// internal registers, the cycle counter, the pads and the trace stack.
#pragma once

#include <cstdint>

#include "run_files.h"

constexpr int SAVE_STATE_HEADER_SIZE = 5;
constexpr int SAVE_STATE_BODY_SIZE = 14696;
constexpr int SAVE_STATE_FILE_SIZE = SAVE_STATE_HEADER_SIZE + SAVE_STATE_BODY_SIZE;

// 1 on success. A failure (the file cannot be created, written or put in place, or is a file
// the writer may not replace: see run_files.h) is reported and leaves an older file at path as
// it was.
int32_t save_state_write(const char* path, RunFileWriter writer = {});

// 1 when the state was applied. A file that is refused (unreadable, wrong magic or version,
// short, or holding values this cartridge cannot have) is reported and changes nothing. With
// crc, a state applied also gives the CRC-32 of the bytes it was read from (the header and the
// body; bytes after the body are never read).
int32_t save_state_load(const char* path, uint32_t* crc = nullptr);
