// Internals of the user-interface layer shared by its sources: the font engine on FreeType,
// the markup parser, the data-binding expressions, the style-sheet translation and the layout
// of a document by the layout engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Rml.h"

namespace litehtml {
class element;
}

namespace Rml {

// ---- Fonts ---------------------------------------------------------------------------------

struct GlyphInfo {
    int atlas_x = 0, atlas_y = 0, width = 0, height = 0;  // the bitmap in the atlas
    int bearing_x = 0, bearing_y = 0;                     // from the pen on the baseline to the bitmap's top-left
    int advance = 0;
};

class FontFace;

// What the glyphs of all fonts may take: FreeType rasterises a glyph in time that grows with
// the square of its size, and every size has an atlas of its own (and a texture four times
// its size), so that 300 sizes of large text took seconds and gigabytes. Glyphs are drawn in
// at most FontMaxRasterisedSizes sizes (faces at a pixel size), in atlases of at most
// FontMaxAtlasBytes in all; past either bound text is measured and laid out as always, but not
// drawn, and a message says so once.
constexpr int FontMaxRasterisedSizes = 16;
constexpr size_t FontMaxAtlasBytes = size_t(4) << 20;

// One face at one pixel size with its glyphs rasterised into an alpha atlas, which becomes a
// texture through the render interface when drawn.
class FontInstance {
public:
    FontInstance(FontFace* face, int pixel_size);
    ~FontInstance();
    int ascent() const { return ascent_; }
    int descent() const { return descent_; }
    int line_height() const { return line_height_; }
    int x_height() const { return x_height_; }
    int size() const { return pixel_size_; }
    int TextWidth(const String& utf8);
    const GlyphInfo* Glyph(uint32_t codepoint);
    int Kerning(uint32_t left, uint32_t right);
    // The atlas as a texture, generated again after new glyphs were added.
    TextureHandle Texture(RenderInterface* render_interface);
    int atlas_width() const { return atlas_width_; }
    int atlas_height() const { return atlas_height_; }
    void ReleaseTexture();

private:
    bool Select();
    FontFace* face_;
    int pixel_size_;
    int ascent_ = 0, descent_ = 0, line_height_ = 0, x_height_ = 0;
    std::unordered_map<uint32_t, GlyphInfo> glyphs_;
    // Where a bitmap of width x height would go in the atlas, by shelf packing with a pixel of
    // space around each glyph (so that linear filtering never reads a neighbour), and the
    // height the atlas needs for it; false when even the largest atlas has no room.
    bool Place(int width, int height, int& x, int& y, int& shelf_height, int& atlas_height) const;
    // Makes room for the atlas to grow to new_height (allocated at the first glyph drawn);
    // false past the bounds of the font engine.
    bool GrowAtlas(int new_height);
    std::vector<byte> atlas_;  // one alpha byte per pixel
    int atlas_width_ = 512, atlas_height_ = 256;
    int shelf_x_ = 1, shelf_y_ = 1, shelf_height_ = 0;
    bool atlas_changed_ = true;
    TextureHandle texture_ = 0;
    RenderInterface* texture_owner_ = nullptr;
};

class FontEngine {
public:
    bool Start();
    void Stop();
    bool LoadFace(const String& path, bool fallback);
    bool HasFaces() const { return !faces_.empty(); }
    String DefaultFamily() const;
    // The instance of the best face for a comma-separated family list, a weight and a style;
    // a family that is not loaded takes the fallback face (or the first face).
    FontInstance* Instance(const String& families, int pixel_size, int weight, bool italic);
    void ReleaseTextures();
    // Counts the times an atlas grew: texture coordinates computed before are stale then.
    int atlas_generation() const { return atlas_generation_; }
    void AtlasGrew() { ++atlas_generation_; }
    // Whether an instance may rasterise its glyphs: the first FontMaxRasterisedSizes that ask may.
    bool MayRasterise(const FontInstance* instance);
    // Takes bytes more of atlas for an instance; false (and nothing taken) past FontMaxAtlasBytes.
    bool TakeAtlasBytes(size_t bytes);
    size_t atlas_bytes() const { return atlas_bytes_; }
    int rasterised_sizes() const { return int(rasterising_.size()); }

private:
    int atlas_generation_ = 0;
    std::vector<const FontInstance*> rasterising_;
    size_t atlas_bytes_ = 0;
    bool said_past_sizes_ = false, said_past_bytes_ = false;
    void* library_ = nullptr;  // FT_Library
    std::vector<std::unique_ptr<FontFace>> faces_;
    std::map<std::tuple<FontFace*, int>, std::unique_ptr<FontInstance>> instances_;
};
FontEngine& GetFontEngine();

// ---- Markup --------------------------------------------------------------------------------

// What a NUL byte of a text, an attribute or a style sheet becomes in the layout engine's
// markup, which the engine reads as a C string: U+FFFD, as HTML and CSS make of it.
constexpr const char* ReplacementCharacter = "\xEF\xBF\xBD";

// Parses the layer's markup (XML-like: elements, attributes in single or double quotes,
// self-closing tags, comments, character references) into elements.
class MarkupParser {
public:
    // Markup whose elements nest deeper than this is malformed.
    static constexpr int MaxNesting = 128;
    // Markup with an element of more attributes than this is malformed: the layout engine
    // compares each attribute of an element with all before it.
    static constexpr int MaxAttributes = 256;
    // The layout engine lays a document out again at every change that shows, in time that
    // grows with its elements and its text (2 MB of short paragraphs took 11 s). A document
    // larger than MaxBytes is refused unread, and one of more elements than MaxElements, or
    // that gives the engine more than MaxLayoutTextBytes of text and attributes (all but those
    // of the data bindings), is refused when read. A fragment is held to the first two.
    static constexpr size_t MaxBytes = 1024 * 1024;
    static constexpr int MaxElements = 2000;
    static constexpr size_t MaxLayoutTextBytes = 64 * 1024;
    // Fills the document from a whole file's markup: the head's title and style sheets and the
    // body's attributes and children. False with a message for malformed markup.
    static bool ParseDocument(ElementDocument* document, const String& rml, String& error);
    // Appends the elements of a markup fragment to parent.
    static bool ParseInto(Element* parent, const String& rml, String& error);
    static ElementPtr CreateElement(const String& tag);
    static String EscapeText(const String& text);
};

// ---- Style sheets --------------------------------------------------------------------------

// The whole text of a file through the file interface; ok false when it does not open.
String ReadTextFile(const String& path, bool& ok);

// Blocks of a style sheet (at-rules inside at-rules) nest no deeper than this.
constexpr int StyleSheetMaxNesting = 32;
// What one style sheet may hold. The layout engine reads the sheet again at every layout and
// matches each of its selectors against each element; it reads a selector in time and memory
// that grow with the square of its parts (20,000 parts took gigabytes), it applies a rule's
// declarations once for each of its selectors that matches, and every further selector,
// declaration or byte adds to every layout. A sheet past any of these bounds is refused, so
// that no sheet of any size holds the launcher up.
constexpr int StyleSheetMaxSelectorParts = 32;     // simple selectors in one selector
constexpr int StyleSheetMaxSelectors = 500;        // selectors in the sheet
constexpr int StyleSheetMaxDeclarations = 2000;    // declarations in the sheet, each counted
                                                   // once for every selector of its rule
constexpr size_t StyleSheetMaxBytes = 256 * 1024;  // the sheet's size

// One selector as the layout engine matches it: its compound selectors from left to right,
// each with the combinator that joins it to the one on its left (' ', '>', '+' or '~'; 0 for
// the first) and its type selector ("" for none or '*').
struct SelectorShape {
    struct Compound {
        String type;
        char combinator = 0;
        std::vector<String> classes;  // its class selectors
        String id;                    // its id selector, if any
    };
    std::vector<Compound> compounds;
    // Holds a pseudo-class or a pseudo-element: the engine matches it a second time, with them.
    bool pseudo = false;
    // Ends in ::before or ::after: the engine makes elements for them, which it matches too.
    bool generated_content = false;
    int declarations = 0;  // of its rule
};

// The work of matching a document's style sheets against it at one layout, which is bounded:
// style sheets whose work would pass a bound are not given to the layout engine.
// - Steps: a step is one compound selector tried on one element. The engine matches a
//   selector from the right and tries every way of placing the compounds before a descendant
//   or '~' combinator among the element's ancestors or earlier siblings, so that one selector
//   of 21 parts took minutes on 30 nested elements; a step takes some tens of nanoseconds.
// - Declarations applied to elements by the selectors that match them: half a microsecond to a
//   microsecond each, so that one rule of 2,000 declarations for each of 2,000 elements would
//   hold it up seconds.
struct MatchingWork {
    uint64_t steps = 0;
    uint64_t declarations = 0;
};
constexpr uint64_t MatchingMaxSteps = 1000000;
constexpr uint64_t MatchingMaxDeclarations = 100000;

// A layout that cannot be tried in a copy of the process (see LayoutBudget) is made in place, in
// the one thread that also answers the window, only within far tighter bounds, set at four to
// eight times what the launcher's own files take (markup of 12 KB, 880 elements, words and
// spaces, style sheets of 6 KB, 15,000 steps, 900 declarations), so that every cost that
// makes a layout slow stays small: the siblings walked for each step (at most the nodes, so
// steps times nodes is bounded), the classes compared (an element's times a compound's), the
// selector text read again for each try, the declarations applied. A document past them is
// given up, with its style sheets first.
constexpr size_t InPlaceMaxMarkupBytes = 64 * 1024;
constexpr size_t InPlaceMaxNodes = 4000;
constexpr size_t InPlaceMaxStyleSheetBytes = 32 * 1024;
constexpr size_t InPlaceMaxSelectorBytes = 1024;        // one rule's list of selectors
constexpr size_t InPlaceMaxClassComparisons = 64;       // an element's classes times a compound's
constexpr uint64_t InPlaceMaxSteps = 100000;
constexpr uint64_t InPlaceMaxStepsTimesNodes = 100000000;
constexpr uint64_t InPlaceMaxDeclarations = 10000;

// The layout engine's elements, as it builds them from the markup the layer writes: each with
// its parent and previous sibling element (-1 for none), its tag, classes and id, in document
// order.
struct LayoutTree {
    struct Node {
        int parent = -1;
        int previous_sibling = -1;
        String tag;
        std::vector<String> classes;
        String id;
        bool any_class = false;  // its classes are written in a way not read here
        bool any_id = false;     // and so is its id
    };
    std::vector<Node> nodes;
};
// Appends the shapes of the selectors of a list (in the engine's terms).
void AddSelectorShapes(const String& list, std::vector<SelectorShape>& shapes);
// Reads the tree of the layer's own markup for the engine (well-formed, its texts and
// attribute values escaped); a table row directly in a table gets the body the engine puts
// around it. With generated_content every element that can hold content gets the elements
// that the engine makes for ::before and ::after, first and last among its children.
LayoutTree ReadLayoutTree(const String& markup, bool generated_content = false);
// The most work matching the selectors against the tree could take, counted as the engine
// matches them and taking every compound whose type, classes and id an element has to match
// it (the engine takes its pseudo-classes to match at first, and its attribute selectors are
// not looked at); each count stops just past its limit.
MatchingWork CountMatchingWork(const LayoutTree& tree, const std::vector<SelectorShape>& selectors, MatchingWork limit);

// Translates a style sheet into the layout engine's terms: type selectors name the engine's
// tags ("rml-" prefixed, see LayoutTagName), the interaction states become classes
// (":hover" -> ".rml-hover") and "dp" lengths become "px". A NUL byte becomes U+FFFD, as in
// any style sheet, so that the text can be handed on whole. A sheet whose blocks nest deeper
// than StyleSheetMaxNesting, or that holds more than the bounds above, is refused: the result
// is empty and error says why.
// The shapes of its selectors go to shapes when given.
String TranslateStyleSheet(const String& rcss, String& error, std::vector<SelectorShape>* shapes = nullptr);
// The engine's tag for one of ours: tables, images and line breaks keep their names, which
// the engine knows; every other tag gets the prefix "rml-", so that the engine's HTML parser
// applies none of its content rules to our markup.
String LayoutTagName(const String& tag);

// ---- Data-binding expressions --------------------------------------------------------------

// Names that an expression refers to: the first segment of each variable path, and for an
// event expression the name of the event called.
struct ExpressionNames {
    std::vector<String> variables;
    std::vector<String> events;
};

// Parentheses, operators and indices nest no deeper than this in one expression; a deeper
// expression is refused with a message.
constexpr int ExpressionMaxNesting = 64;

// What the bindings of a document may add to it in one update: the elements of data-for's
// copies (their texts counted too), the bytes of the copies' markup, and as many bytes again in
// the texts, attributes and values made from the model, each of them BindingsMaxTextBytes at
// most, so that one long value leaves the others whole. Nested data-for multiplies its copies
// level by level and a value can be as long as a title in the game database, so that a few
// bindings would otherwise fill the memory and hold up every layout; past these bounds no
// more copies are made and the text is cut, with a message.
constexpr int DataForMaxElements = 1000;
constexpr size_t BindingsMaxBytes = 32 * 1024;
constexpr size_t BindingsMaxTextBytes = 8 * 1024;

class DataModel;
// Evaluates an expression against a model; aliases map a data-for iterator name to the path
// of the item it stands for. Unknown variables evaluate to an empty value (logged once).
Variant EvaluateExpression(const String& expression, DataModel& model,
                           const std::map<String, String>& aliases);
// "name" or "name(arguments)": calls the model's event of that name with the evaluated
// arguments. False when the expression is of another form or no such event is bound.
bool RunEventExpression(const String& expression, DataModel& model, const std::map<String, String>& aliases,
                        Event& event);
// The names an expression uses (for checks of a document against its model).
bool CollectExpressionNames(const String& expression, bool event_expression, ExpressionNames& names);
// Replaces every {{ expression }} of the text with its value.
String InterpolateText(const String& text, DataModel& model, const std::map<String, String>& aliases);
// The expressions inside the {{ }} of a text.
std::vector<String> FindInterpolations(const String& text);

// Evaluates all bindings of a document's data-model subtree; returns true when anything
// visible changed.
bool UpdateDataViews(ElementDocument* document);
// Sets up the data-event and data-value listeners of a freshly parsed subtree.
void AttachDataControllers(Element* subtree, DataModel* model);

// ---- Layout --------------------------------------------------------------------------------

// How a trial layout ended: within the budget, past its time or its memory (and ended there),
// failed in the copy of the process, given up because the system interface stopped waiting,
// or not made at all: no copy of the process could be made, or every copy made waited without
// running (for a file that does not answer, or a lock held at the fork),
// or every copy made was ended by a signal this process did not send (as the kernel's
// out-of-memory killer sends), which says nothing of the layout either.
enum class TrialOutcome { Done, PastTime, PastMemory, Failed, Abandoned, NoCopy, HeldUp, KilledFromOutside };
struct TrialReport {
    TrialOutcome outcome = TrialOutcome::Done;
    double seconds = 0;          // the processor time the last copy used, as the kernel counted it
    double seconds_allowed = 0;  // the processor time it was allowed
    bool allowed_by_reference = false;  // that time was the budget's multiple of the reference layout
    double waited = 0;           // HeldUp: how long the last copy waited without running
    int error = 0;               // NoCopy: why (the errno of fork)
    int signal = 0;              // KilledFromOutside: the signal that ended the last copy
    // HeldUp: how many files the copies waited to open, each named and not opened again. A
    // document that names more than a trial makes copies for may name more such files, which
    // a layout made in this process would wait on for ever: it is no layout to make here.
    int files_not_answering = 0;
};
// Runs layout in a copy of the process within the layout budget (see LayoutBudget). A copy
// that waits too long without running is made again, with a message naming source and the
// file it waited to open, if any (that file is not opened again: FileAnswers); a copy ended by
// a signal this process did not send is made again too.
TrialReport RunLayoutTrial(const std::function<void()>& layout, const String& source);
// False for a file that held a trial layout's copy up as it was opened (a file on a mount whose
// server is gone, say): it is not opened again, by a copy or by this process, which would wait
// as the copy did with nothing to end the wait.
bool FileAnswers(const String& path);
// Forgets those files (when the layer is shut down: a new start may find them answering).
void ForgetFilesNotAnswering();
// Called by the layout engine's callbacks while a layout or a drawing is made in this process
// (never in a trial's copy, which must not touch the window): every 10 ms or so it asks the
// system interface whether to wait on, so that a window closed meanwhile is seen at once.
void KeepAnsweringDuringLayout();
// While one lives in a trial layout's copy, the file named is taken as the one being opened,
// for the launcher to name should the copy wait there. Elsewhere it does nothing.
class FileOpening {
public:
    explicit FileOpening(const String& path);
    ~FileOpening();
    FileOpening(const FileOpening&) = delete;
    FileOpening& operator=(const FileOpening&) = delete;
};
// The report of the last trial, for the layout benchmark.
const TrialReport& LastTrialReport();
// Measures the reference layout now, in a copy of the process as trials are run; its
// processor time in seconds, 0 when it could not be measured.
double MeasureReferenceLayout();
// The processor time a layout may take now: the budget's seconds, or its multiple of the
// reference layout as last measured when that is more.
double LayoutTimeAllowed();

// A style sheet of a document in the layout engine's terms, with the shapes of its selectors.
struct DocumentStyleSheet {
    String source;  // how messages name it
    String text;
    std::vector<SelectorShape> selectors;
    bool refused = false;  // at the last layout, for the work of matching it (and said so)
};

// The layout of one document by the layout engine, and the geometry drawn from it.
class DocumentLayout {
public:
    explicit DocumentLayout(ElementDocument* document);
    ~DocumentLayout();
    void MarkDirty() { dirty_ = true; }
    bool IsDirty() const { return dirty_; }
    // Lays out the document for a viewport, when it or the viewport changed since the last
    // time; true when it did.
    bool Update(Vector2i viewport);
    void Render(RenderInterface* render_interface);
    // The deepest shown element at a point of the viewport (the engine's stacking order);
    // null outside the document's content.
    Element* ElementAt(Vector2f point) const;
    // The cursor name of the element's style ("" for none).
    String CursorAt(Element* element) const;
    // Scrolls the document; returns true when the offset changed.
    bool Scroll(float delta_pixels);
    // Scrolls the least that brings a box (in viewport coordinates) into view, clear of bars
    // fixed at the window's head and foot, its top first when it is taller than what they
    // leave; returns true when the offset changed.
    bool ScrollIntoView(const Rectanglef& box);
    float scroll() const { return scroll_; }
    void ReleaseGeometry();
    // The markup given to the layout engine at the last layout.
    const String& last_markup() const { return markup_; }
    // A layout even without the style sheets passed the layout budget: no more are made.
    bool given_up() const { return given_up_; }
    // Adds a style sheet of the document, after those added before.
    void AddStyleSheet(DocumentStyleSheet sheet) { style_sheets_.push_back(std::move(sheet)); }

