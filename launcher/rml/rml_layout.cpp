// The layout of a document by the layout engine (litehtml): the document's elements are
// written as the engine's markup with their states as classes, the engine lays them out and
// draws them through the container below, which turns backgrounds, borders, images and text
// into geometry for the render interface.
#include <litehtml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "rml_internal.h"

namespace Rml {

namespace {

// No element has a look of its own until a style sheet gives it one; these rules only keep
// the head out of the layout and let the engine's own elements work.
const char* const master_style_sheet =
    "html, body { display: block; }"
    "head, title, link, style, script, rml-head, rml-title, rml-link, rml-style, rml-script { display: none; }"
    "img { display: inline-block; }"
    "table { display: table; } tr { display: table-row; } td, th { display: table-cell; }"
    "thead { display: table-header-group; } tbody { display: table-row-group; } tfoot { display: table-footer-group; }";

// The name under which the engine's markup links the document's style sheets.
constexpr const char* style_sheet_link = "rml-document-style-sheets";

struct FontHandle {
    FontInstance* instance;
    unsigned decoration;
    int ascent;
    int descent;
};

ColourbPremultiplied premultiplied(const litehtml::web_color& c) {
    return Colourb(c.red, c.green, c.blue, c.alpha).ToPremultiplied();
}

Rectanglei intersect(const Rectanglei& a, const Rectanglei& b) {
    if (!a.Valid()) return b;
    if (!b.Valid()) return a;
    Rectanglei r{{std::max(a.p0.x, b.p0.x), std::max(a.p0.y, b.p0.y)}, {std::min(a.p1.x, b.p1.x), std::min(a.p1.y, b.p1.y)}};
    if (r.p1.x < r.p0.x) r.p1.x = r.p0.x;
    if (r.p1.y < r.p0.y) r.p1.y = r.p0.y;
    return r;
}

// The outline of a rectangle with rounded corners, clockwise from the top-left corner's arc.
std::vector<Vector2f> rounded_outline(float x, float y, float w, float h, const float radius[4]) {
    constexpr int segments = 6;
    const float pi = 3.14159265f;
    std::vector<Vector2f> points;
    const Vector2f centres[4] = {{x + radius[0], y + radius[0]},
                                 {x + w - radius[1], y + radius[1]},
                                 {x + w - radius[2], y + h - radius[2]},
                                 {x + radius[3], y + h - radius[3]}};
    for (int corner = 0; corner < 4; ++corner) {
        float start = pi + corner * pi / 2;
        for (int s = 0; s <= segments; ++s) {
            float angle = start + (pi / 2) * float(s) / segments;
            points.push_back({centres[corner].x + radius[corner] * std::cos(angle),
                              centres[corner].y + radius[corner] * std::sin(angle)});
        }
    }
    return points;
}

// ---- The order in which elements are drawn ----

bool is_positioned(const litehtml::element::ptr& el) {
    return el->get_element_position() != litehtml::element_position_static;
}
// A positioned element with a z-index draws its subtree as one layer (a stacking context).
bool is_stacking_context(const litehtml::element::ptr& el) { return is_positioned(el) && el->get_zindex() != 0; }

struct PositionedLayer {
    litehtml::element::ptr element;
    std::vector<litehtml::element::ptr> flow;  // its descendants drawn with it
};

// Sorts the descendants of el that belong to the same stacking context: those in the normal
// flow, positioned elements without a z-index (each with the flow drawn with it), and nested
// stacking contexts, which are drawn whole.
void gather_layers(const litehtml::element::ptr& el, std::vector<litehtml::element::ptr>& flow,
                   std::vector<PositionedLayer>& positioned, std::vector<litehtml::element::ptr>& contexts) {
    for (size_t i = 0; i < el->get_children_count(); ++i) {
        litehtml::element::ptr child = el->get_child(int(i));
        if (!child) continue;
        if (is_stacking_context(child)) {
            contexts.push_back(child);
        } else if (is_positioned(child)) {
            size_t index = positioned.size();
            positioned.push_back({child, {}});
            std::vector<litehtml::element::ptr> own_flow;
            gather_layers(child, own_flow, positioned, contexts);
            positioned[index].flow = std::move(own_flow);
        } else {
            flow.push_back(child);
            gather_layers(child, flow, positioned, contexts);
        }
    }
}

// Appends the elements of the stacking context root in the order they are drawn: the root,
// contexts below it, the normal flow, positioned elements, then contexts above it by z-index
// (document order among equals). What is drawn later lies on top.
void append_paint_order(const litehtml::element::ptr& root, std::vector<litehtml::element::ptr>& out) {
    out.push_back(root);
    std::vector<litehtml::element::ptr> flow, contexts;
    std::vector<PositionedLayer> positioned;
    gather_layers(root, flow, positioned, contexts);
    std::stable_sort(contexts.begin(), contexts.end(),
                     [](const litehtml::element::ptr& a, const litehtml::element::ptr& b) { return a->get_zindex() < b->get_zindex(); });
    for (const auto& context : contexts)
        if (context->get_zindex() < 0) append_paint_order(context, out);
    out.insert(out.end(), flow.begin(), flow.end());
    for (const PositionedLayer& layer : positioned) {
        out.push_back(layer.element);
        out.insert(out.end(), layer.flow.begin(), layer.flow.end());
    }
    for (const auto& context : contexts)
        if (context->get_zindex() > 0) append_paint_order(context, out);
}

// The room kept between an element brought into view and the edge of what is seen.
constexpr float scroll_margin = 8;

// An element's border box from the engine's position of its content box, moved by (dx, dy). The
// sums are taken in double: a style sheet can give the engine places, paddings and borders near
// the ends of int.
Rectanglef border_box(const litehtml::element::ptr& el, const litehtml::position& pos, double dx = 0, double dy = 0) {
    double left = dx + pos.x - el->padding_left() - el->border_left();
    double top = dy + pos.y - el->padding_top() - el->border_top();
    double right = dx + pos.x + double(pos.width) + el->padding_right() + el->border_right();
    double bottom = dy + pos.y + double(pos.height) + el->padding_bottom() + el->border_bottom();
    return Rectanglef{{float(left), float(top)}, {float(right), float(bottom)}};
}

int clamp_to_int(int64_t v) {
    return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The boxes of the shown elements taken out of the flow: those fixed in the window (in window
// coordinates; what lies inside them does not scroll) and those placed absolutely outside any
// fixed one (in document coordinates).
struct OutOfFlowBoxes {
    std::vector<Rectanglef> fixed, absolute;
};
OutOfFlowBoxes out_of_flow_boxes(const litehtml::element::ptr& root) {
    OutOfFlowBoxes boxes;
    std::vector<litehtml::element::ptr> stack{root};
    while (!stack.empty()) {
        litehtml::element::ptr el = stack.back();
        stack.pop_back();
        if (!el->is_visible() || el->skip()) continue;
        litehtml::element_position position = el->get_element_position();
        if (position == litehtml::element_position_fixed) {
            boxes.fixed.push_back(border_box(el, el->get_position()));
            continue;
        }
        if (position == litehtml::element_position_absolute) boxes.absolute.push_back(border_box(el, el->get_placement()));
        for (size_t i = 0; i < el->get_children_count(); ++i) stack.push_back(el->get_child(int(i)));
    }
    return boxes;
}

// How far a bar fixed at the window's head and one at its foot reach into the window, over the
// columns from left to right. An element fixed against one edge and away from the other is such
// a bar; one that covers the whole height (a dialog's backdrop) is not.
struct Bars {
    float head = 0, foot = 0;
};
Bars fixed_bars(const std::vector<Rectanglef>& fixed, float height, float left, float right) {
    Bars bars;
    for (const Rectanglef& box : fixed) {
        if (box.Right() <= left || box.Left() >= right) continue;
        bool at_head = box.Top() <= 0.5f, at_foot = box.Bottom() >= height - 0.5f;
        if (at_head && !at_foot) bars.head = std::max(bars.head, box.Bottom());
        if (at_foot && !at_head) bars.foot = std::max(bars.foot, height - box.Top());
    }
    return bars;
}

}  // namespace

struct DocumentLayout::Impl final : public litehtml::document_container {
    explicit Impl(ElementDocument* document) : document(document) { engine_context.load_master_stylesheet(master_style_sheet); }
    ~Impl() { lh_document.reset(); }

    ElementDocument* document;
    litehtml::context engine_context;
    litehtml::document::ptr lh_document;
    std::unordered_map<int, Element*> by_id;
    std::unordered_map<int, litehtml::element::ptr> engine_elements;
    // Our elements in the order they are drawn, with the engine's element of each.
    std::vector<std::pair<Element*, litehtml::element::ptr>> paint_order;
    Vector2i viewport;
    String default_family;
    bool style_sheets_given = false;  // in this layout
    String style_sheets;              // what this layout gives the engine of the document's sheets

    // Geometry drawn from the last layout, in batches of one texture and one clip each.
    struct Batch {
        std::vector<Vertex> vertices;
        std::vector<int> indices;
        FontInstance* font = nullptr;
        TextureHandle image = 0;
        Rectanglei clip = Rectanglei::MakeInvalid();
        CompiledGeometryHandle geometry = 0;
    };
    std::vector<Batch> batches;
    bool geometry_built = false;
    RenderInterface* geometry_owner = nullptr;
    int geometry_generation = -1;
    float geometry_scroll = 0;
    std::vector<Rectanglei> clips;

    Batch& BatchFor(FontInstance* font, TextureHandle image) {
        Rectanglei clip = clips.empty() ? Rectanglei::MakeInvalid() : clips.back();
        if (batches.empty() || batches.back().font != font || batches.back().image != image || batches.back().clip != clip) {
            batches.emplace_back();
            batches.back().font = font;
            batches.back().image = image;
            batches.back().clip = clip;
        }
        return batches.back();
    }

    void Quad(Vector2f origin, Vector2f size, ColourbPremultiplied colour, FontInstance* font = nullptr,
              TextureHandle image = 0, Vector2f uv0 = {0, 0}, Vector2f uv1 = {1, 1}) {
        if (size.x <= 0 || size.y <= 0) return;
        Batch& batch = BatchFor(font, image);
        MeshUtilities::GenerateQuad(batch.vertices, batch.indices, origin, size, colour, uv0, uv1);
    }

    // A filled polygon (convex), as a fan around its first point.
    void Polygon(const std::vector<Vector2f>& points, ColourbPremultiplied colour) {
        if (points.size() < 3) return;
        Batch& batch = BatchFor(nullptr, 0);
        int base = int(batch.vertices.size());
        for (const Vector2f& p : points) batch.vertices.push_back({p, colour, {0, 0}});
        for (int i = 1; i + 1 < int(points.size()); ++i) {
            batch.indices.push_back(base);
            batch.indices.push_back(base + i);
            batch.indices.push_back(base + i + 1);
        }
    }

    // The band between two outlines of the same number of points.
    void Ring(const std::vector<Vector2f>& outer, const std::vector<Vector2f>& inner, ColourbPremultiplied colour) {
        if (outer.size() != inner.size() || outer.size() < 3) return;
        Batch& batch = BatchFor(nullptr, 0);
        int base = int(batch.vertices.size());
        int n = int(outer.size());
        for (int i = 0; i < n; ++i) {
            batch.vertices.push_back({outer[size_t(i)], colour, {0, 0}});
            batch.vertices.push_back({inner[size_t(i)], colour, {0, 0}});
        }
        for (int i = 0; i < n; ++i) {
            int a = base + 2 * i, b = base + 2 * ((i + 1) % n);
            for (int k : {a, a + 1, b, b, a + 1, b + 1}) batch.indices.push_back(k);
        }
    }

    // ---- The engine's container ----

    litehtml::uint_ptr create_font(const litehtml::tchar_t* face_name, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override {
        KeepAnsweringDuringLayout();
        FontInstance* instance = GetFontEngine().Instance(face_name ? face_name : "", size, weight,
                                                          italic == litehtml::fontStyleItalic);
        auto* handle = new FontHandle{instance, decoration, instance ? instance->ascent() : size * 4 / 5,
                                      instance ? instance->descent() : size / 5};
        if (fm) {
            fm->ascent = handle->ascent;
            fm->descent = handle->descent;
            fm->height = instance ? std::max(instance->line_height(), handle->ascent + handle->descent)
                                  : handle->ascent + handle->descent;
            fm->x_height = instance ? instance->x_height() : size / 2;
            fm->draw_spaces = false;
        }
        return litehtml::uint_ptr(handle);
    }
    void delete_font(litehtml::uint_ptr font) override { delete reinterpret_cast<FontHandle*>(font); }
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override {
        KeepAnsweringDuringLayout();
        auto* handle = reinterpret_cast<FontHandle*>(font);
        return handle && handle->instance ? handle->instance->TextWidth(text) : 0;
    }
    void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr font, litehtml::web_color color,
                   const litehtml::position& pos) override {
        KeepAnsweringDuringLayout();
        auto* handle = reinterpret_cast<FontHandle*>(font);
        if (!handle || !handle->instance || color.alpha == 0) return;
        FontInstance* instance = handle->instance;
        ColourbPremultiplied colour = premultiplied(color);
        // In double: a style sheet can place text near the ends of int.
        double pen = pos.x;
        double baseline = double(pos.y) + handle->ascent;
        String utf8 = text;
        uint32_t previous = 0;
        for (size_t i = 0; i < utf8.size();) {
            unsigned char c = static_cast<unsigned char>(utf8[i]);
            uint32_t code = c;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            code = extra ? c & (0x3F >> extra) : c;
            ++i;
            for (int k = 0; k < extra && i < utf8.size(); ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
            if (previous) pen += instance->Kerning(previous, code);
            previous = code;
            const GlyphInfo* glyph = instance->Glyph(code);
            if (!glyph) continue;
            if (glyph->width > 0) {
                float aw = float(instance->atlas_width()), ah = float(instance->atlas_height());
                Quad({float(pen + glyph->bearing_x), float(baseline - glyph->bearing_y)},
                     {float(glyph->width), float(glyph->height)}, colour, instance, 0,
                     {glyph->atlas_x / aw, glyph->atlas_y / ah},
                     {(glyph->atlas_x + glyph->width) / aw, (glyph->atlas_y + glyph->height) / ah});
            }
            pen += glyph->advance;
        }
        if (handle->decoration & litehtml::font_decoration_underline)
            Quad({float(pos.x), float(baseline + 1)}, {float(pen - pos.x), 1.0f}, colour);
        if (handle->decoration & litehtml::font_decoration_linethrough)
            Quad({float(pos.x), float(baseline - handle->ascent / 3)}, {float(pen - pos.x), 1.0f}, colour);
    }
    int pt_to_px(int pt) const override {
        KeepAnsweringDuringLayout();
        return clamp_to_int(int64_t(pt) * 96 / 72);
    }
    int get_default_font_size() const override { return 16; }
    const litehtml::tchar_t* get_default_font_name() const override { return default_family.c_str(); }
    void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
        Quad({float(marker.pos.x), float(marker.pos.y)}, {float(marker.pos.width), float(marker.pos.height)},
             premultiplied(marker.color));
    }
    void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override {
        if (src && document->context_) document->context_->GetImage(src);
    }
    void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& size) override {
        size.width = size.height = 0;
        if (!src || !document->context_) return;
        const Context::Image& image = document->context_->GetImage(src);
        size.width = image.dimensions.x;
        size.height = image.dimensions.y;
    }
    void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
        KeepAnsweringDuringLayout();
        if (!bg.image.empty()) {
            const Context::Image& image = document->context_->GetImage(bg.image);
            if (!image.texture) return;
            Quad({float(bg.position_x), float(bg.position_y)}, {float(bg.image_size.width), float(bg.image_size.height)},
                 ColourbPremultiplied(255, 255, 255, 255), nullptr, image.texture);
            return;
        }
        if (bg.color.alpha == 0) return;
        const litehtml::position& box = bg.clip_box;
        const litehtml::border_radiuses& r = bg.border_radius;
        float radius[4] = {float(r.top_left_x), float(r.top_right_x), float(r.bottom_right_x), float(r.bottom_left_x)};
        ClampRadii(radius, float(box.width), float(box.height));
        if (radius[0] <= 0 && radius[1] <= 0 && radius[2] <= 0 && radius[3] <= 0) {
            Quad({float(box.x), float(box.y)}, {float(box.width), float(box.height)}, premultiplied(bg.color));
            return;
        }
        Polygon(rounded_outline(float(box.x), float(box.y), float(box.width), float(box.height), radius),
                premultiplied(bg.color));
    }
    static void ClampRadii(float radius[4], float w, float h) {
        for (int i = 0; i < 4; ++i) radius[i] = std::clamp(radius[i], 0.0f, std::min(w, h) / 2);
    }
    static bool shows(const litehtml::border& b) {
        return b.width > 0 && b.color.alpha > 0 && b.style != litehtml::border_style_none &&
               b.style != litehtml::border_style_hidden;
    }
    void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& pos, bool) override {
        float x = float(pos.x), y = float(pos.y), w = float(pos.width), h = float(pos.height);
        float radius[4] = {float(b.radius.top_left_x), float(b.radius.top_right_x), float(b.radius.bottom_right_x),
                           float(b.radius.bottom_left_x)};
        ClampRadii(radius, w, h);
        bool rounded = radius[0] > 0 || radius[1] > 0 || radius[2] > 0 || radius[3] > 0;
        if (rounded && shows(b.top)) {
            // One colour around a rounded box: the band between the outer and the inner outline.
            float lw = float(b.left.width), tw = float(b.top.width), rw = float(b.right.width), bw = float(b.bottom.width);
            float inner_radius[4];
            for (int i = 0; i < 4; ++i) inner_radius[i] = std::max(0.0f, radius[i] - std::max({lw, tw, rw, bw}));
            Ring(rounded_outline(x, y, w, h, radius),
                 rounded_outline(x + lw, y + tw, w - lw - rw, h - tw - bw, inner_radius), premultiplied(b.top.color));
            return;
        }
        // Each side is a trapezoid between the outer and the inner edge, so that sides of
        // different colours meet on the corners' diagonals.
        float lw = float(b.left.width), tw = float(b.top.width), rw = float(b.right.width), bw = float(b.bottom.width);
        Vector2f o0{x, y}, o1{x + w, y}, o2{x + w, y + h}, o3{x, y + h};
        Vector2f i0{x + lw, y + tw}, i1{x + w - rw, y + tw}, i2{x + w - rw, y + h - bw}, i3{x + lw, y + h - bw};
        if (shows(b.top)) Polygon({o0, o1, i1, i0}, premultiplied(b.top.color));
        if (shows(b.right)) Polygon({o1, o2, i2, i1}, premultiplied(b.right.color));
        if (shows(b.bottom)) Polygon({o2, o3, i3, i2}, premultiplied(b.bottom.color));
        if (shows(b.left)) Polygon({o3, o0, i0, i3}, premultiplied(b.left.color));
    }
    void set_caption(const litehtml::tchar_t*) override {}
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
    void set_cursor(const litehtml::tchar_t*) override {}
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
        for (char& c : text) {
            if (tt == litehtml::text_transform_uppercase) c = char(std::toupper(static_cast<unsigned char>(c)));
            else if (tt == litehtml::text_transform_lowercase) c = char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    // The document's style sheets, asked for by the one link of the engine's markup; once per
    // layout, so that a sheet that imports that name imports nothing (and not itself for ever).
    void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring&) override {
        if (url != style_sheet_link || style_sheets_given) return;
        style_sheets_given = true;
        text = style_sheets;
    }
    void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool valid_x, bool valid_y) override {
        Rectanglei clip{{valid_x ? pos.x : -100000, valid_y ? pos.y : -100000},
                        {valid_x ? clamp_to_int(int64_t(pos.x) + pos.width) : 100000,
                         valid_y ? clamp_to_int(int64_t(pos.y) + pos.height) : 100000}};
        clips.push_back(intersect(clips.empty() ? Rectanglei::MakeInvalid() : clips.back(), clip));
    }
    void del_clip() override {
        if (!clips.empty()) clips.pop_back();
    }
    void get_client_rect(litehtml::position& client) const override { client = litehtml::position(0, 0, viewport.x, viewport.y); }
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        KeepAnsweringDuringLayout();
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = media.device_width = viewport.x;
        media.height = media.device_height = viewport.y;
        media.color = 8;
        media.monochrome = 0;
        media.color_index = 256;
        media.resolution = 96;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "en";
        culture = "";
    }

    void ReleaseGeometry() {
        for (Batch& batch : batches)
            if (batch.geometry && geometry_owner) geometry_owner->ReleaseGeometry(batch.geometry);
        batches.clear();
        geometry_built = false;
        geometry_owner = nullptr;
    }
};

