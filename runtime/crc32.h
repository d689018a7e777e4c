#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF). A size of 0 gives 0.
uint32_t crc32(const uint8_t* data, size_t size);

// Continues a running CRC-32 over more bytes; start with 0. crc32(d, n) equals
// crc32_update(0, d, n).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
