// The layer's global state, its default interfaces and the text conversions of its values.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rml_internal.h"

namespace Rml {

namespace {

// DefaultSystemInterface overrides nothing, so every call on it runs the SystemInterface defaults
// defined below; GetSystemInterface hands it out whenever no system interface is installed.
class DefaultSystemInterface final : public SystemInterface {};

// Reads files through stdio.
class DefaultFileInterface final : public FileInterface {
public:
    // A failed fopen gives a null pointer, which becomes handle 0, the same value
    // GuardedFileInterface::Open returns for a file it will not open.
    FileHandle Open(const String& path) override { return FileHandle(std::fopen(path.c_str(), "rb")); }
    void Close(FileHandle file) override { std::fclose(reinterpret_cast<FILE*>(file)); }
    size_t Read(void* buffer, size_t size, FileHandle file) override {
        return std::fread(buffer, 1, size, reinterpret_cast<FILE*>(file));
    }
    bool Seek(FileHandle file, long offset, int origin) override {
        return std::fseek(reinterpret_cast<FILE*>(file), offset, origin) == 0;
    }
    // ftell reports failure as -1, which is turned into 0 here, so a caller cannot tell a failed
    // Tell from the start of the file; the base Length inherits this.
    size_t Tell(FileHandle file) override {
        long position = std::ftell(reinterpret_cast<FILE*>(file));
        return position < 0 ? 0 : size_t(position);
    }
};

// Declared ahead so GuardedFileInterface can forward to it before Globals is defined.
FileInterface* installed_file_interface();

// The installed file interface as the layer uses it: a file that held a trial layout's copy up
// (see LayoutBudget) is not opened again, and in a copy the name of the file being opened is
// noted for the launcher to read, should the copy wait there.
class GuardedFileInterface final : public FileInterface {
public:
    // A file already marked as not answering is refused with handle 0 without touching the
    // installed interface; otherwise the FileOpening guard stays alive only for the duration of
    // the underlying Open, so the noted name covers just the time the open is in progress.
    FileHandle Open(const String& path) override {
        if (!FileAnswers(path)) return 0;
        FileOpening opening(path);
        return installed_file_interface()->Open(path);
    }
    // Every forwarding call looks the installed interface up again, so each reaches whichever
    // interface is installed at that moment.
    void Close(FileHandle file) override { installed_file_interface()->Close(file); }
    size_t Read(void* buffer, size_t size, FileHandle file) override { return installed_file_interface()->Read(buffer, size, file); }
    bool Seek(FileHandle file, long offset, int origin) override { return installed_file_interface()->Seek(file, offset, origin); }
    size_t Tell(FileHandle file) override { return installed_file_interface()->Tell(file); }
    size_t Length(FileHandle file) override { return installed_file_interface()->Length(file); }
};

// A null interface pointer here means the default is used; contexts are owned by name, so
// destroying an entry destroys that context with its documents.
struct Globals {
    SystemInterface* system_interface = nullptr;
    RenderInterface* render_interface = nullptr;
    FileInterface* file_interface = nullptr;
    DefaultSystemInterface default_system_interface;
    DefaultFileInterface default_file_interface;
    GuardedFileInterface guarded_file_interface;
    bool initialised = false;
    std::map<String, std::unique_ptr<Context>> contexts;
};

// A function-local static is built on first use, so any code that runs before main can still reach
// the globals.
Globals& globals() {
    static Globals g;
    return g;
}

FileInterface* installed_file_interface() {
    return globals().file_interface ? globals().file_interface : &globals().default_file_interface;
}

}  // namespace

// ---- Log -----------------------------------------------------------------------------------

void Log::Message(Type type, const char* format, ...) {
    // A trial layout's messages are those of the layout made after it.
    if (IsLayoutTrial()) return;
    // vsnprintf cuts longer messages to 1023 characters and always ends the buffer with a
    // terminator.
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    GetSystemInterface()->LogMessage(type, buffer);
}

// ---- Default interface behaviour -----------------------------------------------------------

SystemInterface::~SystemInterface() = default;
double SystemInterface::GetElapsedTime() { return 0; }
int SystemInterface::TranslateString(String& translated, const String& input) {
    translated = input;
    return 0;
}
// A path starting with '/' is kept as it is; any other path is appended after the last '/' or '\'
// of the document path, e.g. "ui/menu.rml" with "img/a.png" gives "ui/img/a.png", and a document
// path with no separator leaves the path unchanged.
void SystemInterface::JoinPath(String& translated_path, const String& document_path, const String& path) {
    if (!path.empty() && path[0] == '/') {
        translated_path = path;
        return;
    }
    size_t slash = document_path.find_last_of("/\\");
    translated_path = slash == String::npos ? path : document_path.substr(0, slash + 1) + path;
}
bool SystemInterface::LogMessage(Log::Type type, const String& message) {
    // Labels are indexed by Log::Type; a type at or beyond LT_MAX falls back to the first entry,
    // an empty label, and LT_ALWAYS is printed with no label at all.
    static const char* const names[] = {"", "Error", "Assert", "Warning", "Info", "Debug"};
    if (type == Log::LT_ALWAYS) std::fprintf(stderr, "%s\n", message.c_str());
    else std::fprintf(stderr, "[%s] %s\n", names[type < Log::LT_MAX ? type : 0], message.c_str());
    return true;
}
void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String&) {}
void SystemInterface::GetClipboardText(String& text) { text.clear(); }
void SystemInterface::ActivateKeyboard(Vector2f, float) {}
void SystemInterface::DeactivateKeyboard() {}
// By default the layer keeps waiting for a layout rather than giving up.
bool SystemInterface::KeepWaitingForLayout() { return true; }

