// A picture of tiles from any file, as the asset override's converter reads it. Whatever it
// decodes must survive the round trip: the tiles written as a picture by the program's own
// writer decode to the same tiles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chr_codec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file("tiles.png", data, size);
    int32_t length = 0;
    uint8_t* tiles = chr_codec_png_to_chr(path.c_str(), &length);
    if (!tiles) return 0;
    if (length < 0 || length > CHR_TILE_AREA || length % 16 != 0) fuzz_fail("a tile size pattern memory cannot hold");
    if (length > 0) {
        std::string again = fuzz_scratch_dir() + "/again.png";
        if (chr_codec_chr_to_png(again.c_str(), tiles, length) != 0) fuzz_fail("decoded tiles could not be written");
        int32_t again_length = 0;
        uint8_t* again_tiles = chr_codec_png_to_chr(again.c_str(), &again_length);
        if (!again_tiles || again_length != length || std::memcmp(tiles, again_tiles, size_t(length)) != 0)
            fuzz_fail("tiles changed in a round trip through the picture writer");
        std::free(again_tiles);
    }
    std::free(tiles);
    return 0;
}
