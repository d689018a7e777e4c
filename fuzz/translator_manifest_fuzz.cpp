// The translator's manifest reader on any text: one file read and the cross-record checks.
// Every refusal must say why, naming the file and line, quote nothing that is not printable, and
// quote no long value whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Manifest manifest;
    std::string error;
    bool accepted = parse_manifest_text(text, "fuzz.txt", "fuzz", manifest, &error) &&
                    check_manifest(manifest, &error);
    if (!accepted && error.empty()) __builtin_trap();  // a refusal without a reason
    // The message shows every byte of the text that is no printing character escaped.
    for (char c : error)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    // A message quotes at most two words of a line, each cut to its first bytes when it is long.
    if (error.size() > 1024) __builtin_trap();
    return 0;
}