FileInterface::~FileInterface() = default;
// Length saves the current position, seeks to the end to read the size, then seeks back, so
// reading can go on from where it was; e.g. at offset 10 in a 500-byte file it returns 500 and
// leaves the position at 10.
size_t FileInterface::Length(FileHandle file) {
    size_t current = Tell(file);
    Seek(file, 0, SEEK_END);
    size_t length = Tell(file);
    Seek(file, long(current), SEEK_SET);
    return length;
}

RenderInterface::~RenderInterface() = default;
void RenderInterface::EnableClipMask(bool) {}
void RenderInterface::RenderToClipMask(ClipMaskOperation, CompiledGeometryHandle, Vector2f) {}
void RenderInterface::SetTransform(const Matrix4f*) {}
// These defaults return handle 0 for layers, filters and shaders, so a render interface that
// overrides none of them yields no such objects.
LayerHandle RenderInterface::PushLayer() { return 0; }
void RenderInterface::CompositeLayers(LayerHandle, LayerHandle, BlendMode, Span<const CompiledFilterHandle>) {}
void RenderInterface::PopLayer() {}
TextureHandle RenderInterface::SaveLayerAsTexture() { return 0; }
CompiledFilterHandle RenderInterface::SaveLayerAsMaskImage() { return 0; }
CompiledFilterHandle RenderInterface::CompileFilter(const String&, const Dictionary&) { return 0; }
void RenderInterface::ReleaseFilter(CompiledFilterHandle) {}
CompiledShaderHandle RenderInterface::CompileShader(const String&, const Dictionary&) { return 0; }
void RenderInterface::RenderShader(CompiledShaderHandle, CompiledGeometryHandle, Vector2f, TextureHandle) {}
void RenderInterface::ReleaseShader(CompiledShaderHandle) {}

// The four vertices run top-left, top-right, bottom-right, bottom-left with matching texture
// corners; indices are offset by the vertices already present, so with four vertices in the buffer
// the two triangles become 4,7,5 and 5,7,6.
void MeshUtilities::GenerateQuad(std::vector<Vertex>& vertices, std::vector<int>& indices, Vector2f origin,
                                 Vector2f dimensions, ColourbPremultiplied colour, Vector2f top_left_texcoord,
                                 Vector2f bottom_right_texcoord) {
    int base = int(vertices.size());
    vertices.push_back({origin, colour, top_left_texcoord});
    vertices.push_back({{origin.x + dimensions.x, origin.y}, colour, {bottom_right_texcoord.x, top_left_texcoord.y}});
    vertices.push_back({origin + dimensions, colour, bottom_right_texcoord});
    vertices.push_back({{origin.x, origin.y + dimensions.y}, colour, {top_left_texcoord.x, bottom_right_texcoord.y}});
    for (int i : {0, 3, 1, 1, 3, 2}) indices.push_back(base + i);
}

// ---- Installed interfaces --------------------------------------------------------------------

void SetSystemInterface(SystemInterface* system_interface) { globals().system_interface = system_interface; }
SystemInterface* GetSystemInterface() {
    return globals().system_interface ? globals().system_interface : &globals().default_system_interface;
}
void SetRenderInterface(RenderInterface* render_interface) { globals().render_interface = render_interface; }
RenderInterface* GetRenderInterface() { return globals().render_interface; }
void SetFileInterface(FileInterface* file_interface) { globals().file_interface = file_interface; }
// Callers always receive the guarded wrapper, never the installed interface itself, so every open
// made through it goes through the FileAnswers check.
FileInterface* GetFileInterface() { return &globals().guarded_file_interface; }

// ---- Start and end ---------------------------------------------------------------------------

bool Initialise() {
    // A second call does nothing; if the font engine fails to start, initialised stays false and a
    // later call tries again.
    if (globals().initialised) return true;
    if (!GetFontEngine().Start()) {
        Log::Message(Log::LT_ERROR, "Could not start the font engine.");
        return false;
    }
    globals().initialised = true;
    return true;
}

void Shutdown() {
    Globals& g = globals();
    // Contexts go first, while the font engine is still running, since each context's destructor
    // releases its images through its own render interface.
    g.contexts.clear();  // documents, their geometry and images go with their contexts
    ForgetFilesNotAnswering();
    // Font textures are released before the engine stops; the interface pointers are then reset so
    // that the defaults apply until new ones are installed.
    GetFontEngine().ReleaseTextures();
    GetFontEngine().Stop();
    g.initialised = false;
    g.system_interface = nullptr;
    g.render_interface = nullptr;
    g.file_interface = nullptr;
}

