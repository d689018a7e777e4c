// Fonts: faces loaded with FreeType, instances per pixel size, and each instance's glyphs
// rasterised on first use into an alpha atlas that is drawn as a texture.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cctype>
#include <cstring>

#include "rml_internal.h"

namespace Rml {

// Owns a loaded FreeType face together with the bytes it was read from. The destructor body runs
// before the members are destroyed, so FT_Done_Face happens while data is still alive.
class FontFace {
public:
    FT_Face face = nullptr;
    std::vector<byte> data;  // FreeType reads the face from this memory while it exists
    String family;           // lower case
    bool bold = false;
    bool italic = false;
    // Faces loaded as fallbacks are chosen when no family in a requested list is loaded.
    bool fallback = false;
    ~FontFace() {
        if (face) FT_Done_Face(face);
    }
};

namespace {

// Lower-cases one byte at a time, so only ASCII letters change.
String lower(String text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

String trim_family(String name) {
    // Strips spaces, tabs and both kinds of quote from the ends and lower-cases the rest. For
    // example, " 'Open Sans'" becomes "open sans", and a name made only of these characters gives
    // an empty string.
    size_t start = name.find_first_not_of(" \t\"'");
    size_t end = name.find_last_not_of(" \t\"'");
    return start == String::npos ? String() : lower(name.substr(start, end - start + 1));
}

// Decodes one UTF-8 character at text[i], advancing i; malformed bytes give U+FFFD.
uint32_t next_codepoint(const String& text, size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) return c;
    // The lead byte gives the count of continuation bytes. A stray continuation byte (0x80 to
    // 0xBF) gives U+FFFD.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    // The mask keeps the lead byte's payload bits. For example, C3 A9 gives 3 from C3 (mask 0x1F),
    // then (3 << 6) | 0x29 = 0xE9. On a truncated sequence, i stops at the offending byte, so that
    // byte is decoded next.
    uint32_t code = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return code;
}

}  // namespace

// ---- Instances -------------------------------------------------------------------------------

FontInstance::FontInstance(FontFace* face, int pixel_size) : face_(face), pixel_size_(pixel_size) {
    // If the size cannot be set, all metrics keep their defaults.
    if (!Select()) return;
    const FT_Size_Metrics& m = face_->face->size->metrics;
    // Metrics are 26.6 fixed point, and adding 63 before the shift rounds up. For example, 1000
    // becomes (1000 + 63) >> 6 = 16.
    ascent_ = int((m.ascender + 63) >> 6);
    descent_ = int((-m.descender + 63) >> 6);
    line_height_ = int((m.height + 63) >> 6);
    x_height_ = pixel_size_ / 2;
    // The x-height defaults to half the pixel size and is replaced by the bearing of 'x'. This
    // call also enrolls the instance with MayRasterise.
    if (const GlyphInfo* x = Glyph('x')) x_height_ = x->bearing_y;
}

FontInstance::~FontInstance() { ReleaseTexture(); }

bool FontInstance::Select() { return FT_Set_Pixel_Sizes(face_->face, 0, FT_UInt(pixel_size_)) == 0; }

bool FontInstance::GrowAtlas(int new_height) {
    // The engine's byte budget is charged only for the growth. AtlasGrew is reported only when an
    // atlas already existed.
    size_t have = atlas_.size(), want = size_t(atlas_width_) * size_t(new_height);
    if (!GetFontEngine().TakeAtlasBytes(want - have)) return false;
    atlas_.resize(want, 0);
    if (have) GetFontEngine().AtlasGrew();
    atlas_height_ = new_height;
    return true;
}

// Shelf packing that leaves a 1-pixel gap after each glyph and between shelves. A glyph that does
// not fit the current shelf starts a new one at x 1. The atlas height starts at 256 rows and
// doubles up to 4096; for example, a glyph reaching row 300 needs 512. Nothing is changed: the
// caller commits the results.
bool FontInstance::Place(int width, int height, int& x, int& y, int& shelf_height, int& atlas_height) const {
    if (width + 2 > atlas_width_) return false;
    x = shelf_x_;
    y = shelf_y_;
    shelf_height = shelf_height_;
    if (x + width + 1 > atlas_width_) {
        x = 1;
        y += shelf_height + 1;
        shelf_height = 0;
    }
    atlas_height = atlas_.empty() ? 256 : atlas_height_;
    while (y + height + 1 > atlas_height && atlas_height < 4096) atlas_height *= 2;
    return y + height + 1 <= atlas_height;
}

// Each codepoint is looked up once. Failed or unplaced results are cached as well, so a glyph that
// finds no room is never tried again.
const GlyphInfo* FontInstance::Glyph(uint32_t codepoint) {
    auto it = glyphs_.find(codepoint);
    if (it != glyphs_.end()) return &it->second;
    if (!Select()) return nullptr;
    FT_Face face = face_->face;
    GlyphInfo glyph;
    // A size past the bounds is only measured: its advances come from the font's metrics
    // without loading the glyphs' outlines (light hinting leaves advances as they are).
    if (!GetFontEngine().MayRasterise(this)) {
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face, FT_Get_Char_Index(face, codepoint), FT_LOAD_TARGET_LIGHT, &advance) != 0) return nullptr;
        // FT_Get_Advance gives a 16.16 value here, and adding 0x8000 rounds to the nearest pixel.
        // For example, 10.5 px gives 11.
        glyph.advance = int((advance + 0x8000) >> 16);
        return &glyphs_.emplace(codepoint, glyph).first->second;
    }
    if (FT_Load_Char(face, codepoint, FT_LOAD_TARGET_LIGHT) != 0) return nullptr;
    // A 26.6 advance, rounded to the nearest pixel by adding 32.
    glyph.advance = int((face->glyph->advance.x + 32) >> 6);
    // A glyph is rasterised only when its bitmap (from the outline's box, as FreeType
    // rasterises it) finds room in the atlas within the bounds: rasterising a large glyph costs
    // far more than measuring it.
    int x = 0, y = 0, shelf_height = 0, atlas_height = 0;
    bool room = true;
    if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_BBox box;
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        int width = int(((box.xMax + 63) >> 6) - (box.xMin >> 6)), height = int(((box.yMax + 63) >> 6) - (box.yMin >> 6));
        room = width > 0 && height > 0 && Place(width, height, x, y, shelf_height, atlas_height) &&
               (size_t(atlas_width_) * size_t(atlas_height) == atlas_.size() || GrowAtlas(atlas_height)) &&
               FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT) == 0;
    }
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    glyph.width = int(bitmap.width);
    glyph.height = int(bitmap.rows);
    glyph.bearing_x = face->glyph->bitmap_left;
    glyph.bearing_y = face->glyph->bitmap_top;
    // Placed for the bitmap as it came (a bitmap font's has no outline before it).
    bool placed = room && glyph.width > 0 && glyph.height > 0 && bitmap.pixel_mode == FT_PIXEL_MODE_GRAY &&
                  Place(glyph.width, glyph.height, x, y, shelf_height, atlas_height) &&
                  (size_t(atlas_width_) * size_t(atlas_height) == atlas_.size() || GrowAtlas(atlas_height));
    if (placed) {
        glyph.atlas_x = x;
        glyph.atlas_y = y;
        for (int row = 0; row < glyph.height; ++row)
            std::memcpy(&atlas_[size_t(glyph.atlas_y + row) * atlas_width_ + glyph.atlas_x], bitmap.buffer + row * bitmap.pitch,
                        size_t(glyph.width));
        // The packing cursor advances only after a glyph is actually copied in.
        shelf_x_ = x + glyph.width + 1;
        shelf_y_ = y;
        shelf_height_ = std::max(shelf_height, glyph.height);
        atlas_changed_ = true;
    } else {
        // A glyph without a place in the atlas keeps its advance and is not drawn.
        glyph.width = glyph.height = 0;
    }
    return &glyphs_.emplace(codepoint, glyph).first->second;
}

