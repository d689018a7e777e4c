// make_dispatch_table LABELS OUT.cpp [--stubs STUBS.cpp]
//
// Builds the dispatcher's table from a list of translation labels (one per line, '#' starts a
// comment). With --stubs it also writes a stand-in for every translation that reports its own
// label to stand_in_called(), for tests that run the runtime without a cartridge.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dispatch_table_builder.h"
#include "output_file.h"

using namespace dispatch_builder;

static std::string stubs_cpp(const Table& table) {
    std::string out = "// Generated stand-in translations. Do not edit.\n";
    out += "void stand_in_called(const char* label);\n\n";
    for (const TranslationLabel& label : table.labels) {
        out += "void " + label.text + "() { stand_in_called(\"" + label.text + "\"); }\n";
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--stubs")) {
        std::fprintf(stderr, "usage: make_dispatch_table LABELS OUT.cpp [--stubs STUBS.cpp]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    std::vector<TranslationLabel> labels;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        std::string text = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        TranslationLabel label;
        if (!parse_label(text, label)) {
            std::fprintf(stderr, "%s:%d: not a translation label: %s\n", argv[1], number, text.c_str());
            return 1;
        }
        labels.push_back(label);
    }
    Table table;
    std::string error;
    if (!build_table(labels, table, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!write_file_if_changed(argv[2], emit_cpp(table), &error) ||
        (argc == 5 && !write_file_if_changed(argv[4], stubs_cpp(table), &error))) {
        std::fprintf(stderr, "make_dispatch_table: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
