// The value types of the launcher's user-interface layer: vectors, rectangles, colours,
// matrices, vertices, spans, handles and the variant that carries parameters and data-model
// values. The layer provides the part of the interface library's API that the launcher and its
// OpenGL and SDL back ends use.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Rml {

using String = std::string;
using StringList = std::vector<String>;
using byte = unsigned char;

template <typename T>
struct Vector2 {
    T x{}, y{};
    constexpr Vector2() = default;
    constexpr Vector2(T x_, T y_) : x(x_), y(y_) {}
    constexpr Vector2 operator+(const Vector2& o) const { return {T(x + o.x), T(y + o.y)}; }
    constexpr Vector2 operator-(const Vector2& o) const { return {T(x - o.x), T(y - o.y)}; }
    constexpr Vector2 operator*(T s) const { return {T(x * s), T(y * s)}; }
    constexpr bool operator==(const Vector2& o) const { return x == o.x && y == o.y; }
    constexpr bool operator!=(const Vector2& o) const { return !(*this == o); }
};
using Vector2i = Vector2<int>;
using Vector2f = Vector2<float>;

// An axis-aligned rectangle given by its top-left corner p0 and bottom-right corner p1. A
// rectangle whose p1 lies left of or above p0 is no rectangle at all; (0, 0, -1, -1) is used
// for that.
template <typename T>
struct Rectangle {
    Vector2<T> p0, p1;
    static constexpr Rectangle FromCorners(Vector2<T> top_left, Vector2<T> bottom_right) {
        return Rectangle{top_left, bottom_right};
    }
    static constexpr Rectangle FromPositionSize(Vector2<T> position, Vector2<T> size) {
        return Rectangle{position, position + size};
    }
    static constexpr Rectangle MakeInvalid() { return Rectangle{{0, 0}, {T(-1), T(-1)}}; }
    constexpr T Left() const { return p0.x; }
    constexpr T Top() const { return p0.y; }
    constexpr T Right() const { return p1.x; }
    constexpr T Bottom() const { return p1.y; }
    constexpr T Width() const { return p1.x - p0.x; }
    constexpr T Height() const { return p1.y - p0.y; }
    constexpr bool Valid() const { return p0.x <= p1.x && p0.y <= p1.y; }
    // Whether the point lies inside; the right and bottom edges are outside.
    constexpr bool Contains(Vector2<T> point) const {
        return point.x >= p0.x && point.y >= p0.y && point.x < p1.x && point.y < p1.y;
    }
    constexpr bool operator==(const Rectangle& o) const { return p0 == o.p0 && p1 == o.p1; }
    constexpr bool operator!=(const Rectangle& o) const { return !(*this == o); }
};
using Rectanglei = Rectangle<int>;
using Rectanglef = Rectangle<float>;

// Colours as four bytes. The premultiplied kind has its red, green and blue already multiplied
// by alpha; the render interface blends only premultiplied colours.
template <bool premultiplied>
struct ColourRGBA {
    byte red = 0, green = 0, blue = 0, alpha = 255;
    constexpr ColourRGBA() = default;
    constexpr ColourRGBA(byte r, byte g, byte b, byte a = 255) : red(r), green(g), blue(b), alpha(a) {}
    constexpr bool operator==(const ColourRGBA& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    constexpr ColourRGBA<true> ToPremultiplied() const {
        if constexpr (premultiplied) return *this;
        else return {byte(red * alpha / 255), byte(green * alpha / 255), byte(blue * alpha / 255), alpha};
    }
};
using Colourb = ColourRGBA<false>;
using ColourbPremultiplied = ColourRGBA<true>;

// A 4x4 matrix of floats stored column after column.
struct Matrix4f {
    float m[16] = {};
    static Matrix4f Identity() {
        Matrix4f r;
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
        return r;
    }
    static Matrix4f FromColumns(const float (&columns)[4][4]) {
        Matrix4f r;
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row) r.m[c * 4 + row] = columns[c][row];
        return r;
    }
    float& at(int row, int column) { return m[column * 4 + row]; }
    float at(int row, int column) const { return m[column * 4 + row]; }
    const float* data() const { return m; }
    Matrix4f operator*(const Matrix4f& o) const {
        Matrix4f r;
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column) {
                float sum = 0;
                for (int k = 0; k < 4; ++k) sum += at(row, k) * o.at(k, column);
                r.at(row, column) = sum;
            }
        return r;
    }
};

// One vertex as the render interface receives it: 20 bytes, position at offset 0, the
// premultiplied colour at 8, the texture coordinate at 12.
struct Vertex {
    Vector2f position;
    ColourbPremultiplied colour;
    Vector2f tex_coord;
};
static_assert(sizeof(Vertex) == 20 && offsetof(Vertex, colour) == 8 && offsetof(Vertex, tex_coord) == 12);

