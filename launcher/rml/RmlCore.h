// The layer's global state: the installed interfaces, start-up and shut-down, font faces and
// contexts.
#pragma once

#include "RmlContext.h"
#include "RmlInterfaces.h"

namespace Rml {

namespace Style {
enum class FontWeight : uint16_t { Auto = 0, Normal = 400, Bold = 700 };
}

void SetSystemInterface(SystemInterface* system_interface);
SystemInterface* GetSystemInterface();
void SetRenderInterface(RenderInterface* render_interface);
RenderInterface* GetRenderInterface();
void SetFileInterface(FileInterface* file_interface);
// The installed file interface, or the built-in one that reads files through stdio.
FileInterface* GetFileInterface();

// Starts the layer: the font engine. False (with a logged error) when it cannot start.
bool Initialise();
// Destroys every context and font and forgets the installed interfaces.
void Shutdown();

// Loads a font face (TrueType or OpenType) from a file; its family and style come from the
// file. False (with a logged error) when the file cannot be read or is no font.
bool LoadFontFace(const String& file_path, bool fallback_face = false,
                  Style::FontWeight weight = Style::FontWeight::Auto);

// A new context of the given size drawing through the given render interface, else the
// installed one; null when the layer is not started or the name is taken. A context without
// any render interface lays out and takes input but draws nothing.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface = nullptr,
                       void* text_input_handler = nullptr);
Context* GetContext(const String& name);
bool RemoveContext(const String& name);

// What one layout of a document may cost. The layout engine spends time and memory in ways that
// no count made ahead of it follows (how it compares classes, finds siblings, reads selectors
// again, sizes fonts), so each layout of a new state of a document is first run as a trial in
// a copy of the process, which is ended once it passes either bound: the processor time it
// used, or the memory it took for itself (the pages it wrote, copied from the process's or new;
// seen as it grows while it runs, and counted in full when it ends). Only a layout whose
// trial ended within both is done for real; one past them is given up with a message, and the
// document is laid out without its style sheets, or, when even that is past them, not at all
// (ElementDocument::IsLayoutGivenUp). While a trial runs the system interface is asked every
// few milliseconds whether to wait on (SystemInterface::KeepWaitingForLayout).
//
// The processor time is counted by the kernel for the copy alone: time spent waiting for a
// processor on a busy machine is not in it. A copy past the seconds is measured against the
// reference layout, a page of the layer's own laid out in a copy as well: on a machine (or in
// a build) slower than the seconds suppose, the layout may take reference_layouts times what
// the reference takes there and then, and is tried again with that. Where no copy can be made
// (a limit on processes), or each copy waits without running, the layout is made without a
// trial, with a message: the bounds counted ahead of it still hold.
struct LayoutBudget {
    double seconds = 0.5;
    size_t memory_bytes = size_t(128) << 20;
    double reference_layouts = 10;  // 0: the seconds alone
    // The processor time the reference layout may take: ten times what the sanitizers' build
    // takes on a loaded machine. Past it the reference is ended and taken to have taken this
    // long, so that no budget passes reference_layouts times it, whatever holds the reference up.
    double reference_max_seconds = 2.0;
};
// The budget of every layout from now on; one of 0 seconds lays out without trials, unbounded
// (the fuzz targets, which look for slow files with a time limit of their own).
void SetLayoutBudget(const LayoutBudget& budget);
const LayoutBudget& GetLayoutBudget();
// True in the copy of the process that runs a trial layout: it must not draw, write or log.
bool IsLayoutTrial();

namespace StringUtilities {
// Text made safe to stand in markup as text: '&', '<' and '>' written as character references,
// so that it shows as it is and never opens an element.
String EncodeRml(const String& string);
}  // namespace StringUtilities

}  // namespace Rml