bool LoadFontFace(const String& file_path, bool fallback_face, Style::FontWeight) {
    if (!globals().initialised) {
        Log::Message(Log::LT_ERROR, "Cannot load font face '%s' before the layer is started.", file_path.c_str());
        return false;
    }
    return GetFontEngine().LoadFace(file_path, fallback_face);
}

Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface, void*) {
    Globals& g = globals();
    if (!g.initialised) {
        Log::Message(Log::LT_ERROR, "Cannot create context '%s' before the layer is started.", name.c_str());
        return nullptr;
    }
    // A duplicate name is refused and the existing context is kept; a null render interface falls
    // back to the globally installed one, which may itself be null.
    if (g.contexts.count(name)) {
        Log::Message(Log::LT_WARNING, "A context named '%s' exists already.", name.c_str());
        return nullptr;
    }
    auto context = std::make_unique<Context>(name, dimensions, render_interface ? render_interface : g.render_interface);
    Context* raw = context.get();
    g.contexts[name] = std::move(context);
    return raw;
}

Context* GetContext(const String& name) {
    auto it = globals().contexts.find(name);
    return it == globals().contexts.end() ? nullptr : it->second.get();
}

// Removing a context destroys it, so any pointer previously returned by CreateContext or
// GetContext for that name must not be used afterwards.
bool RemoveContext(const String& name) { return globals().contexts.erase(name) != 0; }

// ---- Text conversions --------------------------------------------------------------------------

bool ParseNumber(const String& text, double& out) {
    // Whitespace is allowed on both sides of the number but nothing else; " 1.5 " gives 1.5, while
    // "1.5x" and "" fail and leave out untouched.
    const char* start = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    char* end = nullptr;
    double value = std::strtod(start, &end);
    if (end == start) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return false;
    out = value;
    return true;
}

bool ParseVector2(const String& text, Vector2f& out) {
    // "10, 20", "10 20" or with pixel units, "10px, 20px".
    String copy;
    // "px" or "dp" directly after a digit becomes a space and commas become spaces, so "10px,
    // 20px" turns into "10   20 ".
    for (size_t i = 0; i < text.size(); ++i) {
        if ((text.compare(i, 2, "px") == 0 || text.compare(i, 2, "dp") == 0) && i > 0 &&
            std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
            copy += ' ';
            ++i;
            continue;
        }
        copy += text[i] == ',' ? ' ' : text[i];
    }
    float x = 0, y = 0;
    char rest = 0;
    // sscanf returns 2 only when exactly two numbers are read and the %c finds no further
    // non-space character, so "10 20 30" gives 3 and "10" gives 1, and both fail.
    if (std::sscanf(copy.c_str(), " %f %f %c", &x, &y, &rest) != 2) return false;
    out = {x, y};
    return true;
}

bool ParseColour(const String& text, Colourb& out) {
    String t;
    // All whitespace is removed and letters are lowercased first, so "RGB( 1, 2, 3 )" parses like
    // "rgb(1,2,3)".
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) t += char(std::tolower(static_cast<unsigned char>(c)));
    if (!t.empty() && t[0] == '#') {
        String hex = t.substr(1);
        for (char c : hex)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        auto nibble = [&](size_t i) { return int(std::strtol(hex.substr(i, 1).c_str(), nullptr, 16)); };
        auto pair = [&](size_t i) { return int(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)); };
        // Each short-form digit is scaled by 17 so that f maps to 255; "#f80" gives (255, 136, 0,
        // 255). Lengths other than 3, 4, 6 or 8 are rejected.
        if (hex.size() == 3 || hex.size() == 4) {
            out = Colourb(byte(nibble(0) * 17), byte(nibble(1) * 17), byte(nibble(2) * 17),
                          byte(hex.size() == 4 ? nibble(3) * 17 : 255));
            return true;
        }
        if (hex.size() == 6 || hex.size() == 8) {
            out = Colourb(byte(pair(0)), byte(pair(2)), byte(pair(4)), byte(hex.size() == 8 ? pair(6) : 255));
            return true;
        }
        return false;
    }
    int r = 0, g = 0, b = 0, a = 255;
    char close = 0;
    // The character read after the last number must be ')'; the rgba alpha is read as an integer
    // on the same 0–255 scale as the colour channels.
    if (std::sscanf(t.c_str(), "rgba(%d,%d,%d,%d%c", &r, &g, &b, &a, &close) == 5 && close == ')') {
    } else if (std::sscanf(t.c_str(), "rgb(%d,%d,%d%c", &r, &g, &b, &close) == 4 && close == ')') {
    } else {
        return false;
    }
    // Out-of-range channels are clamped instead of rejected, so "rgb(300,-5,0)" gives (255, 0, 0,
    // 255).
    auto clamp = [](int v) { return byte(v < 0 ? 0 : v > 255 ? 255 : v); };
    out = Colourb(clamp(r), clamp(g), clamp(b), clamp(a));
    return true;
}

String StringUtilities::EncodeRml(const String& string) { return MarkupParser::EscapeText(string); }

}  // namespace Rml