int FontInstance::Kerning(uint32_t left, uint32_t right) {
    FT_Face face = face_->face;
    if (!FT_HAS_KERNING(face) || !Select()) return 0;
    FT_Vector delta{};
    if (FT_Get_Kerning(face, FT_Get_Char_Index(face, left), FT_Get_Char_Index(face, right), FT_KERNING_DEFAULT,
                       &delta) != 0)
        return 0;
    // Kerning is shifted from 26.6 units, which rounds down to whole pixels.
    return int(delta.x >> 6);
}

int FontInstance::TextWidth(const String& utf8) {
    int width = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t code = next_codepoint(utf8, i);
        // There is no kerning before the first character. A codepoint without a glyph adds no
        // width.
        if (previous) width += Kerning(previous, code);
        if (const GlyphInfo* glyph = Glyph(code)) width += glyph->advance;
        previous = code;
    }
    return width;
}

TextureHandle FontInstance::Texture(RenderInterface* render_interface) {
    if (!render_interface || atlas_.empty()) return 0;
    // The texture is reused until the atlas changes or another render interface asks for it.
    if (texture_ && !atlas_changed_ && texture_owner_ == render_interface) return texture_;
    ReleaseTexture();
    // White with the glyph's coverage as alpha, premultiplied.
    std::vector<uint32_t> rgba(atlas_.size());
    const byte* alpha = atlas_.data();
    uint32_t* out = rgba.data();
    // Multiplying by 0x01010101 copies the coverage byte into all four channels; for example, 0x80
    // becomes 0x80808080.
    for (size_t i = 0, n = atlas_.size(); i < n; ++i) out[i] = alpha[i] * 0x01010101u;
    texture_ = render_interface->GenerateTexture(Span<const byte>(reinterpret_cast<const byte*>(rgba.data()), rgba.size() * 4),
                                                 {atlas_width_, atlas_height_});
    texture_owner_ = render_interface;
    atlas_changed_ = false;
    return texture_;
}

