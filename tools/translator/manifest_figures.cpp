// manifest_figures DIR: checks a manifest and prints the figures of its translation set and of
// the dispatch table built from it.
#include <cstdio>

#include "figures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: manifest_figures MANIFEST_DIR\n");
        return 2;
    }
    Manifest manifest;
    dispatch_builder::Table table;
    std::string error;
    if (!load_manifest(argv[1], manifest, &error) || !build_dispatch_model(manifest, table, &error)) {
        std::fprintf(stderr, "manifest_figures: %s\n", error.c_str());
        return 1;
    }
    std::fputs(format_figures(compute_figures(manifest, table)).c_str(), stdout);
    return 0;
}
