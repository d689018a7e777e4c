#include "crc32.h"

static uint32_t crc_table[256];
static bool crc_table_built = false;

static void build_crc_table() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    crc_table_built = true;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    if (!crc_table_built) build_crc_table();
    uint32_t c = ~crc;
    for (size_t i = 0; i < size; ++i) c = crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    return crc32_update(0, data, size);
}