DocumentLayout::DocumentLayout(ElementDocument* document) : document_(document), impl_(std::make_unique<Impl>(document)) {}

DocumentLayout::~DocumentLayout() { ReleaseGeometry(); }

void DocumentLayout::ReleaseGeometry() { impl_->ReleaseGeometry(); }

bool DocumentLayout::Update(Vector2i viewport) {
    if (given_up_ || (!dirty_ && viewport == viewport_)) return false;
    const Vector2i laid_out_for = viewport_;
    viewport_ = viewport;
    Impl& impl = *impl_;
    impl.viewport = viewport;
    impl.default_family = GetFontEngine().DefaultFamily();

    // Every text at its full length first; what does not fit is cut, and laid out again.
    impl.by_id.clear();
    std::vector<Element*> stack{document_};
    while (!stack.empty()) {
        Element* e = stack.back();
        stack.pop_back();
        impl.by_id[e->layout_id_] = e;
        if (auto* text = dynamic_cast<ElementText*>(e)) text->shown_text_.clear();
        for (auto& child : e->children_) stack.push_back(child.get());
    }
    if (!TrialWithinBudget()) {
        if (!given_up_) {
            viewport_ = laid_out_for;  // still to be laid out
            return false;
        }
        impl.ReleaseGeometry();
        impl.lh_document.reset();
        impl.engine_elements.clear();
        impl.paint_order.clear();
        document_->ClearBoxes();
        return true;
    }
    dirty_ = false;
    impl.ReleaseGeometry();
    LayOutWithCuts();
    return true;
}