    struct Impl;

private:
    // Writes the document as the engine's markup, lays it out and maps the boxes.
    void LayOut();
    // The text of the style sheets whose matching against the markup stays within
    // MatchingMaxSteps and MatchingMaxDeclarations, each counted after those before it; one
    // past them is left out, with a message when it was given at the layout before.
    String StyleSheetsWithinBound();
    // Runs the layout of the document's present state as a trial within the layout budget,
    // unless a layout of the same state passed one before; past the budget the style sheets
    // are left out (and it is tried again), and then the document itself. False when no layout
    // is to be made: the document is given up, or the wait for the trial was given up.
    bool TrialWithinBudget();
    // Where no trial of a layout can be made: "" when the markup of the document's state and its
    // style sheets are within the bounds on a layout made without one (InPlaceMax...), else
    // what passes them.
    String BeyondInPlaceBounds(const String& markup) const;
    // Lays the document out for the viewport: its texts at full length, then cut to fit.
    void LayOutWithCuts();
    // Cuts the text of each element whose style asks for "text-overflow: ellipsis" and whose
    // one run of text is wider than its box, so that it ends in an ellipsis inside the box.
    // Returns true when any text was cut (the document is then laid out again).
    bool CutOverflowingText();
    void MapBoxes();
    // The largest scroll offset: the end of the content at the window's foot.
    float MaxScroll() const;
    bool ClippedAt(const std::shared_ptr<litehtml::element>& element, Vector2f point) const;
    ElementDocument* document_;
    std::unique_ptr<Impl> impl_;
    bool dirty_ = true;
    Vector2i viewport_{-1, -1};
    float scroll_ = 0;
    String markup_;
    std::vector<DocumentStyleSheet> style_sheets_;
    bool without_style_sheets_ = false;  // a layout with them passed the layout budget
    bool given_up_ = false;
    bool untried_said_ = false;  // the message that a layout is made without a trial was given
    // States of the document (markup, style sheets, viewport) whose trial ended within the budget.
    std::vector<size_t> states_within_budget_;
};

}  // namespace Rml
