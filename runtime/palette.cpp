/*
 * Holds three 64-entry ARGB colour tables and a working copy, selected_palette, of the one in use.
 * color_lut_init reads CORVATINE_PALETTE, color_lut_parse turns the name into a table number, and
 * color_lut_select copies that table and sets palette_is_raw when the copy equals raw_palette.
 * color_lut_convert then either copies a frame whole, when palette_is_raw is set, or maps each
 * pixel found in raw_palette to the entry at the same index of selected_palette. Both globals are
 * shared, so a table should be selected before frames are converted.
 */
#include "palette.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The reference for matching: color_lut_convert finds a pixel's index by comparing only the low 24
// bits with these entries, so the alpha byte plays no part in the lookup.
const uint32_t raw_palette[64] = {
    0xFF545454, 0xFF001E74, 0xFF081090, 0xFF300088, 0xFF440064, 0xFF5C0030, 0xFF540400, 0xFF3C1800,
    0xFF202A00, 0xFF083A00, 0xFF004000, 0xFF003C00, 0xFF00323C, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFF989698, 0xFF084CC4, 0xFF3032EC, 0xFF5C1EE4, 0xFF8814B0, 0xFFA01464, 0xFF982220, 0xFF783C00,
    0xFF545A00, 0xFF287200, 0xFF087C00, 0xFF007628, 0xFF006678, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFFECEEEC, 0xFF4C9AEC, 0xFF787CEC, 0xFFB062EC, 0xFFE454EC, 0xFFEC58B4, 0xFFEC6A64, 0xFFD48820,
    0xFFA0AA00, 0xFF74C400, 0xFF4CD020, 0xFF38CC6C, 0xFF38B4CC, 0xFF3C3C3C, 0xFF000000, 0xFF000000,
    0xFFECEEEC, 0xFFA8CCEC, 0xFFBCBCEC, 0xFFD4B2EC, 0xFFECAEEC, 0xFFECAED4, 0xFFECB4B0, 0xFFE4C490,
    0xFFCCD278, 0xFFB4DE78, 0xFFA8E290, 0xFF98E2B4, 0xFFA0D6E4, 0xFFA0A2A0, 0xFF000000, 0xFF000000,
};

// Lines up index for index with raw_palette; only the low 24 bits of an entry ever reach a
// converted pixel.
static const uint32_t palette_2c02[64] = {
    0xFF666666, 0xFF002A88, 0xFF1412A7, 0xFF3B00A4, 0xFF5C007E, 0xFF6E0040, 0xFF6C0600, 0xFF561D00,
    0xFF333500, 0xFF0B4800, 0xFF005200, 0xFF004F08, 0xFF00404D, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFFADADAD, 0xFF155FD9, 0xFF4240FF, 0xFF7527FE, 0xFFA01ACC, 0xFFB71E7B, 0xFFB53120, 0xFF994E00,
    0xFF6B6D00, 0xFF388700, 0xFF0C9300, 0xFF008F32, 0xFF007C8D, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFFFFFEFF, 0xFF64B0FF, 0xFF9290FF, 0xFFC676FF, 0xFFF36AFF, 0xFFFE6ECC, 0xFFFE8170, 0xFFEA9E22,
    0xFFBCBE00, 0xFF88D800, 0xFF5CE430, 0xFF45E082, 0xFF48CDDE, 0xFF4F4F4F, 0xFF000000, 0xFF000000,
    0xFFFFFEFF, 0xFFC0DFFF, 0xFFD3D2FF, 0xFFE8C8FF, 0xFFFBC2FF, 0xFFFEC4EA, 0xFFFECCC5, 0xFFF7D8A5,
    0xFFE4E594, 0xFFCFEF96, 0xFFBDF4AB, 0xFFB3F3CC, 0xFFB5EBF2, 0xFFB8B8B8, 0xFF000000, 0xFF000000,
};