void DocumentLayout::LayOutWithCuts() {
    LayOut();
    if (CutOverflowingText()) LayOut();
}

bool DocumentLayout::TrialWithinBudget() {
    const LayoutBudget& budget = GetLayoutBudget();
    if (budget.seconds <= 0 || IsLayoutTrial()) return true;
    for (;;) {
        String markup;
        document_->WriteLayoutMarkup(markup);
        // The state without our elements' ids, which change when the data bindings make their
        // elements again, and change nothing in the layout.
        String state;
        state.reserve(markup.size());
        static const String id_attribute = " data-rmlid=\"";
        for (size_t at = 0;;) {
            size_t id = markup.find(id_attribute, at);
            state.append(markup, at, id == String::npos ? String::npos : id - at);
            if (id == String::npos) break;
            size_t end = markup.find('"', id + id_attribute.size());
            at = end == String::npos ? markup.size() : end + 1;
        }
        state += '\0' + std::to_string(viewport_.x) + 'x' + std::to_string(viewport_.y);
        if (!without_style_sheets_)
            for (const DocumentStyleSheet& sheet : style_sheets_) state += '\0' + sheet.text;
        const size_t key = std::hash<String>{}(state) ^ size_t(without_style_sheets_);
        if (std::find(states_within_budget_.begin(), states_within_budget_.end(), key) != states_within_budget_.end()) return true;
        const TrialReport trial = RunLayoutTrial([this] { LayOutWithCuts(); }, document_->GetSourceURL());
        if (trial.outcome == TrialOutcome::Done) {
            // The states seen last are kept: those the mouse and the keys go back and forth between.
            if (states_within_budget_.size() >= 64) states_within_budget_.erase(states_within_budget_.begin());
            states_within_budget_.push_back(key);
            untried_said_ = false;
            return true;
        }
        if (trial.outcome == TrialOutcome::Abandoned) return false;
        char why[512];
        const bool untried = trial.outcome == TrialOutcome::NoCopy ||
                             (trial.outcome == TrialOutcome::HeldUp && trial.files_not_answering == 0) ||
                             trial.outcome == TrialOutcome::KilledFromOutside;
        char no_trial[256] = "";
        if (trial.outcome == TrialOutcome::NoCopy)
            std::snprintf(no_trial, sizeof no_trial, "no copy of the program could be made to try it in (%s)", std::strerror(trial.error));
        else if (trial.outcome == TrialOutcome::HeldUp)
            std::snprintf(no_trial, sizeof no_trial,
                          "its copies of the program waited %.1f s without running, as for a file that does not answer or a lock "
                          "held when they were made",
                          trial.waited);
        else if (trial.outcome == TrialOutcome::KilledFromOutside)
            std::snprintf(no_trial, sizeof no_trial, "its copies of the program were ended by a signal the launcher did not send (%s)",
                          strsignal(trial.signal));
        const String beyond = untried ? BeyondInPlaceBounds(markup) : String();
        if (untried && beyond.empty()) {
            // Nothing was learnt of the layout's cost: it is made for real, where no more is laid
            // out than the bounds on a layout without a trial let through, and tried again at its
            // next state.
            if (!untried_said_)
                Log::Message(Log::LT_WARNING, "The layout of %s is made without a trial: %s.", document_->GetSourceURL().c_str(),
                             no_trial);
            untried_said_ = true;
            return true;
        }
        if (untried)
            std::snprintf(why, sizeof why, "no trial could be made of it (%s), and %s, more than a layout without a trial may hold",
                          no_trial, beyond.c_str());
        else if (trial.outcome == TrialOutcome::PastTime)
            std::snprintf(why, sizeof why, "it took more than %.3g s of processor time%s", trial.seconds_allowed,
                          trial.allowed_by_reference ? ", the budget on this machine" : "");
        else if (trial.outcome == TrialOutcome::HeldUp)
            std::snprintf(why, sizeof why, "its copies of the program waited for %d files that do not answer, and it may name more",
                          trial.files_not_answering);
        else if (trial.outcome == TrialOutcome::PastMemory)
            std::snprintf(why, sizeof why, "it took more than %zu MiB of memory", budget.memory_bytes >> 20);
        else std::snprintf(why, sizeof why, "its trial in a copy of the program failed");
        bool sheets = std::any_of(style_sheets_.begin(), style_sheets_.end(), [](const DocumentStyleSheet& sheet) { return !sheet.text.empty(); });
        if (!without_style_sheets_ && sheets) {
            Log::Message(Log::LT_ERROR, "The layout of %s is given up: %s; it is laid out without its style sheets.",
                         document_->GetSourceURL().c_str(), why);
            without_style_sheets_ = true;
            continue;
        }
        Log::Message(Log::LT_ERROR, "The layout of %s is given up: %s%s; it is not shown.", document_->GetSourceURL().c_str(), why,
                     without_style_sheets_ ? " even without its style sheets" : "");
        given_up_ = true;
        return false;
    }
}

