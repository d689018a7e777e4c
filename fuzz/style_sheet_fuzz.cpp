// Style sheets from any file: translated, then linked from a small launcher document as
// launcher.rcss is, and laid out by the layout engine with it. A sheet that is refused gives no
// rules; one that is taken gives rules without a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "launcher_layer_fuzz.h"

static const char document_markup[] =
    "<rml><head><link type=\"text/rcss\" href=\"sheet.rcss\"/></head><body data-model=\"launcher\">"
    "<div id=\"header\" class=\"panel\"><h1>{{game_name}}</h1><p class=\"big\">{{rom_title}}</p></div>"
    "<div class=\"row\"><span class=\"key\">Size</span><span class=\"value long\">{{rom_size}}</span></div>"
    "<select id=\"p1src\"><option value=\"none\">None</option><option value=\"kbd\" selected=\"\">Keyboard</option></select>"
    "<button id=\"play\" data-event-click=\"play\">Play</button>"
    "<div class=\"modal\" data-if=\"show_skip_modal\"><button>OK</button></div></body></rml>";

static std::string document_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    fuzz_launcher_layer();
    document_path = fuzz_write_file("doc.rml", reinterpret_cast<const uint8_t*>(document_markup), sizeof document_markup - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rml::String sheet(reinterpret_cast<const char*>(data), size);
    Rml::String error;
    Rml::String translated = Rml::TranslateStyleSheet(sheet, error);
    if (!error.empty() && !translated.empty()) fuzz_fail("a refused style sheet gave rules");
    if (translated.find('\0') != Rml::String::npos) fuzz_fail("a NUL byte in a translated style sheet");

    fuzz_write_file("sheet.rcss", data, size);
    Rml::ElementDocument* document = fuzz_launcher_layer().context->LoadDocument(document_path);
    if (!document) fuzz_fail("the document did not load with the sheet");
    fuzz_exercise_document(document);
    return 0;
}
