// synthetic_image MANIFEST_DIR OUT.nes [--layout DIR] [SEED [EXIT_PERCENT]]
//
// Writes the synthetic image of a manifest (synthetic_maker.h): every fact of the manifest holds
// in it, around the bytes of the stated layout under DIR when one is given. Prints what it
// placed; a fact it cannot place, or a layout that contradicts itself, is reported and the exit
// status is 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "manifest.h"
#include "stated_layout.h"
#include "synthetic_maker.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string layout_dir;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--layout") {
            layout_dir = args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            break;
        }
    if (args.size() < 2 || args.size() > 4) {
        std::fprintf(stderr, "usage: synthetic_image MANIFEST_DIR OUT.nes [--layout DIR] [SEED [EXIT_PERCENT]]\n");
        return 2;
    }
    Manifest manifest;
    std::string error;
    if (!load_manifest(args[0], manifest, &error)) {
        std::fprintf(stderr, "synthetic_image: %s\n", error.c_str());
        return 1;
    }
    StatedLayout layout;
    if (!layout_dir.empty() && !load_layout(layout_dir, layout, &error)) {
        std::fprintf(stderr, "synthetic_image: the stated layout contradicts itself:\n%s\n", error.c_str());
        return 1;
    }
    // Fewer returns in the filler make longer decodes: a heavier build, for measuring costs.
    uint64_t seed = args.size() >= 3 ? std::strtoull(args[2].c_str(), nullptr, 0) : SYNTHETIC_DEFAULT_SEED;
    int exit_percent = args.size() == 4 ? std::atoi(args[3].c_str()) : SYNTHETIC_DEFAULT_EXIT_PERCENT;
    SyntheticImage image;
    bool ok = make_synthetic_image(manifest, layout_dir.empty() ? nullptr : &layout, seed, exit_percent, image);
    std::printf("synthetic_image: %s; %zu stated bytes\n", image.summary.c_str(), layout.bytes.size());
    for (const std::string& c : image.conflicts) std::fprintf(stderr, "synthetic_image: cannot place %s\n", c.c_str());
    std::vector<uint8_t> file = synthetic_ines_file(image.prg);
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    if (!out) {
        std::fprintf(stderr, "synthetic_image: cannot write %s\n", args[1].c_str());
        return 1;
    }
    return ok ? 0 : 1;
}
