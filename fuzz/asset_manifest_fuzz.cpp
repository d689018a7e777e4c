// The asset override's manifest.json from any text, read against an asset directory holding a
// picture of tiles, its companion .bin and a raw tile file, then applied to an upload as the PPU
// would hand it over. The manifest's text is handed over without a terminating zero, so that a
// read past its end is seen.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chr_codec.h"
#include "chr_override.h"
#include "fuzz_support.h"
#include "machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    std::vector<uint8_t> tiles(96);
    for (size_t i = 0; i < tiles.size(); ++i) tiles[i] = uint8_t(i * 37);
    const std::string& dir = fuzz_scratch_dir();
    if (chr_codec_chr_to_png((dir + "/asset_0000_addr0008.png").c_str(), tiles.data() + 8, 80) != 0)
        fuzz_fail("cannot write the asset picture");
    fuzz_write_file("asset_0000_addr0008.bin", tiles.data(), tiles.size());
    fuzz_write_file("raw.chr", tiles.data(), 32);
    // The picture's cache is made now, so no input makes the first conversion.
    uint8_t* data = nullptr;
    int32_t length = 0;
    if (chr_codec_load((dir + "/asset_0000_addr0008.png").c_str(), &data, &length) != 0)
        fuzz_fail("cannot read the asset picture");
    std::free(data);
    std::snprintf(chr_override_state.manifest_dir, sizeof chr_override_state.manifest_dir, "%s", dir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    std::vector<char> text(data, data + size);  // exactly size bytes: no terminating zero
    int32_t count = chr_override_parse_manifest(text.data(), int32_t(text.size()));
    if (count > CHR_MAX_OVERRIDES) fuzz_fail("more overrides than the table holds");
    for (int32_t i = 0; i < chr_override_state.override_count; ++i) {
        const ChrOverrideEntry& e = chr_override_state.overrides[i];
        if (e.data_size < 0 || (e.data_size > 0 && !e.data)) fuzz_fail("an override without its data");
    }
    uint8_t upload[96];
    for (size_t i = 0; i < sizeof upload; ++i) upload[i] = uint8_t(i * 37);
    chr_override_apply(0x0008, upload, sizeof upload);
    chr_override_apply(0x1FF0, upload, 16);
    char keep_dir[CHR_PATH_SIZE];
    std::memcpy(keep_dir, chr_override_state.manifest_dir, sizeof keep_dir);
    chr_override_reset();
    std::memcpy(chr_override_state.manifest_dir, keep_dir, sizeof keep_dir);
    return 0;
}
