// The interfaces through which the user-interface layer reaches the platform: the system
// interface (time, log, cursors, clipboard), the file interface and the render interface, and
// the key identifiers and modifiers of its input functions.
#pragma once

#include "RmlTypes.h"

namespace Rml {

namespace Log {
enum Type { LT_ALWAYS = 0, LT_ERROR, LT_ASSERT, LT_WARNING, LT_INFO, LT_DEBUG, LT_MAX };
// Formats the message and hands it to the installed system interface's LogMessage (to stderr
// when none is installed).
void Message(Type type, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace Log

class SystemInterface {
public:
    virtual ~SystemInterface();
    // Seconds since some fixed moment; 0 by default.
    virtual double GetElapsedTime();
    // Copies input into translated; returns the number of substitutions (0).
    virtual int TranslateString(String& translated, const String& input);
    // A path relative to the document's directory becomes relative to the working directory.
    virtual void JoinPath(String& translated_path, const String& document_path, const String& path);
    // Writes the message to stderr; true lets the caller go on.
    virtual bool LogMessage(Log::Type type, const String& message);
    virtual void SetMouseCursor(const String& cursor_name);
    virtual void SetClipboardText(const String& text);
    virtual void GetClipboardText(String& text);
    virtual void ActivateKeyboard(Vector2f caret_position, float line_height);
    virtual void DeactivateKeyboard();
    // Asked every few milliseconds while a trial layout runs (see LayoutBudget): false gives
    // the layout up at once and leaves the document as it was, for a program that is ending
    // (its window was closed). Asked as often while a layout or a drawing is made in this
    // process, which goes on whatever the answer: there it lets the interface read the window's
    // events, and end the program when it is asked to. True by default.
    virtual bool KeepWaitingForLayout();
};

class FileInterface {
public:
    virtual ~FileInterface();
    virtual FileHandle Open(const String& path) = 0;
    virtual void Close(FileHandle file) = 0;
    virtual size_t Read(void* buffer, size_t size, FileHandle file) = 0;
    virtual bool Seek(FileHandle file, long offset, int origin) = 0;
    virtual size_t Tell(FileHandle file) = 0;
    virtual size_t Length(FileHandle file);
};

// What the layer draws with. Geometry is compiled once and drawn many times; textures are
// loaded from files or generated from premultiplied RGBA bytes. The operations after
// SetScissorRegion have defaults that do nothing (or hand out no handle).
class RenderInterface {
public:
    virtual ~RenderInterface();
    virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
    virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
    virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;
    virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
    virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
    virtual void ReleaseTexture(TextureHandle texture) = 0;
    virtual void EnableScissorRegion(bool enable) = 0;
    virtual void SetScissorRegion(Rectanglei region) = 0;
    virtual void EnableClipMask(bool enable);
    virtual void RenderToClipMask(ClipMaskOperation operation, CompiledGeometryHandle geometry, Vector2f translation);
    virtual void SetTransform(const Matrix4f* transform);
    virtual LayerHandle PushLayer();
    virtual void CompositeLayers(LayerHandle source, LayerHandle destination, BlendMode blend_mode,
                                 Span<const CompiledFilterHandle> filters);
    virtual void PopLayer();
    virtual TextureHandle SaveLayerAsTexture();
    virtual CompiledFilterHandle SaveLayerAsMaskImage();
    virtual CompiledFilterHandle CompileFilter(const String& name, const Dictionary& parameters);
    virtual void ReleaseFilter(CompiledFilterHandle filter);
    virtual CompiledShaderHandle CompileShader(const String& name, const Dictionary& parameters);
    virtual void RenderShader(CompiledShaderHandle shader, CompiledGeometryHandle geometry, Vector2f translation,
                              TextureHandle texture);
    virtual void ReleaseShader(CompiledShaderHandle shader);
};

// Builds the four corners of a rectangle (origin top-left, clockwise from it) with texture
// coordinates (0, 0) to (1, 1) as two triangles, indices 0, 3, 1 and 1, 3, 2.
namespace MeshUtilities {
void GenerateQuad(std::vector<Vertex>& vertices, std::vector<int>& indices, Vector2f origin, Vector2f dimensions,
                  ColourbPremultiplied colour, Vector2f top_left_texcoord = {0, 0},
                  Vector2f bottom_right_texcoord = {1, 1});
}

namespace Input {
// Key identifiers as the context's key input takes them.
enum KeyIdentifier : unsigned char {
    KI_UNKNOWN = 0,
    KI_SPACE = 1,
    KI_0 = 2, KI_1, KI_2, KI_3, KI_4, KI_5, KI_6, KI_7, KI_8, KI_9,
    KI_A = 12, KI_B, KI_C, KI_D, KI_E, KI_F, KI_G, KI_H, KI_I, KI_J, KI_K, KI_L, KI_M,
    KI_N, KI_O, KI_P, KI_Q, KI_R, KI_S, KI_T, KI_U, KI_V, KI_W, KI_X, KI_Y, KI_Z,
    KI_SEMICOLON = 38,
    KI_PLUS = 39,
    KI_COMMA = 40,
    KI_MINUS = 41,
    KI_PERIOD = 42,
    KI_SLASH = 43,
    KI_BACKQUOTE = 44,
    KI_OPEN_BRACKET = 45,
    KI_BACKSLASH = 46,
    KI_CLOSE_BRACKET = 47,
    KI_QUOTE = 48,
    KI_NUMPAD0 = 51, KI_NUMPAD1, KI_NUMPAD2, KI_NUMPAD3, KI_NUMPAD4, KI_NUMPAD5, KI_NUMPAD6,
    KI_NUMPAD7, KI_NUMPAD8, KI_NUMPAD9,
    KI_NUMPADENTER = 61,
    KI_MULTIPLY = 62,
    KI_ADD = 63,
    KI_SUBTRACT = 65,
    KI_DECIMAL = 66,
    KI_DIVIDE = 67,
    KI_NUMPAD_EQUALS = 68,
    KI_BACK = 69,
    KI_TAB = 70,
    KI_CLEAR = 71,
    KI_RETURN = 72,
    KI_PAUSE = 73,
    KI_CAPITAL = 74,
    KI_ESCAPE = 81,
    KI_PRIOR = 86,
    KI_NEXT = 87,
    KI_END = 88,
    KI_HOME = 89,
    KI_LEFT = 90,
    KI_UP = 91,
    KI_RIGHT = 92,
    KI_DOWN = 93,
    KI_INSERT = 98,
    KI_DELETE = 99,
    KI_HELP = 100,
    KI_F1 = 107, KI_F2, KI_F3, KI_F4, KI_F5, KI_F6, KI_F7, KI_F8, KI_F9, KI_F10, KI_F11, KI_F12,
    KI_F13, KI_F14, KI_F15,
    KI_NUMLOCK = 131,
    KI_SCROLL = 132,
    KI_LSHIFT = 138,
    KI_RSHIFT = 139,
    KI_LCONTROL = 140,
    KI_RCONTROL = 141,
    KI_LMENU = 142,
    KI_RMENU = 143,
    KI_LMETA = 175,
    KI_RMETA = 176,
};

enum KeyModifier { KM_CTRL = 1, KM_SHIFT = 2, KM_ALT = 4, KM_META = 8, KM_CAPSLOCK = 16, KM_NUMLOCK = 32 };
}  // namespace Input

}  // namespace Rml