// A view of contiguous elements owned elsewhere.
template <typename T>
class Span {
public:
    constexpr Span() = default;
    constexpr Span(T* data, size_t size) : data_(data), size_(size) {}
    template <typename Container>
    constexpr Span(Container& c) : data_(c.data()), size_(c.size()) {}
    constexpr T* data() const { return data_; }
    constexpr size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr T& operator[](size_t i) const { return data_[i]; }
    constexpr T* begin() const { return data_; }
    constexpr T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

// Opaque handles that the render interface hands out; 0 is none.
using CompiledGeometryHandle = uintptr_t;
using TextureHandle = uintptr_t;
using LayerHandle = uintptr_t;
using CompiledFilterHandle = uintptr_t;
using CompiledShaderHandle = uintptr_t;
using FileHandle = uintptr_t;

enum class BlendMode { Blend = 0, Replace = 1 };
enum class ClipMaskOperation { Set = 0, SetInverse = 1, Intersect = 2 };

// A number with its unit, as colour-stop positions arrive.
enum class Unit { NUMBER, PERCENT, PX };
struct NumericValue {
    float number = 0;
    Unit unit = Unit::NUMBER;
    bool operator==(const NumericValue& o) const { return number == o.number && unit == o.unit; }
};
struct ColorStop {
    ColourbPremultiplied color;
    NumericValue position;
    bool operator==(const ColorStop& o) const { return color == o.color && position == o.position; }
};
using ColorStopList = std::vector<ColorStop>;

// A value of one of a few kinds: parameters of filters and shaders, event parameters and the
// values of data-model variables.
class Variant {
public:
    enum Type { NONE, BOOL, INT, INT64, UINT, UINT64, FLOAT, DOUBLE, STRING, VECTOR2, COLOURB, COLORSTOPLIST };

    Variant() = default;
    Variant(bool v) : value_(v) {}
    Variant(int v) : value_(v) {}
    Variant(int64_t v) : value_(v) {}
    Variant(unsigned v) : value_(v) {}
    Variant(uint64_t v) : value_(v) {}
    Variant(float v) : value_(v) {}
    Variant(double v) : value_(v) {}
    Variant(const char* v) : value_(String(v)) {}
    Variant(String v) : value_(std::move(v)) {}
    Variant(Vector2f v) : value_(v) {}
    Variant(Colourb v) : value_(v) {}
    Variant(ColorStopList v) : value_(std::move(v)) {}

    Type GetType() const { return Type(value_.index()); }

    // The value converted to T where a conversion makes sense (numbers among themselves, text
    // to and from numbers, "true"/"false"); default_value otherwise.
    template <typename T>
    T Get(T default_value = T()) const;
    template <typename T>
    bool GetInto(T& out) const;

    bool operator==(const Variant& o) const { return value_ == o.value_; }

private:
    std::variant<std::monostate, bool, int, int64_t, unsigned, uint64_t, float, double, String,
                 Vector2f, Colourb, ColorStopList>
        value_;
};
using VariantList = std::vector<Variant>;
using Dictionary = std::unordered_map<String, Variant>;

// Text conversions shared by the variant and the style sheets: a colour as "#rgb", "#rrggbb",
// "#rrggbbaa", "rgb(r, g, b)" or "rgba(r, g, b, a)"; two numbers separated by a comma or
// spaces. Each returns false for text of another form.
bool ParseColour(const String& text, Colourb& out);
bool ParseVector2(const String& text, Vector2f& out);
bool ParseNumber(const String& text, double& out);

// One conversion of a variant's value of kind V into T (see Variant::Get). A number outside
// what an integer T holds, or not a number at all, converts to nothing.
template <typename T, typename V>
bool ConvertVariantValue(const V& v, T& out) {
    if constexpr (std::is_same_v<V, T>) {
        out = v;
        return true;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_floating_point_v<V>) {
        // [low, high) are the numbers whose whole part T holds; both bounds are exact doubles.
        constexpr double low = double(std::numeric_limits<T>::min());
        constexpr double high = 2.0 * double(std::numeric_limits<T>::max() / 2 + 1);
        if (!(double(v) >= low && double(v) < high)) return false;  // NaN too
        out = T(v);
        return true;
    } else if constexpr (std::is_arithmetic_v<T> && std::is_arithmetic_v<V>) {
        out = T(v);
        return true;
    } else if constexpr (std::is_arithmetic_v<T> && std::is_same_v<V, String>) {
        if constexpr (std::is_same_v<T, bool>) {
            if (v == "true") { out = true; return true; }
            if (v == "false") { out = false; return true; }
        }
        double number = 0;
        if (!ParseNumber(v, number)) return false;
        return ConvertVariantValue(number, out);
    } else if constexpr (std::is_same_v<T, String> && std::is_same_v<V, bool>) {
        out = std::to_string(int(v));
        return true;
    } else if constexpr (std::is_same_v<T, String> && std::is_integral_v<V>) {
        out = std::to_string(v);
        return true;
    } else if constexpr (std::is_same_v<T, String> && std::is_floating_point_v<V>) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%g", double(v));
        out = buffer;
        return true;
    } else if constexpr (std::is_same_v<T, Colourb> && std::is_same_v<V, String>) {
        return ParseColour(v, out);
    } else if constexpr (std::is_same_v<T, Vector2f> && std::is_same_v<V, String>) {
        return ParseVector2(v, out);
    } else {
        return false;
    }
}

template <typename T>
bool Variant::GetInto(T& out) const {
    return std::visit([&out](const auto& v) -> bool { return ConvertVariantValue(v, out); }, value_);
}

template <typename T>
T Variant::Get(T default_value) const {
    T out = default_value;
    if (!GetInto(out)) return default_value;
    return out;
}

}  // namespace Rml