String DocumentLayout::BeyondInPlaceBounds(const String& markup) const {
    if (markup.size() > InPlaceMaxMarkupBytes)
        return "its markup has " + std::to_string(markup.size()) + " bytes (at most " + std::to_string(InPlaceMaxMarkupBytes) + ")";
    // The engine's nodes: its elements, and each word and each space between them.
    size_t nodes = 0;
    bool in_tag = false, in_word = false, in_space = false;
    for (char c : markup) {
        if (c == '<') in_tag = true, ++nodes, in_word = in_space = false;
        else if (c == '>') in_tag = false;
        else if (in_tag) continue;
        else if (std::isspace(static_cast<unsigned char>(c))) nodes += !in_space, in_space = true, in_word = false;
        else nodes += !in_word, in_word = true, in_space = false;
    }
    if (nodes > InPlaceMaxNodes)
        return "it makes " + std::to_string(nodes) + " elements, words and spaces (at most " + std::to_string(InPlaceMaxNodes) + ")";
    if (without_style_sheets_) return {};
    size_t sheet_bytes = 0;
    std::vector<SelectorShape> selectors;
    bool generated_content = false;
    for (const DocumentStyleSheet& sheet : style_sheets_) {
        sheet_bytes += sheet.text.size();
        selectors.insert(selectors.end(), sheet.selectors.begin(), sheet.selectors.end());
        for (const SelectorShape& selector : sheet.selectors) generated_content |= selector.generated_content;
    }
    if (sheet_bytes > InPlaceMaxStyleSheetBytes)
        return "its style sheets have " + std::to_string(sheet_bytes) + " bytes (at most " + std::to_string(InPlaceMaxStyleSheetBytes) + ")";
    // The text before each rule's '{' (comments and at-rules included, which only makes it longer).
    for (const DocumentStyleSheet& sheet : style_sheets_)
        for (size_t start = 0; start < sheet.text.size();) {
            size_t open = std::min(sheet.text.find('{', start), sheet.text.size());
            if (open - start > InPlaceMaxSelectorBytes)
                return "a rule's selectors have " + std::to_string(open - start) + " bytes (at most " +
                       std::to_string(InPlaceMaxSelectorBytes) + ")";
            size_t close = sheet.text.find('}', open);
            start = close == String::npos ? sheet.text.size() : close + 1;
        }
    size_t compound_classes = 0;
    for (const SelectorShape& selector : selectors)
        for (const SelectorShape::Compound& compound : selector.compounds) compound_classes = std::max(compound_classes, compound.classes.size());
    const LayoutTree tree = ReadLayoutTree(markup, generated_content);
    for (const LayoutTree::Node& node : tree.nodes)
        if (node.classes.size() * std::max<size_t>(compound_classes, 1) > InPlaceMaxClassComparisons)
            return "an element has " + std::to_string(node.classes.size()) + " classes where a selector names " +
                   std::to_string(compound_classes) + " (at most " + std::to_string(InPlaceMaxClassComparisons) + " comparisons)";
    const MatchingWork work = CountMatchingWork(tree, selectors, {InPlaceMaxSteps, InPlaceMaxDeclarations});
    if (work.steps > InPlaceMaxSteps || work.steps * nodes > InPlaceMaxStepsTimesNodes)
        return "matching its selectors against it takes " + std::to_string(work.steps) + " steps among " + std::to_string(nodes) +
               " nodes (at most " + std::to_string(InPlaceMaxSteps) + " steps, and " + std::to_string(InPlaceMaxStepsTimesNodes) +
               " steps times nodes)";
    if (work.declarations > InPlaceMaxDeclarations)
        return "its rules apply more than " + std::to_string(InPlaceMaxDeclarations) + " declarations to its elements";
    return {};
}

