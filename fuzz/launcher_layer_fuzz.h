// Shared by the fuzz targets of the launcher's own readers: the user-interface layer started
// once, quiet, reading files through the launcher's file interface, with the launcher's font
// when the system has it, and a context whose data model "launcher" is the launcher's own,
// bound to a view with both players' options filled.
#pragma once

#include "nes_launcher.h"
#include "rml_internal.h"

struct FuzzLauncherLayer {
    nes_launcher::NesLauncherSettings settings;
    nes_launcher::LauncherView view;
    nes_launcher::LauncherSession session{settings, view};
    Rml::Context* context = nullptr;
    Rml::DataModel* model = nullptr;
};

// Starts the layer on first use; stops the fuzzer when it cannot.
FuzzLauncherLayer& fuzz_launcher_layer();

// Lays out a loaded document, moves the focus and the mouse over it as a user would (no click:
// the launcher's events act on files and the loop), marks the model dirty and lays it out
// again, then unloads it. Stops the fuzzer when a layout hands the engine a NUL byte.
void fuzz_exercise_document(Rml::ElementDocument* document);
