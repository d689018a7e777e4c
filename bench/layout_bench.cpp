// The launcher's layout timed: its own document and style sheet, and the largest and slowest
// pairs of files it accepts, each loaded with the launcher's data model and laid out at
// 1024x768 without a window (the layout needs none; drawing is not timed). For each pair it
// prints the time to load the document, to lay it out the first time, and to lay it out again
// after a change of view (the median of several), with the steps of selector matching counted
// for it and what the launcher said about it. Each layout of a new state of the document is
// tried first within the layout budget, and the times include the trial. The pairs the
// launcher refuses, or gives up at the budget, are timed too: what one given up costs is bounded
// by the budget (twice: with its style sheets and without). For the launcher's own files it
// prints the processor time their trials took, the reference layout's (the median of five) and
// the budget that follows from it: the margin their layouts have on this machine.
//
//   corvatine_layout_bench ASSET_DIR WORK_DIR [LAYOUTS]
//
// ASSET_DIR holds the launcher's files (the build's launcher/ directory); WORK_DIR receives the
// generated pairs. LAYOUTS is how many times each pair is laid out again (10 unless given).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_files.h"
#include "nes_launcher.h"
#include "rml_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Messages of the layer, kept for the report.
class QuietSystemInterface : public Rml::SystemInterface {
public:
    std::vector<std::string> messages;
    bool LogMessage(Rml::Log::Type, const Rml::String& message) override {
        messages.push_back(message);
        return true;
    }
};

struct Pair {
    std::string name;
    std::string dir;  // of the pair's files, under the work directory
    std::string document;     // launcher.rml
    std::string style_sheet;  // launcher.rcss
    std::string long_value;   // the ROM's title, shown in a box that cuts it with an ellipsis
};

struct Timing {
    bool loaded = false;
    bool given_up = false;  // its layout passed the layout budget even without its style sheets
    double load_ms = 0, first_ms = 0, again_ms = 0, counting_ms = 0;
    // The processor time of the trials: the first layout's, and the most of the layouts again.
    double first_trial_s = 0, most_trial_again_s = 0;
    double reference_s = 0;  // the reference layout's processor time (the median of five), when asked
    Rml::MatchingWork work;
    size_t elements = 0;
    std::string markup;  // what the engine got at the last layout
};

bool generated_content(const std::vector<Rml::SelectorShape>& shapes) {
    return std::any_of(shapes.begin(), shapes.end(), [](const Rml::SelectorShape& shape) { return shape.generated_content; });
}

// The selectors of the pair's style sheet and of the document's own <style>, as the launcher reads
// them; false when either does not translate.
bool selector_shapes(const std::string& document, const std::string& style_sheet, std::vector<Rml::SelectorShape>& shapes) {
    Rml::String error;
    size_t open = document.find("<style>"), close = document.find("</style>");
    if (open != std::string::npos && close != std::string::npos)
        Rml::TranslateStyleSheet(document.substr(open + 7, close - open - 7), error, &shapes);
    Rml::TranslateStyleSheet(style_sheet, error, &shapes);
    return error.empty();
}

// The steps of matching the pair's style sheet (with the document's own <style>) against the
// markup the document gave the layout engine, as if both were given; the most there are when
// the style sheet is refused for another bound.
Rml::MatchingWork matching_work(const std::string& document, const std::string& style_sheet, const std::string& markup) {
    std::vector<Rml::SelectorShape> shapes;
    if (!selector_shapes(document, style_sheet, shapes)) return {UINT64_MAX, UINT64_MAX};
    return Rml::CountMatchingWork(Rml::ReadLayoutTree(markup, generated_content(shapes)), shapes, {UINT64_MAX - 1, UINT64_MAX - 1});
}

// The time the launcher takes to count that work before a layout, up to its bounds.
double counting_ms(const std::string& document, const std::string& style_sheet, const std::string& markup) {
    std::vector<Rml::SelectorShape> shapes;
    selector_shapes(document, style_sheet, shapes);
    Clock::time_point start = Clock::now();
    Rml::CountMatchingWork(Rml::ReadLayoutTree(markup, generated_content(shapes)), shapes,
                           {Rml::MatchingMaxSteps, Rml::MatchingMaxDeclarations});
    return ms_since(start);
}

// Loads the pair as the launcher does, with its data model, and lays it out once and then again
// after each of layouts_again changes of view, unless only asked whether it loads.
int layouts_again = 10;