void DocumentLayout::LayOut() {
    Impl& impl = *impl_;
    document_->ClearBoxes();
    // The style sheets reach the engine through its style-sheet import, never inside the markup,
    // where the text "</style>" of a sheet would end it and the rest would be read as markup.
    markup_ = String("<html><head><link rel=\"stylesheet\" href=\"") + style_sheet_link + "\"/></head>";
    document_->WriteLayoutMarkup(markup_);
    markup_ += "</html>";

    impl.style_sheets_given = false;
    impl.style_sheets = StyleSheetsWithinBound();
    impl.lh_document = litehtml::document::createFromUTF8(markup_.c_str(), &impl, &impl.engine_context);
    impl.engine_elements.clear();
    impl.paint_order.clear();
    if (!impl.lh_document) return;
    impl.lh_document->render(std::max(1, viewport_.x));
    scroll_ = std::round(std::clamp(scroll_, 0.0f, MaxScroll()));

    // Each engine element that carries one of our ids gives that element its border box.
    std::vector<litehtml::element::ptr> engine_stack{impl.lh_document->root()};
    while (!engine_stack.empty()) {
        litehtml::element::ptr el = engine_stack.back();
        engine_stack.pop_back();
        for (size_t i = 0; i < el->get_children_count(); ++i) engine_stack.push_back(el->get_child(int(i)));
        const char* id_text = el->get_attr("data-rmlid");
        if (!id_text) continue;
        int id = std::atoi(id_text);
        impl.engine_elements[id] = el;
    }
    MapBoxes();

    std::vector<litehtml::element::ptr> order;
    append_paint_order(impl.lh_document->root(), order);
    for (const litehtml::element::ptr& el : order) {
        const char* id_text = el->get_attr("data-rmlid");
        if (!id_text) continue;
        auto found = impl.by_id.find(std::atoi(id_text));
        if (found != impl.by_id.end()) impl.paint_order.emplace_back(found->second, el);
    }
}

