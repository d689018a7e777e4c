// Data-binding expressions from any text, against the launcher's data model: evaluated as the
// value of a binding, inside a text's {{ }}, with the aliases of a data-for, and read for the
// names they use as a binding and as an event call.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz_support.h"
#include "launcher_layer_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    fuzz_launcher_layer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLauncherLayer& layer = fuzz_launcher_layer();
    Rml::String expression(reinterpret_cast<const char*>(data), size);
    const std::map<Rml::String, Rml::String> none;
    const std::map<Rml::String, Rml::String> for_aliases = {{"opt", "p1_options[1]"}, {"i", "1"}};
    Rml::EvaluateExpression(expression, *layer.model, none);
    Rml::EvaluateExpression(expression, *layer.model, for_aliases).Get<Rml::String>();
    Rml::InterpolateText("a {{" + expression + "}} b", *layer.model, for_aliases);
    Rml::ExpressionNames names;
    Rml::CollectExpressionNames(expression, false, names);
    Rml::CollectExpressionNames(expression, true, names);
    for (const Rml::String& found : Rml::FindInterpolations(expression)) {
        if (found.size() >= expression.size()) fuzz_fail("an interpolation longer than its text");
        Rml::CollectExpressionNames(found, false, names);
    }
    return 0;
}
