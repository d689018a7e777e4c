#include "launcher_layer_fuzz.h"

#include <filesystem>

#include "fuzz_support.h"
#include "launcher_files.h"

namespace {

// Messages of malformed input come at nearly every input; nobody reads them.
class QuietSystemInterface : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type, const Rml::String&) override { return true; }
};

}  // namespace

FuzzLauncherLayer& fuzz_launcher_layer() {
    static FuzzLauncherLayer* layer = nullptr;
    if (layer) return *layer;
    static QuietSystemInterface quiet;
    Rml::SetSystemInterface(&quiet);
    // The launcher's own file interface, so that a link to a device or a FIFO is refused as in
    // the launcher, not read until the fuzzer gives up.
    static nes_launcher::LauncherFileInterface files;
    Rml::SetFileInterface(&files);
    if (!Rml::Initialise()) fuzz_fail("the user-interface layer does not start");
    // Every layout in the fuzzer's own process, so that one too slow is found by its time limit.
    Rml::SetLayoutBudget({0, 0});
    if (std::filesystem::exists(FUZZ_FONT)) Rml::LoadFontFace(FUZZ_FONT);
    layer = new FuzzLauncherLayer;
    layer->context = Rml::CreateContext("fuzz", {640, 480});
    if (!layer->context) fuzz_fail("no context");
    Rml::DataModelConstructor constructor = layer->context->CreateDataModel("launcher");
    if (!nes_launcher::bind_launcher_model(constructor, layer->session)) fuzz_fail("the launcher's model does not bind");
    layer->model = constructor.GetModel();
    nes_launcher::build_source_options(layer->view.p1_options, 0, {"Pad One"});
    nes_launcher::build_source_options(layer->view.p2_options, 1, {"Pad One", "Pad Two"});
    layer->view.rom_title = "A title";
    return *layer;
}

void fuzz_exercise_document(Rml::ElementDocument* document) {
    FuzzLauncherLayer& layer = fuzz_launcher_layer();
    Rml::Context* context = layer.context;
    document->Show();
    context->Update();
    if (document->LayoutMarkup().find('\0') != Rml::String::npos) fuzz_fail("a NUL byte in the layout engine's markup");
    for (int i = 0; i < 3; ++i) context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    context->ProcessMouseMove(100, 100, 0);
    layer.view.view = layer.view.view == "dashboard" ? "settings" : "dashboard";
    layer.model->DirtyAllVariables();
    context->Update();
    if (document->LayoutMarkup().find('\0') != Rml::String::npos) fuzz_fail("a NUL byte in the layout engine's markup");
    context->ProcessMouseLeave();
    context->UnloadDocument(document);
    context->Update();
}