String DocumentLayout::StyleSheetsWithinBound() {
    // Without its style sheets a document is drawn as a plain page: dark text on a light page
    // that fills the window, never the engine's black text on the window's black.
    if (without_style_sheets_) return "html { display: block; background-color: #ffffff; color: #000000; min-height: 100%; }\n";
    bool generated_content = false;
    for (const DocumentStyleSheet& sheet : style_sheets_)
        for (const SelectorShape& selector : sheet.selectors) generated_content |= selector.generated_content;
    LayoutTree tree = ReadLayoutTree(markup_, generated_content);
    String text;
    MatchingWork done;
    for (DocumentStyleSheet& sheet : style_sheets_) {
        MatchingWork left{MatchingMaxSteps - done.steps, MatchingMaxDeclarations - done.declarations};
        MatchingWork own = CountMatchingWork(tree, sheet.selectors, left);
        String refusal;
        if (own.steps > left.steps)
            refusal = "matching its selectors against the document would take more than " + std::to_string(MatchingMaxSteps) + " steps";
        else if (own.declarations > left.declarations)
            refusal = "its rules would apply more than " + std::to_string(MatchingMaxDeclarations) +
                      " declarations to the document's elements";
        if (!refusal.empty() && !sheet.refused)
            Log::Message(Log::LT_ERROR, "Style sheet %s is not applied: %s.", sheet.source.c_str(), refusal.c_str());
        sheet.refused = !refusal.empty();
        if (sheet.refused) continue;
        done.steps += own.steps;
        done.declarations += own.declarations;
        text += sheet.text;
    }
    return text;
}

