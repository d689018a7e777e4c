#include "crc32.h"

#include <cstring>

// Slicing by sixteen: table k gives the CRC of a byte followed by k zero bytes, so sixteen
// bytes are folded in with sixteen independent look-ups instead of sixteen dependent ones. The smoke run
// hashes whole frames with it.
struct CrcTables {
    uint32_t t[16][256];
};

static constexpr CrcTables crc_tables = [] {
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (int k = 1; k < 16; ++k) {
            uint32_t previous = tables.t[k - 1][n];
            tables.t[k][n] = tables.t[0][previous & 0xFF] ^ (previous >> 8);
        }
    }
    return tables;
}();

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    const auto& t = crc_tables.t;
    uint32_t c = ~crc;
    for (; size >= 16; size -= 16, data += 16) {
        uint32_t w[4];
        std::memcpy(w, data, 16);  // little-endian words
        w[0] ^= c;
        c = 0;
        for (int word = 0; word < 4; ++word) {
            for (int byte = 0; byte < 4; ++byte)
                c ^= t[15 - 4 * word - byte][(w[word] >> (8 * byte)) & 0xFF];
        }
    }
    for (; size > 0; --size, ++data) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    return crc32_update(0, data, size);
}
