// The translator on any image with a fixed manifest that uses every decode family and record
// kind: the input is laid at $C000 of the fixed bank (its first 2 KB) and at $8000 of bank 0
// (the next 2 KB), the rest of the cartridge is zero. Whatever the bytes, the translation either
// succeeds or stops with a reason; it never crashes, reads outside the image or runs away.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "rom.h"
#include "translate.h"

namespace {

const char* const manifest_text = R"(rom prg_banks=8 mapper=1
family code
family lin decode=linear opcode_1b_length=3
family swp decode=sweep
family ovl overlapping_targets=dispatch forward_targets=dispatch jmp_indirect=zero_page local_jmp_cycles=3 past_bank_end=ff
family jl jmp_to_entry=local
family jb jmp_to_entry=backward_local
family be body_entry_jumps=call
family lib library_branches=direct
translation func_C000 family=code
translation func_C010 family=lin
translation func_C020 family=swp
translation func_C030 family=ovl
translation func_C040 family=jl
translation func_C048 family=jb
translation func_C050 family=code
translation func_C070 family=code
translation func_C7F0 family=ovl
translation func_8000_b0 family=code
translation func_8010_b0 family=lin
translation func_8020_b0 family=lib
body body_C060 family=be
stub func_C060 body=body_C060 index=0
stub func_C068 body=body_C060 index=1
part part_C050 owner=func_C050 start=$C058
inline func_C010
table_jump unit=func_C000 cases=4
table_case unit=func_C000 case=1 mode=inline label=func_C020
table_case unit=func_C000 case=2 mode=body body=body_C060 index=1 label=func_C068
call site=$C070 mode=dispatched
branch site=$C030 mode=hold
trace site=$C002 returns=1 in=func_C000
end site=$C012 in=func_C010
pin site=$C040 opcode=$E8 in=func_C040
stack_return site=$C04E in=func_C048
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Manifest manifest;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        if (!parse_manifest_text(manifest_text, "fuzz.txt", "", manifest, &error) || !check_manifest(manifest, &error))
            __builtin_trap();  // the fixed manifest itself must hold
        loaded = true;
    }
    std::vector<uint8_t> file = {'N', 'E', 'S', 0x1A, 8, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    file.resize(16 + 8 * 0x4000, 0);
    for (size_t i = 0; i < size && i < 0x1000; ++i) file[16 + (i < 0x800 ? 7 * 0x4000 + i : i - 0x800)] = data[i];
    Rom rom;
    std::string error;
    if (!parse_rom(file, rom, &error)) __builtin_trap();
    // The records' flags of use belong to one translation.
    Manifest fresh = manifest;
    TranslationResult result;
    if (!translate(fresh, rom, 2, result, &error) && error.empty()) __builtin_trap();  // a refusal without a reason
    return 0;
}