void FontInstance::ReleaseTexture() {
    if (texture_ && texture_owner_) texture_owner_->ReleaseTexture(texture_);
    texture_ = 0;
    texture_owner_ = nullptr;
    // Marking the atlas as changed makes the next Texture call rebuild the texture.
    atlas_changed_ = true;
}

// ---- The engine --------------------------------------------------------------------------------

FontEngine& GetFontEngine() {
    static FontEngine engine;
    return engine;
}

bool FontEngine::Start() {
    if (library_) return true;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    library_ = library;
    return true;
}

// The first FontMaxRasterisedSizes instances to ask may rasterise. Since an instance is a face at
// one size, this counts face and size pairs. Later instances are only measured, and the warning is
// logged once.
bool FontEngine::MayRasterise(const FontInstance* instance) {
    if (std::find(rasterising_.begin(), rasterising_.end(), instance) != rasterising_.end()) return true;
    if (int(rasterising_.size()) < FontMaxRasterisedSizes) {
        rasterising_.push_back(instance);
        return true;
    }
    if (!said_past_sizes_)
        Log::Message(Log::LT_WARNING, "Text is set in more than %d font sizes: text in the further sizes (%dpx first) is not drawn.",
                     FontMaxRasterisedSizes, instance->size());
    said_past_sizes_ = true;
    return false;
}

// Atlas bytes are counted across all instances against FontMaxAtlasBytes. Requests that would pass
// it are refused, and the warning is logged once.
bool FontEngine::TakeAtlasBytes(size_t bytes) {
    if (atlas_bytes_ + bytes <= FontMaxAtlasBytes) {
        atlas_bytes_ += bytes;
        return true;
    }
    if (!said_past_bytes_)
        Log::Message(Log::LT_WARNING, "The glyphs of the text would take more than %zu MiB: those past it are not drawn.",
                     FontMaxAtlasBytes >> 20);
    said_past_bytes_ = true;
    return false;
}

