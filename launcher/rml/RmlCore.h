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

namespace StringUtilities {
// Text made safe to stand in markup as text: '&', '<' and '>' written as character references,
// so that it shows as it is and never opens an element.
String EncodeRml(const String& string);
}  // namespace StringUtilities

}  // namespace Rml