Timing time_pair(const Pair& pair, const std::string& assets, const std::string& work, QuietSystemInterface& system,
                 bool load_only = false, bool measure_reference = false) {
    std::string dir = work + "/" + pair.dir;
    std::filesystem::create_directories(dir);
    write_file(dir + "/launcher.rml", pair.document);
    write_file(dir + "/launcher.rcss", pair.style_sheet);

    nes_launcher::LauncherFileInterface files;
    Rml::SetSystemInterface(&system);
    Rml::SetFileInterface(&files);
    Rml::Initialise();
    Rml::LoadFontFace(assets + "/fonts/LatoLatin-Regular.ttf");
    Rml::LoadFontFace(assets + "/fonts/LatoLatin-Bold.ttf");
    Rml::Context* context = Rml::CreateContext("launcher", {1024, 768});
    nes_launcher::NesLauncherSettings settings;
    nes_launcher::LauncherView view;
    nes_launcher::init_view(view, nes_launcher::GameInfo{}, true);
    nes_launcher::refresh_settings_labels(view, settings);
    nes_launcher::build_source_options(view.p1_options, 0, {});
    nes_launcher::build_source_options(view.p2_options, 1, {});
    view.rom_loaded = !pair.long_value.empty();
    view.rom_title = pair.long_value;
    nes_launcher::LauncherSession session{settings, view};
    Rml::DataModelConstructor constructor = context->CreateDataModel("launcher");
    nes_launcher::bind_launcher_model(constructor, session);
    Rml::DataModelHandle model = constructor.GetModelHandle();

    Timing timing;
    Clock::time_point start = Clock::now();
    Rml::ElementDocument* document = context->LoadDocument(dir + "/launcher.rml");
    timing.load_ms = ms_since(start);
    timing.loaded = document != nullptr;
    if (document && !load_only) {
        document->Show();
        start = Clock::now();
        context->Update();
        timing.first_ms = ms_since(start);
        timing.first_trial_s = Rml::LastTrialReport().seconds;
        // Switching between the dashboard and the settings lays the whole document out again.
        std::vector<double> again;
        for (int i = 0; i < layouts_again; ++i) {
            view.view = i % 2 ? "dashboard" : "settings";
            model.DirtyAllVariables();
            start = Clock::now();
            context->Update();
            again.push_back(ms_since(start));
            timing.most_trial_again_s = std::max(timing.most_trial_again_s, Rml::LastTrialReport().seconds);
        }
        std::sort(again.begin(), again.end());
        timing.given_up = document->IsLayoutGivenUp();
        timing.again_ms = again[again.size() / 2];
        timing.markup = document->LayoutMarkup();
        timing.elements = Rml::ReadLayoutTree(timing.markup).nodes.size();
        timing.work = matching_work(pair.document, pair.style_sheet, timing.markup);
        timing.counting_ms = counting_ms(pair.document, pair.style_sheet, timing.markup);
        if (measure_reference) {
            std::vector<double> reference;
            for (int i = 0; i < 5; ++i) reference.push_back(Rml::MeasureReferenceLayout());
            std::sort(reference.begin(), reference.end());
            timing.reference_s = reference[2];
        }
    }
    Rml::Shutdown();
    return timing;
}

// The document with markup added at the end of its body.
std::string with_body_end(const std::string& document, const std::string& added) {
    std::string changed = document;
    changed.insert(changed.rfind("</body>"), added);
    return changed;
}

// The document with the most repeats of unit at the end of its body that the launcher takes.
std::string most_repeats(const std::string& document, const std::string& unit, const std::string& assets, const std::string& work,
                         QuietSystemInterface& system) {
    int low = 0, high = 1;
    auto taken = [&](int n) {
        Pair trial{"trial", "trial", with_body_end(document, repeat(unit, n)), "", ""};
        return time_pair(trial, assets, work, system, true).loaded;
    };
    while (taken(high)) low = high, high *= 2;
    while (high - low > 1) {
        int middle = (low + high) / 2;
        (taken(middle) ? low : high) = middle;
    }
    return with_body_end(document, repeat(unit, low));
}