static const uint32_t palette_kvr[64] = {
    0xFF616161, 0xFF000088, 0xFF1F0D99, 0xFF371379, 0xFF561260, 0xFF5D0010, 0xFF571401, 0xFF3B2400,
    0xFF2B3400, 0xFF0C4800, 0xFF004F00, 0xFF004628, 0xFF003C4A, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFFAAAAAA, 0xFF0D4DC4, 0xFF4B24DE, 0xFF6912CF, 0xFF9014AD, 0xFF9D1C48, 0xFF923404, 0xFF735005,
    0xFF5D6913, 0xFF167A00, 0xFF138008, 0xFF127649, 0xFF1C6691, 0xFF000000, 0xFF000000, 0xFF000000,
    0xFFFCFCFC, 0xFF639AFC, 0xFF8A7EFC, 0xFFB06AFC, 0xFFDD6DF2, 0xFFE771AB, 0xFFE38658, 0xFFCC9E22,
    0xFFA8B100, 0xFF72C100, 0xFF5ACD4E, 0xFF34C28E, 0xFF4FBECE, 0xFF424242, 0xFF000000, 0xFF000000,
    0xFFFCFCFC, 0xFFBED4FC, 0xFFCACAFC, 0xFFD9C4FC, 0xFFECC1FC, 0xFFFAC3E7, 0xFFF7CEC3, 0xFFE2CDA7,
    0xFFDADB9C, 0xFFC8E39E, 0xFFBFE5B8, 0xFFB2EBC8, 0xFFB7E5EB, 0xFFACACAC, 0xFF000000, 0xFF000000,
};
// All zero until color_lut_select runs; color_lut_convert never reads it while palette_is_raw is
// still 1.
uint32_t selected_palette[64];
uint8_t palette_is_raw = 1;  // until color_lut_init chooses, frames pass unconverted

void color_lut_select(int32_t table) {
    const uint32_t* source = table == 1 ? palette_2c02 : table == 2 ? palette_kvr : raw_palette;
    std::memcpy(selected_palette, source, sizeof selected_palette);
    // The flag comes from the copied contents, not from which pointer was chosen, so it is 1
    // exactly when the selected table matches raw_palette byte for byte; table 0 always sets it.
    palette_is_raw =
        std::memcmp(selected_palette, raw_palette, sizeof selected_palette) == 0 ? 1 : 0;
}

int32_t color_lut_parse(const char* name, int32_t* out, int32_t fallback) {
    if (!name || !out) return 0;
    // A name's position here is the table number handed to color_lut_select, so this order must
    // match its numbering.
    static const char* const names[3] = {"raw", "2c02", "kvr"};
    for (int32_t k = 0; k < 3; ++k) {
        if (std::strcmp(name, names[k]) == 0) {
            *out = k;
            return 1;
        }
    }
    // With fallback 0, as color_lut_init passes it, a match returns 1 and an unknown name returns
    // 0, which is how the caller tells them apart.
    return fallback;
}

void color_lut_init() {
    const char* name = std::getenv("CORVATINE_PALETTE");
    int32_t table = 0;
    // An unset or empty variable silently gives raw; only a non-empty unknown name is reported.
    // table stays 0 then, because a failed parse leaves *out alone.
    if (name && name[0] && !color_lut_parse(name, &table, 0)) {
        std::fprintf(
            stderr, "[color_lut] unknown CORVATINE_PALETTE='%s' (raw|2c02|kvr); using raw\n", name);
    }
    color_lut_select(table);
}

uint8_t color_lut_is_raw() { return palette_is_raw; }

// A frame holds long runs of one colour, so the last matching entry is tried first. The raw
// colours that occur at several indices ($000000, $ECEEEC) map to one colour in every table,
// so which of the indices matches does not matter.
void color_lut_convert(const uint32_t* src, uint32_t* dst, int32_t width, int32_t height) {
    if (!src || !dst || width <= 0 || height <= 0) return;
    size_t count = size_t(width) * size_t(height);
    if (palette_is_raw) {
        // memmove allows src and dst to be the same or overlapping buffers.
        std::memmove(dst, src, count * sizeof *dst);
        return;
    }
    // k carries over from pixel to pixel: in a run of one colour, the first check hits and the
    // 64-entry scan is skipped. For 200 pixels of $000000, the scan runs once, stops at index 13,
    // and the other 199 pixels match at once.
    int32_t k = 0;
    for (size_t p = 0; p < count; ++p) {
        uint32_t c = src[p];
        uint32_t rgb = c & 0xFFFFFF;
        if ((raw_palette[k] & 0xFFFFFF) != rgb) {
            for (int32_t j = 0; j < 64; ++j) {
                if ((raw_palette[j] & 0xFFFFFF) == rgb) {
                    k = j;
                    break;
                }
            }
        }
        // On a miss the scan leaves k at its previous value, so this second test fails and the
        // pixel passes unchanged.
        if ((raw_palette[k] & 0xFFFFFF) == rgb)
            c = (c & 0xFF000000) | (selected_palette[k] & 0xFFFFFF);
        dst[p] = c;
    }
}