bool DocumentLayout::CutOverflowingText() {
    static const String ellipsis = "\xE2\x80\xA6";
    bool cut_any = false;
    for (auto& [id, el] : impl_->engine_elements) {
        const char* overflow = el->get_style_property("text-overflow", false, nullptr);
        if (!overflow || std::strcmp(overflow, "ellipsis") != 0 || !el->is_visible()) continue;
        auto found = impl_->by_id.find(id);
        if (found == impl_->by_id.end() || found->second->GetNumChildren() != 1) continue;
        auto* text = dynamic_cast<ElementText*>(found->second->GetChild(0));
        auto* font = reinterpret_cast<FontHandle*>(el->get_font());
        if (!text || !font || !font->instance) continue;
        int room = el->get_placement().width;
        const String& full = text->text_;
        if (font->instance->TextWidth(full) <= room) continue;
        // The longest start, cut between whole characters, that fits with the ellipsis.
        std::vector<size_t> ends;
        for (size_t i = 1; i <= full.size(); ++i)
            if (i == full.size() || (static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) ends.push_back(i);
        size_t low = 0, high = ends.size();  // ends[0..low) fit
        while (low < high) {
            size_t middle = (low + high + 1) / 2;
            if (font->instance->TextWidth(full.substr(0, ends[middle - 1]) + ellipsis) <= room) low = middle;
            else high = middle - 1;
        }
        String start = low ? full.substr(0, ends[low - 1]) : String();
        while (!start.empty() && start.back() == ' ') start.pop_back();
        text->shown_text_ = start + ellipsis;
        cut_any = true;
    }
    return cut_any;
}

void DocumentLayout::MapBoxes() {
    Impl& impl = *impl_;
    document_->ClearBoxes();
    for (auto& [id, el] : impl.engine_elements) {
        auto found = impl.by_id.find(id);
        if (found == impl.by_id.end() || !el->is_visible() || el->skip()) continue;
        // Shown only when no ancestor is hidden.
        bool shown = true;
        for (litehtml::element::ptr p = el->parent(); p; p = p->parent())
            if (!p->is_visible()) shown = false;
        if (!shown) continue;
        // What lies in a fixed element stays where it is when the document scrolls. The engine
        // places a fixed element in the window, not in its parents, so its place and that of
        // its content are taken from it.
        litehtml::element::ptr fixed;
        for (litehtml::element::ptr p = el; p && !fixed; p = p->parent())
            if (p->get_element_position() == litehtml::element_position_fixed) fixed = p;
        litehtml::position pos = el->get_placement();
        double dx = 0, dy = fixed ? 0.0 : -double(scroll_);
        if (fixed) {
            litehtml::position anchor = fixed->get_placement();
            dx = double(fixed->get_position().x) - anchor.x;
            dy = double(fixed->get_position().y) - anchor.y;
        }
        Element* element = found->second;
        element->has_box_ = true;
        element->box_fixed_ = fixed != nullptr;
        element->box_ = border_box(el, pos, dx, dy);
    }
}

Element* DocumentLayout::ElementAt(Vector2f point) const {
    Impl& impl = *impl_;
    if (!impl.lh_document || !document_->IsShown()) return nullptr;
    if (point.x < 0 || point.y < 0 || point.x >= viewport_.x || point.y >= viewport_.y) return nullptr;
    // The element drawn last at the point is the one seen there: an open list or a dialog
    // over the page, whatever lies beneath it.
    for (auto it = impl.paint_order.rbegin(); it != impl.paint_order.rend(); ++it) {
        Element* element = it->first;
        if (!element->has_box_ || !element->box_.Contains(point)) continue;
        if (ClippedAt(it->second, point)) continue;
        return element;
    }
    return document_;
}

bool DocumentLayout::ClippedAt(const litehtml::element::ptr& el, Vector2f point) const {
    // An ancestor that hides its overflow hides the element outside its own box.
    for (litehtml::element::ptr parent = el->parent(); parent; parent = parent->parent()) {
        if (parent->get_overflow() == litehtml::overflow_visible) continue;
        const char* id_text = parent->get_attr("data-rmlid");
        auto found = id_text ? impl_->by_id.find(std::atoi(id_text)) : impl_->by_id.end();
        if (found != impl_->by_id.end() && found->second->has_box_ && !found->second->box_.Contains(point)) return true;
    }
    return false;
}

String DocumentLayout::CursorAt(Element* element) const {
    auto found = impl_->engine_elements.find(element->layout_id_);
    if (found == impl_->engine_elements.end()) return {};
    const char* cursor = found->second->get_cursor();
    return cursor && String(cursor) != "auto" ? cursor : "";
}

float DocumentLayout::MaxScroll() const {
    if (!impl_->lh_document) return 0;
    float height = float(viewport_.y);
    float end = float(impl_->lh_document->height());
    // The page keeps room at its end for a bar fixed at the window's foot, but a box out of the
    // flow (an open list) can reach past that room: the page then scrolls further, so that the
    // box too can be brought clear of the bar.
    OutOfFlowBoxes boxes = out_of_flow_boxes(impl_->lh_document->root());
    float foot = fixed_bars(boxes.fixed, height, -1e9f, 1e9f).foot;
    if (foot > 0)
        for (const Rectanglef& box : boxes.absolute) end = std::max(end, box.Bottom() + foot + scroll_margin);
    return std::max(0.0f, end - height);
}

bool DocumentLayout::Scroll(float delta_pixels) {
    if (!impl_->lh_document) return false;
    // Whole pixels, so that the engine draws where the boxes say.
    float scroll = std::round(std::clamp(scroll_ + delta_pixels, 0.0f, MaxScroll()));
    if (scroll == scroll_) return false;
    scroll_ = scroll;
    MapBoxes();
    return true;
}

bool DocumentLayout::ScrollIntoView(const Rectanglef& box) {
    if (!impl_->lh_document) return false;
    // What is seen of the page lies between the bars fixed at the window's head and foot above
    // and below the box.
    Bars bars = fixed_bars(out_of_flow_boxes(impl_->lh_document->root()).fixed, float(viewport_.y), box.Left(), box.Right());
    float top = bars.head, bottom = float(viewport_.y) - bars.foot;
    float delta = 0;
    if (box.Top() < top) delta = box.Top() - top - scroll_margin;
    else if (box.Bottom() > bottom) delta = std::min(box.Bottom() - bottom + scroll_margin, box.Top() - top - scroll_margin);
    return delta != 0 && Scroll(delta);
}

void DocumentLayout::Render(RenderInterface* render_interface) {
    Impl& impl = *impl_;
    if (!impl.lh_document || !render_interface) return;
    if (!impl.geometry_built || impl.geometry_owner != render_interface ||
        impl.geometry_generation != GetFontEngine().atlas_generation() || impl.geometry_scroll != scroll_) {
        impl.ReleaseGeometry();
        impl.clips.clear();
        // Drawn scrolled by the engine, which keeps fixed elements in place.
        impl.lh_document->draw(0, 0, -int(scroll_), nullptr);
        impl.geometry_generation = GetFontEngine().atlas_generation();
        impl.geometry_scroll = scroll_;
        for (Impl::Batch& batch : impl.batches) {
            if (batch.indices.empty()) continue;
            batch.geometry = render_interface->CompileGeometry(
                Span<const Vertex>(batch.vertices.data(), batch.vertices.size()),
                Span<const int>(batch.indices.data(), batch.indices.size()));
        }
        impl.geometry_built = true;
        impl.geometry_owner = render_interface;
    }
    bool scissor = false;
    for (Impl::Batch& batch : impl.batches) {
        if (!batch.geometry) continue;
        if (batch.clip.Valid()) {
            render_interface->EnableScissorRegion(true);
            render_interface->SetScissorRegion(batch.clip);
            scissor = true;
        } else if (scissor) {
            render_interface->EnableScissorRegion(false);
            scissor = false;
        }
        TextureHandle texture = batch.font ? batch.font->Texture(render_interface) : batch.image;
        render_interface->RenderGeometry(batch.geometry, {0, 0}, texture);
    }
    if (scissor) render_interface->EnableScissorRegion(false);

    // A thin bar at the right edge shows that the page scrolls, how far and where it is.
    float view = float(viewport_.y), content = MaxScroll() + view;
    if (content > view && view > 0) {
        float length = std::max(24.0f, view * view / content);
        float top = (view - length) * scroll_ / (content - view);
        std::vector<Vertex> vertices;
        std::vector<int> indices;
        MeshUtilities::GenerateQuad(vertices, indices, {float(viewport_.x) - 7, top}, {5, length},
                                    Colourb(255, 255, 255, 80).ToPremultiplied());
        CompiledGeometryHandle bar = render_interface->CompileGeometry(Span<const Vertex>(vertices.data(), vertices.size()),
                                                                       Span<const int>(indices.data(), indices.size()));
        if (bar) {
            render_interface->RenderGeometry(bar, {0, 0}, 0);
            render_interface->ReleaseGeometry(bar);
        }
    }
}

}  // namespace Rml