// The sheet with the most rules made from rule (its '#' numbered) that keep the steps of
// matching against the document's markup within the bound.
std::string most_rules(const std::string& document, const std::string& sheet, const std::string& rule, const std::string& assets,
                       const std::string& work, QuietSystemInterface& system) {
    std::string markup = time_pair(Pair{"trial", "trial", document, sheet, ""}, assets, work, system).markup;
    auto rules = [&](int n) {
        std::string out = sheet;
        for (int i = 0; i < n; ++i) {
            std::string numbered = rule;
            numbered.replace(numbered.find('#'), 1, std::to_string(i));
            out += numbered;
        }
        return out;
    };
    auto within = [&](int n) {
        Rml::MatchingWork work = matching_work(document, rules(n), markup);
        return work.steps <= Rml::MatchingMaxSteps && work.declarations <= Rml::MatchingMaxDeclarations;
    };
    int low = 0, high = 1;
    while (within(high)) low = high, high *= 2;
    while (high - low > 1) {
        int middle = (low + high) / 2;
        (within(middle) ? low : high) = middle;
    }
    return rules(low);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::atoi(argv[3]) < 1)) {
        std::fprintf(stderr, "usage: corvatine_layout_bench ASSET_DIR WORK_DIR [LAYOUTS]\n");
        return 2;
    }
    if (argc == 4) layouts_again = std::atoi(argv[3]);
    const std::string assets = argv[1], work = argv[2];
    const std::string own_document = read_file(assets + "/launcher.rml");
    const std::string own_sheet = read_file(assets + "/launcher.rcss");
    if (own_document.empty() || own_sheet.empty()) {
        std::fprintf(stderr, "corvatine_layout_bench: no launcher.rml or launcher.rcss in %s\n", assets.c_str());
        return 1;
    }
    QuietSystemInterface system;

    // A rule of 21 simple selectors joined by descendant combinators, on 40 or 30 nested
    // blocks: the engine would try every way of placing the blocks among the paragraph's
    // ancestors.
    const std::string long_rule = "section " + repeat("div ", 19) + "p { color: red; }\n";
    auto nested = [](int levels) { return repeat("<div>", levels) + "<p>deep</p>" + repeat("</div>", levels); };
    // Data bindings up to their bounds: data-for nested 7 deep over the three sources of a player
    // would make 3^7 copies, and the ROM's title of 32 KiB is cut with an ellipsis in its box, which
    // lays the document out twice.
    const std::string copies = "<div>" + repeat("<span data-for=\"o : p1_options\">", 7) + "{{o.label}} " +
                               repeat("</span>", 7) + "</div>";
    const std::string title = repeat("x ", 16 * 1024);
    const std::string wordy = most_repeats(with_body_end(own_document, copies), "x ", assets, work, system);
    // Everything at once: as many blocks as a document may hold, each with a word, the rest of
    // the text, the copies and the long title, rules of many declarations and sibling rules up
    // to the bounds of matching.
    const std::string crowded = most_repeats(
        most_repeats(with_body_end(own_document, copies), "<div>x</div>", assets, work, system), "x ", assets, work, system);
    const std::string crowded_sheet =
        most_rules(crowded,
                   most_rules(crowded, own_sheet, "div.c# { color: red; }\ndiv { " + repeat("color: red; ", 10) + "}\n", assets, work,
                              system),
                   "div.s# ~ div ~ div { color: red; }\n", assets, work, system);
    const std::string blocky = most_repeats(own_document, "<div></div>", assets, work, system);
    const std::string deep = with_body_end(own_document, nested(100));
    const std::string siblings = with_body_end(own_document, "<div>" + repeat("<div>x</div>", 100) + "</div>");

    std::vector<Pair> pairs = {
        {"the launcher's own files", "", own_document, own_sheet, ""},
        {"the most text accepted, with nested copies and a long title cut to fit, one-part rules up to the matching bound", "", wordy,
         most_rules(wordy, own_sheet, "p.c#, p { color: red; }\n", assets, work, system), title},
        {"everything at its bound at once", "", crowded, crowded_sheet, title},
        {"the most blocks accepted, one-part rules up to the matching bound", "", blocky,
         most_rules(blocky, own_sheet, "div.c#, div { color: red; }\n", assets, work, system), ""},
        {"100 sibling blocks, sibling rules up to the matching bound", "", siblings,
         most_rules(siblings, own_sheet, "div.s# ~ div ~ div { color: red; }\n", assets, work, system), ""},
        {"100 nested blocks, descendant rules up to the matching bound", "", deep,
         most_rules(deep, own_sheet, "section.c# div div p { color: red; }\n", assets, work, system), ""},
        {"21 descendant selectors, 40 nested blocks", "", with_body_end(own_document, nested(40)), own_sheet + long_rule, ""},
        {"21 descendant selectors, 30 nested blocks", "", with_body_end(own_document, nested(30)), own_sheet + long_rule, ""},
        {"a document of 10 MB", "", with_body_end(own_document, "<p>" + repeat("lorem ipsum ", 10 * 1024 * 1024 / 12) + "</p>"),
         own_sheet, ""},
    };
    // Pairs within every bound counted ahead that the layout engine would take tens of seconds
    // or gigabytes over: each layout is given up at the layout budget, or the fonts' bounds keep
    // it small. (The image through twelve spellings of its path needs the window's render
    // interface; its window test covers it.)
    std::string classes, compound, sibling_rules, sizes_body, sizes_rules;
    for (int i = 0; i < 30; ++i) classes += "k" + std::to_string(i) + " ", compound += ".k" + std::to_string(i);
    for (int i = 0; i < 60; ++i) sibling_rules += "p.q" + std::to_string(i) + " + span { }\n";
    for (int i = 0; i < 300; ++i) {
        sizes_body += "<p class=\"f" + std::to_string(i) + "\">ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789</p>";
        sizes_rules += ".f" + std::to_string(i) + " { font-size: " + std::to_string(213 + i) + "px; }\n";
    }
    const std::string words = repeat("w ", 30000);
    std::vector<Pair> hostile = {
        {"a block of 20,000 classes around 1,000 spans, five rules of 30 classes", "",
         with_body_end(own_document, "<div class=\"" + classes + repeat("x ", 20000 - 30) + "\">" + repeat("<span></span>", 1000) + "</div>"),
         own_sheet + repeat(compound + " span { }\n", 5), ""},
        {"30,000 words before 1,000 spans, 60 sibling rules", "",
         with_body_end(own_document, "<div>" + words + repeat("<span></span>", 1000) + "</div>"), own_sheet + sibling_rules, ""},
        {"30,000 words before 1,500 spans, 100 nth-child rules", "",
         with_body_end(own_document, "<div>" + words + repeat("<span></span>", 1500) + "</div>"),
         own_sheet + repeat("span:nth-child(3n+7) { }\n", 100), ""},
        {"30 nested :not() around an attribute value of 200 KB, 300 spans", "", with_body_end(own_document, repeat("<span></span>", 300)),
         own_sheet + "span" + repeat(":not(", 30) + "[title=\"" + std::string(200000, 'v') + "\"]" + repeat(")", 30) + " { }\n", ""},
        {"300 font sizes from 213 to 512 px on 62 glyphs each", "", with_body_end(own_document, sizes_body), own_sheet + sizes_rules, ""},
    };
    pairs.insert(pairs.end(), hostile.begin(), hostile.end());
    for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& pair = pairs[i];
        pair.dir = "pair" + std::to_string(i + 1);
        system.messages.clear();
        Timing timing = time_pair(pair, assets, work, system, false, i == 0);
        std::string said;
        for (const std::string& message : system.messages)
            if (message.find("steps") != std::string::npos || message.find("more than") != std::string::npos ||
                message.find("larger than") != std::string::npos) {
                // What it said, without the directory of the pair's files.
                std::string shown = message;
                const std::string files = work + "/" + pair.dir + "/";
                for (size_t at; (at = shown.find(files)) != std::string::npos;) shown.erase(at, files.size());
                said = said.empty() ? shown : said + "; " + shown;
            }
        if (timing.loaded && timing.given_up)
            std::printf("[Bench] %s: load %.1f ms, layout given up after %.1f ms; said: %s\n", pair.name.c_str(), timing.load_ms,
                        timing.first_ms, said.c_str());
        else if (timing.loaded)
            std::printf("[Bench] %s: load %.1f ms, first layout %.1f ms, layout again %.1f ms; %zu bytes of markup, %zu "
                        "elements, %llu steps of matching, %llu declarations applied (counted in %.1f ms)%s%s\n",
                        pair.name.c_str(), timing.load_ms, timing.first_ms, timing.again_ms, timing.markup.size(),
                        timing.elements, static_cast<unsigned long long>(timing.work.steps),
                        static_cast<unsigned long long>(timing.work.declarations), timing.counting_ms, said.empty() ? "" : "; said: ",
                        said.c_str());
        else
            std::printf("[Bench] %s: refused in %.1f ms; said: %s\n", pair.name.c_str(), timing.load_ms, said.c_str());
        if (i == 0) {
            // The margin of the launcher's own files under the time a layout may take.
            const Rml::LayoutBudget& budget = Rml::GetLayoutBudget();
            const double allowed = std::max(budget.seconds, budget.reference_layouts * timing.reference_s);
            const double most = std::max(timing.first_trial_s, timing.most_trial_again_s);
            std::printf("[Bench] %s, in trials: the first layout %.3f s of processor time, a layout again at most %.3f s; the "
                        "reference layout %.3f s, so a layout may take %.3f s, %.1f times what they took\n",
                        pair.name.c_str(), timing.first_trial_s, timing.most_trial_again_s, timing.reference_s, allowed,
                        most > 0 ? allowed / most : 0.0);
        }
    }
    return 0;
}
