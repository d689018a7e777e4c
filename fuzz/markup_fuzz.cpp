// Launcher documents from any markup: parsed against the launcher's data model, laid out by the
// layout engine, focused and hovered, laid out again and unloaded.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "launcher_layer_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    fuzz_launcher_layer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLauncherLayer& layer = fuzz_launcher_layer();
    Rml::String markup(reinterpret_cast<const char*>(data), size);
    Rml::ElementDocument* document = layer.context->LoadDocumentFromMemory(markup, fuzz_scratch_dir() + "/fuzz.rml");
    if (document) fuzz_exercise_document(document);
    return 0;
}