void FontEngine::Stop() {
    rasterising_.clear();
    atlas_bytes_ = 0;
    said_past_sizes_ = said_past_bytes_ = false;
    // Instances refer to faces, so they go first, and FreeType is shut down last.
    instances_.clear();
    faces_.clear();
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
    library_ = nullptr;
}

void FontEngine::ReleaseTextures() {
    for (auto& [key, instance] : instances_) instance->ReleaseTexture();
}

bool FontEngine::LoadFace(const String& path, bool fallback) {
    if (!library_) return false;
    FileInterface* files = GetFileInterface();
    FileHandle file = files->Open(path);
    if (!file) {
        Log::Message(Log::LT_ERROR, "Failed to load font face from '%s': the file does not open.", path.c_str());
        return false;
    }
    auto face = std::make_unique<FontFace>();
    size_t length = files->Length(file);
    // Font files of the launcher are a few hundred kilobytes; anything huge is no font of ours.
    if (length == 0 || length > (64u << 20)) {
        files->Close(file);
        Log::Message(Log::LT_ERROR, "Failed to load font face from '%s': size %zu.", path.c_str(), length);
        return false;
    }
    face->data.resize(length);
    size_t read = files->Read(face->data.data(), length, file);
    files->Close(file);
    if (read != length ||
        FT_New_Memory_Face(static_cast<FT_Library>(library_), face->data.data(), FT_Long(length), 0, &face->face) != 0) {
        // Resetting the handle keeps ~FontFace from freeing a face that was never created.
        face->face = nullptr;
        Log::Message(Log::LT_ERROR, "Failed to load font face from '%s': not a font.", path.c_str());
        return false;
    }
    face->family = lower(face->face->family_name ? face->face->family_name : "");
    face->bold = (face->face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    face->italic = (face->face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    face->fallback = fallback;
    faces_.push_back(std::move(face));
    return true;
}

String FontEngine::DefaultFamily() const { return faces_.empty() ? "sans-serif" : faces_.front()->family; }

FontInstance* FontEngine::Instance(const String& families, int pixel_size, int weight, bool italic) {
    if (faces_.empty()) return nullptr;
    // The size is clamped to 1 to 512 px. Weights of 600 and above count as bold.
    pixel_size = std::clamp(pixel_size, 1, 512);
    bool want_bold = weight >= 600;
    FontFace* best = nullptr;
    int best_score = -1;
    size_t start = 0;
    // The first family of the list that is loaded; within it the face closest in weight and style.
    while (start <= families.size() && !best) {
        size_t comma = families.find(',', start);
        String family = trim_family(families.substr(start, comma == String::npos ? String::npos : comma - start));
        for (auto& face : faces_) {
            if (face->family != family) continue;
            // A matching weight outweighs a matching style. For example, with bold wanted, a bold
            // roman face scores 2 while a regular italic face scores 1.
            int score = (face->bold == want_bold ? 2 : 0) + (face->italic == italic ? 1 : 0);
            if (score > best_score) best = face.get(), best_score = score;
        }
        if (comma == String::npos) break;
        start = comma + 1;
    }
    if (!best) {
        for (auto& face : faces_)
            if (face->fallback && face->bold == want_bold) best = face.get();
        if (!best) {
            for (auto& face : faces_) {
                int score = (face->bold == want_bold ? 2 : 0) + (face->italic == italic ? 1 : 0);
                if (score > best_score) best = face.get(), best_score = score;
            }
        }
    }
    // Instances are cached per face and clamped size, so each pair is created once and lives until
    // Stop.
    auto& slot = instances_[{best, pixel_size}];
    if (!slot) slot = std::make_unique<FontInstance>(best, pixel_size);
    return slot.get();
}

}  // namespace Rml
