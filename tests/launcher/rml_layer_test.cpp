// The user-interface layer on its own: markup, style-sheet translation, data bindings, and the
// mouse and keyboard against the laid-out boxes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "process_copies.h"
#include "rml_internal.h"
#include "temp_dir.h"

namespace {

struct Model {
    std::string title = "Hello";
    bool shown = true;
    int count = 2;
    std::string typed;
    struct Item {
        std::string name;
    };
    std::vector<Item> items{{"one"}, {"two"}};
    std::vector<std::string> calls;
};

class Layer : public ::testing::Test {
protected:
    LogCapture log;
    Model data;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    Rml::DataModel* model = nullptr;

    void SetUp() override {
        ASSERT_TRUE(Rml::Initialise());
        ASSERT_TRUE(Rml::LoadFontFace(std::string(LAUNCHER_ASSETS) + "/fonts/LatoLatin-Regular.ttf"));
        context = Rml::CreateContext("layer", {400, 300});
        Rml::DataModelConstructor c = context->CreateDataModel("m");
        ASSERT_TRUE(bool(c));
        if (auto item = c.RegisterStruct<Model::Item>()) item.RegisterMember("name", &Model::Item::name);
        ASSERT_TRUE(c.RegisterArray<std::vector<Model::Item>>());
        ASSERT_TRUE(c.Bind("title", &data.title));
        ASSERT_TRUE(c.Bind("shown", &data.shown));
        ASSERT_TRUE(c.Bind("count", &data.count));
        ASSERT_TRUE(c.Bind("typed", &data.typed));
        ASSERT_TRUE(c.Bind("items", &data.items));
        for (const char* name : {"press", "other"}) {
            std::string event = name;
            c.BindEventCallback(name, [this, event](Rml::DataModelHandle h, Rml::Event&, const Rml::VariantList& args) {
                data.calls.push_back(event + "(" + std::to_string(args.size()) + ")");
                h.DirtyAllVariables();
            });
        }
        model = c.GetModel();
        document = context->LoadDocumentFromMemory(R"RML(<rml><head><style>
              div, p { display: block; }
              button { display: inline-block; width: 100px; height: 40px; cursor: pointer; }
              .big { font-size: 30px; }
              button:hover { background-color: #ff0000; }
            </style></head>
            <body data-model="m">
              <p id="title" class="big">{{title}} &amp; {{count * 2}}</p>
              <p id="gone" data-if="!shown">hidden</p>
              <p id="ghost" data-visible="count > 5">ghost</p>
              <div id="box" data-class-many="count >= 2" title="n={{count}}">box</div>
              <p class="item" data-for="item, i : items">{{i}}:{{item.name}}</p>
              <div><button id="a" data-event-click="press" data-attrif-disabled="count > 5">A</button><button id="b" data-event-click="other(1, 'x')"><span id="inner">B</span></button></div>
              <input type="text" id="field" data-value="typed"/>
            </body></rml>)RML");
        ASSERT_NE(document, nullptr) << log.All();
        document->Show();
        context->Update();
    }
    void TearDown() override { Rml::Shutdown(); }

    // Styles and markup of a select "s" of three options (X, Y and Z, 40 pixels each) whose list
    // opens below it.
    static constexpr const char* select_style = R"(
              select { display: block; position: relative; width: 150px; height: 30px; }
              selectbox { display: block; position: absolute; left: 0; top: 30px; width: 150px; }
              option { display: block; height: 40px; })";
    static constexpr const char* select_markup =
        R"(<select id="s"><option value="x">X</option><option value="y">Y</option><option value="z">Z</option></select>)";

    // A page taller than its 300-pixel window, with the select "s" 400 pixels down it.
    static std::string TallPageWithASelect() {
        return std::string(R"(<rml><head><style>
              div { display: block; }
              .above { height: 400px; }
              .below { height: 900px; })") + select_style + R"(
            </style></head><body><div class="above"></div>)" + select_markup + R"(
              <div class="below"></div></body></rml>)";
    }

    // Shows doc in its context and gives the select "s" the focus, its list opened by Return when
    // open is set; null when the document holds no such select.
    static Rml::ElementFormControlSelect* FocusSelect(Rml::Context* context, Rml::ElementDocument* doc, bool open) {
        doc->Show();
        context->Update();
        auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("s"));
        if (!select) return nullptr;
        select->Focus(true);
        if (open) context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
        context->Update();
        return select;
    }

    std::vector<std::string> Items() {
        std::vector<std::string> out;
        for (int i = 0; i < document->GetNumChildren(); ++i) {
            Rml::Element* e = document->GetChild(i);
            if (e->IsClassSet("item") && e->IsVisible()) out.push_back(e->GetTextContent());
        }
        return out;
    }
    void Click(Rml::Element* e) {
        Rml::Vector2f p = e->GetAbsoluteOffset();
        context->ProcessMouseMove(int(p.x + e->GetOffsetWidth() / 2), int(p.y + e->GetOffsetHeight() / 2), 0);
        context->ProcessMouseButtonDown(0, 0);
        context->ProcessMouseButtonUp(0, 0);
    }
};

TEST_F(Layer, BindingsShowTheModelAfterItIsMarkedDirty) {
    Rml::Element* title = document->GetElementById("title");
    EXPECT_EQ(title->GetTextContent(), "Hello & 4");
    EXPECT_FALSE(document->GetElementById("gone")->IsVisible());
    EXPECT_TRUE(document->GetElementById("box")->IsClassSet("many"));
    EXPECT_EQ(Items(), (std::vector<std::string>{"0:one", "1:two"}));
    EXPECT_GT(title->GetOffsetHeight(), 30.0f);  // laid out in the 30px font
    EXPECT_GT(title->GetOffsetWidth(), 300.0f);  // a block takes the width

    data.title = "Changed";
    data.shown = false;
    data.count = 9;
    data.items.push_back({"three"});
    context->Render();
    EXPECT_FALSE(context->NeedsRender());
    context->Update();
    EXPECT_EQ(title->GetTextContent(), "Hello & 4");  // nothing was marked dirty
    EXPECT_FALSE(context->NeedsRender());             // so the picture stays as it is
    model->DirtyVariable("title");
    context->Update();
    EXPECT_TRUE(context->NeedsRender());
    EXPECT_EQ(title->GetTextContent(), "Changed & 18");
    EXPECT_TRUE(document->GetElementById("gone")->IsVisible());
    EXPECT_EQ(Items(), (std::vector<std::string>{"0:one", "1:two", "2:three"}));
    EXPECT_NE(document->LayoutMarkup().find("title=\"n=9\""), std::string::npos);
    EXPECT_TRUE(document->GetElementById("a")->HasAttribute("disabled"));
    EXPECT_TRUE(document->GetElementById("a")->IsDisabled());
    data.count = 1;
    model->DirtyAllVariables();
    context->Update();
    EXPECT_FALSE(document->GetElementById("box")->IsClassSet("many"));
    EXPECT_FALSE(document->GetElementById("a")->HasAttribute("disabled"));
    EXPECT_NE(document->LayoutMarkup().find("visibility:hidden"), std::string::npos);
}

TEST_F(Layer, ClicksHitTheLaidOutBoxesAndRaiseDataEvents) {
    Rml::Element* a = document->GetElementById("a");
    Rml::Element* b = document->GetElementById("b");
    ASSERT_TRUE(a->IsVisible());
    Click(a);
    EXPECT_EQ(data.calls, (std::vector<std::string>{"press(0)"}));
    EXPECT_EQ(context->GetFocusElement(), a);
    // The text inside b belongs to a span: the click bubbles to the button.
    Click(document->GetElementById("inner"));
    EXPECT_EQ(data.calls.back(), "other(2)");
    EXPECT_EQ(context->GetFocusElement(), b);
    EXPECT_TRUE(b->IsPseudoClassSet("hover"));
    EXPECT_TRUE(document->IsPseudoClassSet("hover"));
    EXPECT_FALSE(a->IsPseudoClassSet("hover"));
    // The next layout gives the engine the state as a class of the element.
    context->Update();
    const std::string& markup = document->LayoutMarkup();
    size_t b_tag = markup.find("id=\"b\"");
    ASSERT_NE(b_tag, std::string::npos);
    EXPECT_NE(markup.substr(b_tag, markup.find('>', b_tag) - b_tag).find("rml-hover"), std::string::npos) << markup;

    // Pressed on one button and released on the other is no click.
    data.calls.clear();
    Rml::Vector2f pa = a->GetAbsoluteOffset(), pb = b->GetAbsoluteOffset();
    context->ProcessMouseMove(int(pa.x + 5), int(pa.y + 5), 0);
    context->ProcessMouseButtonDown(0, 0);
    EXPECT_TRUE(a->IsPseudoClassSet("active"));
    context->ProcessMouseMove(int(pb.x + 5), int(pb.y + 5), 0);
    context->ProcessMouseButtonUp(0, 0);
    EXPECT_TRUE(data.calls.empty());
    EXPECT_FALSE(a->IsPseudoClassSet("active"));
    // Outside every element the document is hit.
    context->ProcessMouseMove(390, 290, 0);
    EXPECT_EQ(context->GetHoverElement(), document);
    context->ProcessMouseLeave();
    EXPECT_EQ(context->GetHoverElement(), nullptr);
}

TEST_F(Layer, TabMovesTheFocusAndReturnClicks) {
    context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(context->GetFocusElement()->GetId(), "a");
    EXPECT_TRUE(context->GetFocusElement()->IsPseudoClassSet("focus-visible"));
    context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(context->GetFocusElement()->GetId(), "b");
    context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
    EXPECT_EQ(data.calls, (std::vector<std::string>{"other(2)"}));
    context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(context->GetFocusElement()->GetId(), "field");
    context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(context->GetFocusElement()->GetId(), "a");  // round again
    context->ProcessKeyDown(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
    EXPECT_EQ(context->GetFocusElement()->GetId(), "field");
    EXPECT_FALSE(document->GetElementById("a")->IsPseudoClassSet("focus"));
}

// A second document with a page, a dialog that opens over it and a disabled button.
class Dialogs : public Layer {
protected:
    struct Pressed : Rml::EventListener {
        std::vector<std::string> ids;
        void ProcessEvent(Rml::Event& e) override { ids.push_back(e.GetCurrentElement()->GetId()); }
    } pressed;
    Rml::ElementDocument* page = nullptr;

    void SetUp() override {
        Layer::SetUp();
        page = context->LoadDocumentFromMemory(R"(<rml><head><style>
              div { display: block; }
              button { display: inline-block; width: 80px; height: 30px; }
              .tall { height: 600px; }
              .modal { position: fixed; left: 0; top: 0; right: 0; bottom: 0; z-index: 50; }
            </style></head><body>
              <button id="open">Open</button><button id="off" disabled="">Off</button><button id="hide">Hide</button>
              <div class="tall"></div>
              <button id="low">Low</button>
              <div class="modal" id="modal" aria-modal="true" style="display: none">
                <button id="yes">Yes</button><button id="no" autofocus="">No</button>
              </div>
            </body></rml>)");
        ASSERT_NE(page, nullptr) << log.All();
        document->Hide();
        page->Show();
        for (const char* id : {"open", "off", "hide", "low", "yes", "no"}) page->GetElementById(id)->AddEventListener("click", &pressed);
        context->Update();
    }
    void SetShown(const char* id, bool shown) { page->GetElementById(id)->SetAttribute("style", shown ? "" : "display: none"); }
    std::string Focus() { return context->GetFocusElement() ? context->GetFocusElement()->GetId() : "(none)"; }
    // The ids of the elements that the last layout (what the next picture shows) has focused.
    std::vector<std::string> LaidOutFocused() {
        std::vector<std::string> ids;
        static const std::regex tag(R"RE(<[^<>]* id="([^"]*)"[^<>]* class="([^"]*)")RE");
        const std::string& markup = page->LayoutMarkup();
        for (auto it = std::sregex_iterator(markup.begin(), markup.end(), tag); it != std::sregex_iterator(); ++it) {
            std::istringstream classes((*it)[2].str());
            for (std::string name; classes >> name;)
                if (name == "rml-focus") ids.push_back((*it)[1].str());
        }
        return ids;
    }
    void Key(Rml::Input::KeyIdentifier key, int modifiers = 0) { context->ProcessKeyDown(key, modifiers); }
};

TEST_F(Dialogs, SpaceAndReturnPressTheFocusedButtonButNoDisabledOrHiddenOne) {
    page->GetElementById("open")->Focus();
    Key(Rml::Input::KI_SPACE);
    Key(Rml::Input::KI_RETURN);
    EXPECT_EQ(pressed.ids, (std::vector<std::string>{"open", "open"}));
    // The disabled button is passed over by Tab and takes no click.
    Key(Rml::Input::KI_TAB);
    EXPECT_EQ(Focus(), "hide");
    Click(page->GetElementById("off"));
    page->GetElementById("off")->Click();
    EXPECT_EQ(pressed.ids.size(), 2u);
    EXPECT_NE(page->LayoutMarkup().find("rml-disabled"), std::string::npos);
    // A focused button that is hidden or disabled loses the focus before a key can press it.
    page->GetElementById("low")->Focus();
    page->GetElementById("low")->SetAttribute("disabled", "");
    context->Update();
    EXPECT_EQ(Focus(), "open");
    EXPECT_EQ(LaidOutFocused(), (std::vector<std::string>{"open"}));  // drawn there at once
    page->GetElementById("hide")->Focus();
    SetShown("hide", false);
    context->Update();
    EXPECT_EQ(Focus(), "open");
    Key(Rml::Input::KI_RETURN);
    EXPECT_EQ(pressed.ids.back(), "open");
    EXPECT_EQ(std::count(pressed.ids.begin(), pressed.ids.end(), "hide"), 0);
}

TEST_F(Dialogs, ADialogTakesTheFocusHoldsItAndGivesItBack) {
    page->GetElementById("hide")->Focus();
    SetShown("modal", true);
    context->Update();
    EXPECT_EQ(Focus(), "no");  // its autofocus button
    EXPECT_TRUE(context->GetFocusElement()->IsPseudoClassSet("focus-visible"));
    // The dialog's first picture shows the focus in it, not on the button behind it.
    EXPECT_EQ(LaidOutFocused(), (std::vector<std::string>{"no"}));
    // Tab goes round the dialog's buttons only.
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Key(Rml::Input::KI_TAB);
        seen.push_back(Focus());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"yes", "no", "yes"}));
    Key(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
    EXPECT_EQ(Focus(), "no");
    // A click beside the dialog lands on its backdrop and keeps the focus inside.
    context->ProcessMouseMove(390, 290, 0);
    EXPECT_EQ(context->GetHoverElement(), page->GetElementById("modal"));
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
    EXPECT_EQ(Focus(), "no");
    Key(Rml::Input::KI_RETURN);
    EXPECT_EQ(pressed.ids, (std::vector<std::string>{"no"}));
    // Closed, the focus is back where it was.
    SetShown("modal", false);
    context->Update();
    EXPECT_EQ(Focus(), "hide");
    EXPECT_EQ(LaidOutFocused(), (std::vector<std::string>{"hide"}));
}

TEST_F(Dialogs, FocusByKeyScrollsItsElementIntoViewAndFixedElementsStay) {
    struct Recorder : Rml::RenderInterface {
        std::map<Rml::CompiledGeometryHandle, std::vector<Rml::Vertex>> geometry;
        std::vector<Rml::Vertex> drawn;
        Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices, Rml::Span<const int>) override {
            geometry[geometry.size() + 1].assign(vertices.begin(), vertices.end());
            return geometry.size();
        }
        void RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation, Rml::TextureHandle) override {
            for (Rml::Vertex v : geometry[handle]) {
                v.position = v.position + translation;
                drawn.push_back(v);
            }
        }
        void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
        Rml::TextureHandle LoadTexture(Rml::Vector2i&, const Rml::String&) override { return 0; }
        Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return 1; }
        void ReleaseTexture(Rml::TextureHandle) override {}
        void EnableScissorRegion(bool) override {}
        void SetScissorRegion(Rml::Rectanglei) override {}
        // The top of what was drawn in a colour.
        float TopOf(Rml::ColourbPremultiplied colour) const {
            float top = 1e9f;
            for (const Rml::Vertex& v : drawn)
                if (v.colour == colour) top = std::min(top, v.position.y);
            return top;
        }
    } recorder;
    Rml::Context* drawn_context = Rml::CreateContext("drawn", {400, 300}, &recorder);
    Rml::ElementDocument* doc = drawn_context->LoadDocumentFromMemory(R"(<rml><head><style>
          div { display: block; }
          button { display: block; width: 80px; height: 30px; }
          .tall { height: 600px; background-color: #ff0000; }
          .bar { position: fixed; left: 0; top: 0; width: 50px; height: 10px; background-color: #0000ff; z-index: 5; }
        </style></head><body><button id="top">Top</button><div class="tall"></div><button id="low">Low</button>
          <div class="bar" id="bar"></div></body></rml>)");
    ASSERT_NE(doc, nullptr) << log.All();
    doc->Show();
    drawn_context->Update();
    Rml::Element* low = doc->GetElementById("low");
    EXPECT_GT(low->GetAbsoluteOffset().y, 300.0f);
    doc->GetElementById("top")->Focus();
    drawn_context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    ASSERT_EQ(drawn_context->GetFocusElement(), low);
    EXPECT_TRUE(drawn_context->NeedsRender());
    EXPECT_GE(low->GetAbsoluteOffset().y, 0.0f);
    EXPECT_LE(low->GetAbsoluteOffset().y + low->GetOffsetHeight(), 300.0f);
    // The page moved up; the fixed bar stayed, in its box and in what is drawn.
    Rml::Element* bar = doc->GetElementById("bar");
    EXPECT_EQ(bar->GetAbsoluteOffset().y, 0.0f);
    drawn_context->Render();
    EXPECT_EQ(recorder.TopOf(Rml::Colourb(0, 0, 255).ToPremultiplied()), 0.0f);
    EXPECT_LT(recorder.TopOf(Rml::Colourb(255, 0, 0).ToPremultiplied()), 0.0f);
    EXPECT_EQ(drawn_context->GetElementAtPoint({10, 5}), bar);
    // A bar at the right edge shows that the page scrolls and that it is at its foot.
    Rml::ColourbPremultiplied bar_colour = Rml::Colourb(255, 255, 255, 80).ToPremultiplied();
    EXPECT_GT(recorder.TopOf(bar_colour), 150.0f);
    // Back to the top by Tab again; Page Down and Page Up scroll by a window's height.
    drawn_context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    EXPECT_EQ(doc->GetElementById("top")->GetAbsoluteOffset().y, 0.0f);
    drawn_context->ProcessKeyDown(Rml::Input::KI_NEXT, 0);
    EXPECT_EQ(doc->GetElementById("top")->GetAbsoluteOffset().y, -252.0f);
    recorder.drawn.clear();
    drawn_context->Render();
    EXPECT_GT(recorder.TopOf(bar_colour), 50.0f);
    drawn_context->ProcessKeyDown(Rml::Input::KI_PRIOR, 0);
    EXPECT_EQ(doc->GetElementById("top")->GetAbsoluteOffset().y, 0.0f);
    recorder.drawn.clear();
    drawn_context->Render();
    EXPECT_EQ(recorder.TopOf(bar_colour), 0.0f);
    // Before the recorder goes: the context's geometry and the glyph textures drawn with it.
    Rml::RemoveContext("drawn");
    Rml::GetFontEngine().ReleaseTextures();
}

// A bar fixed at the window's foot or head covers part of the page: the keyboard's focus, going
// forwards and backwards, and a list opened at the page's end come to rest clear of it and
// inside the window, also where the list reaches past the end of the page.
TEST_F(Layer, FocusAndOpenListsComeToRestClearOfAFixedBar) {
    struct Case {
        const char* bar;                  // the bar's place
        float clear_top, clear_bottom;    // what it leaves clear of the 300 pixels of height
    } cases[] = {
        {"bottom: 0", 0, 240},
        {"top: 0", 60, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bar);
        Rml::Context* tall = Rml::CreateContext("tall", {400, 300});
        Rml::ElementDocument* doc = tall->LoadDocumentFromMemory(std::string(R"(<rml><head><style>
              div { display: block; }
              button { display: block; width: 80px; height: 30px; margin: 12px 0; }
              select { display: block; position: relative; width: 150px; height: 30px; }
              selectbox { display: block; position: absolute; left: 0; top: 30px; width: 150px; }
              option { display: block; height: 40px; }
              .page { padding: 70px 0; }
              #bar { position: fixed; left: 0; right: 0; height: 60px; z-index: 10; )") + c.bar + R"(; }
            </style></head><body><div class="page">
              <button id="b0">0</button><button id="b1">1</button><button id="b2">2</button><button id="b3">3</button>
              <button id="b4">4</button><button id="b5">5</button><button id="b6">6</button><button id="b7">7</button>
              <select id="s"><option value="x">X</option><option value="y">Y</option><option value="z">Z</option></select>
            </div><div id="bar"></div></body></rml>)");
        ASSERT_NE(doc, nullptr) << log.All();
        doc->Show();
        tall->Update();
        ASSERT_EQ(doc->GetElementById("bar")->GetBorderBox().Height(), 60.0f);
        auto clear = [&](Rml::Element* e) {
            Rml::Rectanglef box = e->GetBorderBox();
            return box.Top() >= c.clear_top && box.Bottom() <= c.clear_bottom;
        };
        std::vector<std::string> hidden;
        for (int modifiers : {0, int(Rml::Input::KM_SHIFT)}) {
            for (int i = 0; i < 9; ++i) {
                tall->ProcessKeyDown(Rml::Input::KI_TAB, modifiers);
                tall->Update();
                Rml::Element* focus = tall->GetFocusElement();
                ASSERT_NE(focus, nullptr);
                if (!clear(focus)) hidden.push_back((modifiers ? "back to " : "on to ") + focus->GetId());
            }
        }
        EXPECT_TRUE(hidden.empty()) << ::testing::PrintToString(hidden);

        // The list opens below its select, past the end of the page.
        auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("s"));
        select->Focus(true);
        tall->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
        tall->Update();
        ASSERT_TRUE(select->IsSelectBoxOpen());
        Rml::Element* list = select->GetOption(0)->GetParentNode();
        ASSERT_TRUE(list->IsVisible());
        EXPECT_GT(list->GetBorderBox().Height(), 100.0f);
        EXPECT_TRUE(clear(select)) << select->GetBorderBox().Top() << ".." << select->GetBorderBox().Bottom();
        EXPECT_TRUE(clear(list)) << list->GetBorderBox().Top() << ".." << list->GetBorderBox().Bottom();
        // Shut again, the page scrolls no further than its content goes.
        tall->ProcessKeyDown(Rml::Input::KI_ESCAPE, 0);
        tall->Update();
        EXPECT_FALSE(select->IsSelectBoxOpen());
        EXPECT_GE(select->GetBorderBox().Bottom() + 70.0f, 300.0f);
        Rml::RemoveContext("tall");
    }
}

// A window made smaller lays the page out again: the keyboard's focus and an open list, in sight
// before, come to rest in sight again, clear of the bar fixed at the window's foot.
TEST_F(Layer, AfterTheWindowShrinksTheFocusAndAnOpenListAreInSightAgain) {
    struct Case {
        const char* name;
        bool open_list;
    } cases[] = {{"the keyboard's focus", false}, {"an open list", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::Context* tall = Rml::CreateContext("tall", {400, 600});
        Rml::ElementDocument* doc = tall->LoadDocumentFromMemory(std::string(R"(<rml><head><style>
              div { display: block; }
              .above { height: 300px; }
              .below { height: 200px; }
              #bar { position: fixed; left: 0; right: 0; bottom: 0; height: 60px; z-index: 10; })") +
                                                                 select_style + R"(
            </style></head><body><div class="above"></div>)" + select_markup + R"(
              <div class="below"></div><div id="bar"></div></body></rml>)");
        ASSERT_NE(doc, nullptr) << log.All();
        auto* select = FocusSelect(tall, doc, c.open_list);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(select->IsSelectBoxOpen(), c.open_list);
        Rml::Element* shown = c.open_list ? select->GetOption(0)->GetParentNode() : select;
        ASSERT_LE(shown->GetBorderBox().Bottom(), 540.0f);  // in sight at the first size, unscrolled
        ASSERT_EQ(select->GetBorderBox().Top(), 300.0f);

        tall->SetDimensions({400, 300});
        tall->Update();
        EXPECT_EQ(tall->GetFocusElement(), select);
        for (Rml::Element* e : {static_cast<Rml::Element*>(select), shown}) {
            Rml::Rectanglef box = e->GetBorderBox();
            EXPECT_GE(box.Top(), 0.0f);
            EXPECT_LE(box.Bottom(), 240.0f) << box.Top() << ".." << box.Bottom();
        }
        Rml::RemoveContext("tall");
    }
}


// Page Up and Page Down scroll a tall page while a select has the focus, but not while its list
// is open: the list still takes the arrow keys and Return, and must stay in sight for them.
TEST_F(Layer, PageKeysLeaveAnOpenListInSight) {
    struct Case {
        const char* name;
        bool open_list;
        bool page_scrolls;
    } cases[] = {{"a closed list", false, true}, {"an open list", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::Context* tall = Rml::CreateContext("tall", {400, 300});
        Rml::ElementDocument* doc = tall->LoadDocumentFromMemory(TallPageWithASelect());
        ASSERT_NE(doc, nullptr) << log.All();
        auto* select = FocusSelect(tall, doc, c.open_list);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(select->IsSelectBoxOpen(), c.open_list);
        ASSERT_GE(select->GetBorderBox().Top(), 0.0f);
        ASSERT_LE(select->GetBorderBox().Top(), 300.0f);
        const Rml::String value = select->GetValue();
        for (Rml::Input::KeyIdentifier key : {Rml::Input::KI_NEXT, Rml::Input::KI_PRIOR}) {
            SCOPED_TRACE(key == Rml::Input::KI_NEXT ? "Page Down" : "Page Up");
            const float top = select->GetBorderBox().Top();
            tall->ProcessKeyDown(key, 0);
            tall->Update();
            EXPECT_EQ(select->IsSelectBoxOpen(), c.open_list);
            EXPECT_EQ(tall->GetFocusElement(), select);
            if (c.page_scrolls) {
                EXPECT_NE(select->GetBorderBox().Top(), top);
            } else {
                EXPECT_EQ(select->GetBorderBox().Top(), top);
                Rml::Rectanglef list = select->GetOption(0)->GetParentNode()->GetBorderBox();
                EXPECT_GE(list.Top(), 0.0f);
                EXPECT_LE(list.Bottom(), 300.0f) << list.Top() << ".." << list.Bottom();
            }
        }
        EXPECT_EQ(select->GetValue(), value);
        Rml::RemoveContext("tall");
    }
}

// The wheel scrolls the page also while a list is open, and closes the list first: left open
// out of sight, it would still take the arrow keys and Return. Where nothing is open, it only
// scrolls.
TEST_F(Layer, TheWheelClosesAnOpenListAndScrollsThePage) {
    for (bool open_list : {false, true}) {
        SCOPED_TRACE(open_list ? "an open list" : "a closed list");
        Rml::Context* tall = Rml::CreateContext("tall", {400, 300});
        Rml::ElementDocument* doc = tall->LoadDocumentFromMemory(TallPageWithASelect());
        ASSERT_NE(doc, nullptr) << log.All();
        auto* select = FocusSelect(tall, doc, open_list);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(select->IsSelectBoxOpen(), open_list);
        const float top = select->GetBorderBox().Top();
        const Rml::String value = select->GetValue();
        tall->ProcessMouseMove(350, 20, 0);  // over the page, beside the select and its list
        tall->ProcessMouseWheel(-3, 0);
        tall->Update();
        EXPECT_FALSE(select->IsSelectBoxOpen());
        EXPECT_GT(select->GetBorderBox().Top(), top);
        EXPECT_EQ(tall->GetFocusElement(), select);
        EXPECT_EQ(select->GetValue(), value);
        Rml::RemoveContext("tall");
    }
}

// A list opened near the window's foot on a page without a bar, where the page ends with its
// select (as it does high enough above the window's foot, or not at all), comes to rest inside
// the window.
TEST_F(Layer, AListOpenedAtTheEndOfAPageWithoutABarIsInsideTheWindow) {
    struct Case {
        const char* name;
        float above;  // the height of the page above the select
    } cases[] = {{"a page that scrolls", 320}, {"a page that fits the window", 250}, {"a short page", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::Context* tall = Rml::CreateContext("tall", {400, 300});
        Rml::ElementDocument* doc = tall->LoadDocumentFromMemory(std::string(R"(<rml><head><style>
              div { display: block; }
              #above { height: )") + std::to_string(int(c.above)) + "px; }" + select_style + R"(
            </style></head><body><div id="above"></div>)" + select_markup + R"(
            </body></rml>)");
        ASSERT_NE(doc, nullptr) << log.All();
        auto* select = FocusSelect(tall, doc, true);
        ASSERT_NE(select, nullptr);
        ASSERT_TRUE(select->IsSelectBoxOpen());
        Rml::Element* list = select->GetOption(0)->GetParentNode();
        ASSERT_TRUE(list->IsVisible());
        Rml::Rectanglef s = select->GetBorderBox(), l = list->GetBorderBox();
        EXPECT_GE(s.Top(), 0.0f);
        EXPECT_GE(l.Top(), 0.0f);
        EXPECT_LE(s.Bottom(), 300.0f) << s.Top() << ".." << s.Bottom();
        EXPECT_LE(l.Bottom(), 300.0f) << l.Top() << ".." << l.Bottom();
        Rml::RemoveContext("tall");
    }
}

// Text wider than a box whose style asks for an ellipsis is cut to fit, between whole
// characters; the element keeps its whole text, and a box wide enough shows it whole again.
TEST_F(Layer, TextTooLongForItsBoxEndsInAnEllipsis) {
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(R"(<rml><head><style>
          div { display: block; }
          .cut { display: inline-block; width: 100px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
          .plain { display: inline-block; width: 100px; white-space: nowrap; }
        </style></head><body>
          <div><span class="cut" id="long">ein äußerst langer Dateiname, der nicht passt.nes</span></div>
          <div><span class="cut" id="short">kurz.nes</span></div>
          <div><span class="plain" id="plain">ein äußerst langer Dateiname, der nicht passt.nes</span></div>
        </body></rml>)");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    const std::string& markup = doc->LayoutMarkup();
    size_t at = markup.find("id=\"long\"");
    ASSERT_NE(at, std::string::npos);
    std::string shown = markup.substr(markup.find('>', at) + 1, markup.find("</rml-span>", at) - markup.find('>', at) - 1);
    EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6") << shown;
    EXPECT_EQ(shown.rfind("ein ", 0), 0u) << shown;
    EXPECT_LT(shown.size(), 30u);
    EXPECT_EQ(doc->GetElementById("long")->GetTextContent(), "ein \xC3\xA4u\xC3\x9F" "erst langer Dateiname, der nicht passt.nes");
    EXPECT_NE(markup.find(">kurz.nes<"), std::string::npos);
    EXPECT_NE(markup.find(">ein \xC3\xA4u\xC3\x9F" "erst langer Dateiname, der nicht passt.nes<"), std::string::npos);  // no ellipsis asked
    doc->GetElementById("long")->SetAttribute("style", "width: 1000px");
    context->Update();
    EXPECT_EQ(std::count(doc->LayoutMarkup().begin(), doc->LayoutMarkup().end(), '\xA6'), 0);
}

// Places, paddings, borders and font sizes near the ends of int, as a style sheet may give them,
// are laid out, hit and drawn without an overflow; the rest of the document keeps its boxes.
TEST_F(Layer, SizesNearTheEndsOfIntAreLaidOutAndDrawn) {
    const std::string huge = "7777777777777777777777777777777777777712px";
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>div { display: block; } #pad { padding: " + huge + "; border: " + huge +
        " solid red; } #far { position: absolute; left: " + huge + "; top: -" + huge +
        "; } #bar { position: fixed; left: -" + huge + "; padding-right: " + huge + "; } #big { font-size: 2147483000pt; }"
        "</style></head><body><div id=\"pad\">pad</div><div id=\"far\">far</div><div id=\"bar\">bar</div>"
        "<div id=\"big\">big</div><div id=\"ok\">ok</div></body></rml>",
        "huge.rml");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    context->ProcessMouseMove(5, 5, 0);
    context->Render();
    for (const char* id : {"pad", "far", "bar", "big", "ok"}) {
        SCOPED_TRACE(id);
        Rml::Element* e = doc->GetElementById(id);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(std::isfinite(e->GetAbsoluteOffset().x) && std::isfinite(e->GetAbsoluteOffset().y));
        EXPECT_TRUE(std::isfinite(e->GetOffsetWidth()) && std::isfinite(e->GetOffsetHeight()));
    }
    EXPECT_GT(doc->GetElementById("ok")->GetOffsetHeight(), 0.0f);
}

TEST_F(Layer, TypingGoesIntoTheBoundVariable) {
    Rml::Element* field = document->GetElementById("field");
    field->Focus();
    context->ProcessTextInput("ab\xC3\xA9");
    context->ProcessTextInput("\n");  // a single line: the line feed is dropped
    EXPECT_EQ(data.typed, "ab\xC3\xA9");
    context->ProcessKeyDown(Rml::Input::KI_BACK, 0);
    EXPECT_EQ(data.typed, "ab");
    EXPECT_TRUE(model->IsVariableDirty("typed"));
    data.typed = "from the model";
    model->DirtyAllVariables();
    context->Update();
    EXPECT_EQ(static_cast<Rml::ElementFormControlInput*>(field)->GetValue(), "from the model");
}

TEST_F(Layer, TheSelectOpensOnAClickAndAnOptionChangesIt) {
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(R"(<rml><head><style>
          select { display: inline-block; width: 150px; height: 30px; }
          selectbox { display: block; position: absolute; left: 0; top: 40px; width: 150px; }
          option { display: block; height: 25px; }
        </style></head><body><select id="s"><option value="x">X</option><option value="y" selected="">Y</option></select></body></rml>)");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("s"));
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->GetValue(), "y");
    struct Changes : Rml::EventListener {
        std::vector<std::string> values;
        void ProcessEvent(Rml::Event& e) override { values.push_back(e.GetParameter<std::string>("value", "")); }
    } changes;
    select->AddEventListener("change", &changes);
    EXPECT_FALSE(select->GetOption(0)->IsVisible());
    Click(select);
    EXPECT_TRUE(select->IsSelectBoxOpen());
    context->Update();
    ASSERT_TRUE(select->GetOption(0)->IsVisible());
    Click(select->GetOption(0));
    EXPECT_FALSE(select->IsSelectBoxOpen());
    EXPECT_EQ(select->GetValue(), "x");
    EXPECT_EQ(changes.values, (std::vector<std::string>{"x"}));
    select->SetSelection(0);  // no change
    EXPECT_EQ(changes.values.size(), 1u);
    select->RemoveAll();
    EXPECT_EQ(select->GetValue(), "");
    select->RemoveEventListener("change", &changes);
}

// What is drawn on top takes the mouse: an open list over a button, a dialog over the page,
// and nothing of a box that an ancestor clips.
TEST_F(Layer, TheMouseHitsWhatIsDrawnOnTop) {
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(R"(<rml><head><style>
          div, p { display: block; }
          .column { display: inline-block; width: 200px; vertical-align: top; }
          .panel { border: 1px solid #fff; padding: 4px; }
          select { display: inline-block; position: relative; width: 150px; height: 30px; }
          selectbox { display: block; position: absolute; left: 0; top: 30px; width: 150px; z-index: 20; }
          option { display: block; height: 25px; }
          button { display: block; width: 200px; height: 60px; }
          .clip { overflow: hidden; width: 50px; height: 20px; }
          .wide { display: block; width: 300px; height: 20px; }
          .modal { position: fixed; left: 0; top: 0; right: 0; bottom: 0; z-index: 50; }
          .dialog { margin-left: 250px; margin-top: 10px; width: 100px; height: 50px; }
        </style></head><body>
          <div class="column"><div class="panel"><select id="s"><option value="x">X</option><option value="y">Y</option><option value="z">Z</option></select></div>
          <button id="beneath">Beneath</button></div>
          <div class="clip" id="clip"><span class="wide" id="wide">wide</span></div>
          <div class="modal" id="modal" style="display: none"><div class="dialog" id="dialog"><button id="ok">OK</button></div></div>
        </body></rml>)");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("s"));
    Click(select);
    context->Update();
    ASSERT_TRUE(select->IsSelectBoxOpen());
    Rml::Element* option = select->GetOption(2);
    Rml::Element* beneath = doc->GetElementById("beneath");
    Rml::Vector2f centre = option->GetAbsoluteOffset() + Rml::Vector2f(option->GetOffsetWidth() / 2, option->GetOffsetHeight() / 2);
    ASSERT_TRUE(beneath->GetBorderBox().Contains(centre));  // the list lies over the button
    EXPECT_EQ(context->GetElementAtPoint(centre), option);
    Click(option);
    EXPECT_EQ(select->GetValue(), "z");
    EXPECT_FALSE(select->IsSelectBoxOpen());
    context->Update();
    EXPECT_EQ(context->GetElementAtPoint(centre), beneath);  // closed, the button is seen again

    Rml::Element* wide = doc->GetElementById("wide");
    Rml::Vector2f inside = wide->GetAbsoluteOffset() + Rml::Vector2f(10, 10);
    Rml::Vector2f outside = wide->GetAbsoluteOffset() + Rml::Vector2f(200, 10);
    EXPECT_EQ(context->GetElementAtPoint(inside), wide);
    EXPECT_EQ(context->GetElementAtPoint(outside), doc);

    // A fixed layer with a z-index covers the page and takes every click.
    doc->GetElementById("modal")->RemoveAttribute("style");
    context->Update();
    Rml::Element* ok = doc->GetElementById("ok");
    ASSERT_TRUE(ok->IsVisible());
    EXPECT_EQ(context->GetElementAtPoint(ok->GetAbsoluteOffset() + Rml::Vector2f(5, 5)), ok);
    Rml::Vector2f on_page = beneath->GetAbsoluteOffset() + Rml::Vector2f(5, 5);
    EXPECT_EQ(context->GetElementAtPoint(on_page), doc->GetElementById("modal"));
}

TEST_F(Layer, BrokenMarkupAndUnknownNamesAreReported) {
    struct Case {
        const char* rml;
        const char* message;
    } cases[] = {
        {"<rml><body><div></body></rml>", "</body> closes <div>"},
        {"<rml><body><div class=x></div></body></rml>", "needs a quoted value"},
        {"<rml><body>", "is not closed"},
        {"<body></body>", "has no <rml> element"},
        {"<rml><body><?xml version", "unterminated declaration"},
        {"<rml><body><!DOCTYPE rml", "unterminated declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rml);
        log.messages.clear();
        EXPECT_EQ(context->LoadDocumentFromMemory(c.rml, "doc.rml"), nullptr);
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_NE(log.messages[0].second.find(c.message), std::string::npos) << log.messages[0].second;
    }
    // Deep nesting is refused before it can exhaust the stack; nesting up to the bound loads
    // and lays out.
    auto nested = [](int levels) {
        std::string rml = "<rml><body>";
        for (int i = 0; i < levels; ++i) rml += "<div>";
        rml += "deep";
        for (int i = 0; i < levels; ++i) rml += "</div>";
        return rml + "</body></rml>";
    };
    log.messages.clear();
    EXPECT_EQ(context->LoadDocumentFromMemory(nested(8000), "deep.rml"), nullptr);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_NE(log.messages[0].second.find("nested more than 128 deep"), std::string::npos) << log.messages[0].second;
    Rml::ElementDocument* deepest = context->LoadDocumentFromMemory(nested(Rml::MarkupParser::MaxNesting - 2), "deep.rml");
    ASSERT_NE(deepest, nullptr) << log.All();
    document->Hide();
    deepest->Show();
    context->Update();
    EXPECT_TRUE(deepest->GetChild(0)->IsVisible());
    deepest->Close();
    // So are more attributes on one element than the bound (the layout engine compares each
    // attribute with all before it); as many as the bound load and lay out.
    auto attributes = [](int count) {
        std::string rml = "<rml><body><p id=\"many\"";
        for (int i = 1; i < count; ++i) rml += " a" + std::to_string(i) + "=\"x\"";
        return rml + ">many</p></body></rml>";
    };
    log.messages.clear();
    EXPECT_EQ(context->LoadDocumentFromMemory(attributes(Rml::MarkupParser::MaxAttributes + 1), "wide.rml"), nullptr);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_NE(log.messages[0].second.find("more than " + std::to_string(Rml::MarkupParser::MaxAttributes) + " attributes"),
              std::string::npos)
        << log.messages[0].second;
    Rml::ElementDocument* widest = context->LoadDocumentFromMemory(attributes(Rml::MarkupParser::MaxAttributes), "wide.rml");
    ASSERT_NE(widest, nullptr) << log.All();
    widest->Show();
    context->Update();
    EXPECT_TRUE(widest->GetElementById("many")->IsVisible());
    widest->Close();
    document->Show();
    log.messages.clear();
    EXPECT_EQ(context->LoadDocument("/nonexistent/launcher.rml"), nullptr);
    EXPECT_EQ(log.messages.size(), 1u);
    log.messages.clear();
    EXPECT_NE(context->LoadDocumentFromMemory("<rml><body data-model='nope'></body></rml>"), nullptr);
    EXPECT_TRUE(log.Has(Rml::Log::LT_ERROR, "Could not locate data model 'nope'."));
    Rml::DataModelConstructor again = context->CreateDataModel("m");
    EXPECT_FALSE(bool(again));
    struct Unregistered {};
    Unregistered u;
    Rml::DataModelConstructor other = context->CreateDataModel("other");
    EXPECT_FALSE(other.Bind("u", &u));
    EXPECT_FALSE(other.BindEventCallback("", [](Rml::DataModelHandle, Rml::Event&, const Rml::VariantList&) {}));
}

// A NUL byte is a character like any other: the text and the attribute that hold it are laid
// out whole, and so is everything after them.
TEST_F(Layer, ANulByteInTextOrAnAttributeEndsNothing) {
    using namespace std::string_literals;
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>p { display: block; } .big { font-size: 30px; }</style></head><body>"
        "<p id=\"named\" title=\"a\0b\">Test\0Cart</p><p id=\"after\" class=\"big\">after</p></body></rml>"s);
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    EXPECT_EQ(doc->GetElementById("named")->GetTextContent(), "Test\0Cart"s);
    Rml::Element* after = doc->GetElementById("after");
    EXPECT_TRUE(after->IsVisible());
    EXPECT_GT(after->GetOffsetHeight(), 30.0f);
    const std::string& markup = doc->LayoutMarkup();
    EXPECT_EQ(markup.find('\0'), std::string::npos);
    EXPECT_NE(markup.find(">Test\xEF\xBF\xBD" "Cart<"), std::string::npos) << markup;
    EXPECT_NE(markup.find("title=\"a\xEF\xBF\xBD" "b\""), std::string::npos) << markup;
}

// A linked style sheet reaches the layout engine as a style sheet whatever it holds: no byte
// of it ends it early or is taken for markup.
TEST_F(Layer, ALinkedStyleSheetReachesTheEngineWhole) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string sheet;
    } cases[] = {
        {"a NUL byte in a value", "p { display: block; } .x { content: \"a\0b\"; } .late { font-size: 30px; }"s},
        {"two bytes NUL and ';' at its end", ".late { font-size: 30px; } p { display: block; }\0;"s},
        {"a closing style tag in a value", "p { display: block; } .x { content: \"</style>leaked\"; } .late { font-size: 30px; }"},
        {"a closing style tag in a selector", "p { display: block; } [title=\"</style>leaked\"] { } .late { font-size: 30px; }"},
        // The name under which the layer hands the sheets to the engine imports nothing more.
        {"an import of the document's own sheets",
         "@import \"rml-document-style-sheets\";\n@import url(rml-document-style-sheets);\np { display: block; } .late { font-size: 30px; }"},
    };
    TempDir dir;
    std::ofstream(dir.path("doc.rml")) << R"(<rml><head><link type="text/rcss" href="sheet.rcss"/></head><body>)"
                                       << R"(<p id="first">first</p><p id="late" class="late">late</p></body></rml>)";
    document->Hide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir.path("sheet.rcss"), std::ios::binary) << c.sheet;
        Rml::ElementDocument* doc = context->LoadDocument(dir.path("doc.rml"));
        ASSERT_NE(doc, nullptr) << log.All();
        doc->Show();
        context->Update();
        // Nothing of the sheet is shown as page text above the first paragraph, and the rule
        // after the odd bytes holds.
        EXPECT_EQ(doc->GetElementById("first")->GetAbsoluteOffset().y, 0.0f);
        EXPECT_GT(doc->GetElementById("late")->GetOffsetHeight(), 30.0f);
        EXPECT_EQ(doc->LayoutMarkup().find("leaked"), std::string::npos);
        doc->Close();
    }
}

// Style sheets and data expressions nest no deeper than their bounds: deeper nesting is refused
// with a message that names the bound, before it can run the reader out of stack, and the rest
// of the document works. A sheet that holds more than its bounds of simple selectors in one
// selector, of selectors, of declarations or of bytes is refused in the same way, before the
// layout engine spends minutes and gigabytes on it at every layout. Nested data-for stops at its
// bound of copies. A sheet whose media queries leave a parenthesis open is refused too.
TEST_F(Layer, SheetsAndExpressionsPastTheirBoundsAreRefused) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string sheet_bound = "nested more than " + std::to_string(Rml::StyleSheetMaxNesting) + " deep";
    const std::string expression_bound = "nested more than " + std::to_string(Rml::ExpressionMaxNesting) + " deep";
    const std::string copies_bound = "more than " + std::to_string(Rml::DataForMaxElements) + " elements";
    const std::string parts_bound = "more than " + std::to_string(Rml::StyleSheetMaxSelectorParts) + " simple selectors";
    const std::string selectors_bound = "more than " + std::to_string(Rml::StyleSheetMaxSelectors) + " selectors";
    const std::string declarations_bound = "more than " + std::to_string(Rml::StyleSheetMaxDeclarations) + " declarations";
    const std::string size_bound = "larger than " + std::to_string(Rml::StyleSheetMaxBytes) + " bytes";
    const std::string copied_bytes_bound = "makes more than " + std::to_string(Rml::BindingsMaxBytes) + " bytes of markup";
    // A sheet of exactly n bytes: a rule and a comment that fills it.
    auto sheet_of_size = [&](size_t n) {
        std::string head = "p { display: block; } /*";
        return head + std::string(n - head.size() - 2, 'x') + "*/";
    };
    struct Case {
        const char* name;
        std::string style;     // the document's style sheet
        std::string deep;      // the attributes of the paragraph "deep"
        std::string text;      // and its text
        std::string message;   // what the log says ("" for nothing)
        bool deep_shown;
    } cases[] = {
        {"30,000 nested @a{ blocks in a style sheet", "p { display: block; }" + repeat("@a{", 30000), "", "deep",
         sheet_bound, true},
        {"100,000 nested :not( in a selector", "p" + repeat(":not(", 100000) + "a" + repeat(")", 100000) + " { color: red; }",
         "", "deep", sheet_bound, true},
        {"100,000 nested parentheses in a value", "p { width: " + repeat("(", 100000) + "1px" + repeat(")", 100000) + "; }",
         "", "deep", sheet_bound, true},
        {"a selector of 20,000 types (100 KB)", repeat("div ", 20000) + "p { color: red; }", "", "deep", parts_bound, true},
        {"a selector of 100,000 classes", "p" + repeat(".a", 100000) + " { color: red; }", "", "deep", parts_bound, true},
        {"a list of 10,000 selectors", repeat("p, ", 10000) + "p { color: red; }", "", "deep", selectors_bound, true},
        {"a rule past the bound of selectors", repeat("p { color: red; }\n", Rml::StyleSheetMaxSelectors + 1), "", "deep", selectors_bound, true},
        {"a rule past the bound of selectors, in media blocks", repeat("@media screen { p { color: red; } }\n", Rml::StyleSheetMaxSelectors + 1), "",
         "deep", selectors_bound, true},
        {"10,000 declarations", "p { " + repeat("color: red; ", 10000) + "}", "", "deep", declarations_bound, true},
        {"100,000 empty declarations", "p { " + repeat(";", 100000) + "}", "", "deep", declarations_bound, true},
        // 510,000 declarations applied to an element matched by each of 300 selectors (25 KB).
        {"1,700 declarations for 300 selectors", repeat("p, ", 299) + "p { " + repeat("color: red; ", 1700) + "}", "", "deep",
         declarations_bound, true},
        {"a sheet one byte past its size", sheet_of_size(Rml::StyleSheetMaxBytes + 1), "", "deep", size_bound, true},
        {"10,000 nested parentheses in a data-if", "",
         "data-if=\"" + repeat("(", 10000) + "count == 2" + repeat(")", 10000) + "\"", "deep", expression_bound, false},
        {"60,000 ! in a data-if", "", "data-if=\"" + repeat("!", 60000) + "shown\"", "deep", expression_bound, false},
        {"10,000 - in a text binding", "", "", "{{" + repeat("-", 10000) + "count}}", expression_bound, true},
        {"10,000 nested conditions in a data-class", "",
         "data-class-x=\"" + repeat("shown ? ", 10000) + "1" + repeat(" : 0", 10000) + "\"", "deep", expression_bound, true},
        {"10,000 nested indices in a data-visible", "",
         "data-visible=\"" + repeat("items[", 10000) + "0" + repeat("]", 10000) + ".name\"", "deep", expression_bound, false},
        // Each level of nested data-for multiplies the copies: 2^30 of them would fill the memory.
        {"30 nested data-for over two items", "", "",
         repeat("<span data-for=\"item : items\">", 30) + "x" + repeat("</span>", 30), copies_bound, true},
        // Copies of a long text add to the document what it could not hold itself.
        {"data-for copying 20,000 bytes of text twice", "", "", "<span data-for=\"item : items\">" + repeat("x", 20000) + "</span>",
         copied_bytes_bound, true},
        // A media query whose parentheses do not close within it is refused as well: the layout
        // engine fails on it.
        {"an @media query left open", "p { display: block; } @media ( { p { display: none; } }", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @media query list split inside its parentheses", "@media (,) { p { display: none; } }", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @import with an open media query", "@import url(x.rcss) screen and (;", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @media query whose quote ends at the line's end before its parenthesis",
         "p { display: block; } @media'\n( { p { display: none; } }", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @media query whose parenthesis is in a quote that ends at the line's end",
         "p { display: block; } @media'\t(\n{ p { display: none; } }", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @media query left open after a stray brace in a selector", "[}@media({", "", "deep",
         "parentheses of its at-rule do not close", true},
        {"an @media query left open in a block, after a stray brace in a selector", "[}@media{@media({", "", "deep",
         "parentheses of its at-rule do not close (at \"@media({}\")", true},
        {"an @media query split inside its parentheses, in a declaration after a stray brace",
         "[}@media{ color: red; @media screen and (color, print) { p { display: none; } }", "", "deep",
         "parentheses of its at-rule do not close (at \"@media screen and (color\")", true},
        // Up to the bounds everything is read.
        {"closed media queries", "@media screen and (min-width: 10px), print and (color) { p { display: block; } }", "",
         "deep", "", true},
        {"an @ inside a value, and after a stray brace",
         "p { display: block; background-image: url(\"img@2x.png\"); } [}a { b: url(x@2x.png); } @media (color) { }", "",
         "deep", "", true},
        {"blocks at the bound", repeat("@media screen {", Rml::StyleSheetMaxNesting) + " p { display: block; } ", "",
         "deep", "", true},
        // One selector of as many simple selectors as it may hold, and as many selectors and
        // declarations (each counted for every selector of its rule) as the sheet may hold.
        {"selectors and declarations at their bounds",
         repeat("body ", Rml::StyleSheetMaxSelectorParts - 2) + "p#deep { display: block; }\n" +
             repeat("p, ", Rml::StyleSheetMaxSelectors - 3) + "p { color: red; }\n" + "p { " +
             repeat("color: red; ", Rml::StyleSheetMaxDeclarations - Rml::StyleSheetMaxSelectors) + "color: blue }",
         "", "deep", "", true},
        {"a sheet of its largest size", sheet_of_size(Rml::StyleSheetMaxBytes), "", "deep", "", true},
        {"brackets at the bound, and more in strings",
         "p:not(" + repeat("(", Rml::StyleSheetMaxNesting - 2) + "[title=\"((((\"]" + repeat(")", Rml::StyleSheetMaxNesting - 2) +
             ") { content: '" + repeat("(", 100) + "'; }",
         "", "deep", "", true},
        {"parentheses at the bound", "",
         "data-if=\"" + repeat("(", Rml::ExpressionMaxNesting - 1) + "count == 2" + repeat(")", Rml::ExpressionMaxNesting - 1) + "\"",
         "deep", "", true},
        {"! at the bound", "", "data-if=\"" + repeat("!", Rml::ExpressionMaxNesting - 2) + "shown\"", "deep", "", true},
        // 2 + 4 + ... + 128 copies, each counted with the templates and the text in it: within the
        // bound of the elements that copies make.
        {"nested data-for within the bound", "", "", repeat("<span data-for=\"item : items\">", 7) + "x" + repeat("</span>", 7),
         "", true},
    };
    document->Hide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
            "<rml><head><style>" + c.style + "</style></head><body data-model=\"m\"><p id=\"deep\" " + c.deep + ">" + c.text +
            "</p><p id=\"ok\" data-if=\"count == 2\">ok</p></body></rml>", "deep.rml");
        ASSERT_NE(doc, nullptr) << log.All();
        doc->Show();
        context->Update();
        EXPECT_TRUE(doc->GetElementById("ok")->IsVisible());
        EXPECT_EQ(doc->GetElementById("deep")->IsVisible(), c.deep_shown);
        if (c.message.empty()) {
            EXPECT_TRUE(log.messages.empty()) << log.All();
        } else {
            ASSERT_FALSE(log.messages.empty());
            EXPECT_NE(log.messages[0].second.find(c.message), std::string::npos) << log.messages[0].second;
        }
        doc->Close();
    }
}

// A document larger than its bound, of more elements, or that would give the layout engine more
// text and attributes than its bound is refused with a message that names the bound, before
// the engine spends minutes on it at every layout; one at its bounds is laid out.
TEST_F(Layer, DocumentsPastTheirBoundsAreRefused) {
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string head = "<rml><body><p id=\"last\">last</p>";
    const std::string tail = "</body></rml>";
    // A document of exactly n bytes: a comment fills it.
    auto document_of_size = [&](size_t n) { return head + "<!--" + std::string(n - head.size() - tail.size() - 7, 'x') + "-->" + tail; };
    // <rml>, <body> and the paragraph "last" are three elements.
    auto document_of_elements = [&](int n) { return head + repeat("<p/>", size_t(n - 3)) + tail; };
    const std::string size_bound = "larger than " + std::to_string(Rml::MarkupParser::MaxBytes) + " bytes";
    const std::string elements_bound = "holds more than " + std::to_string(Rml::MarkupParser::MaxElements) + " elements";
    const std::string text_bound =
        "gives the layout engine more than " + std::to_string(Rml::MarkupParser::MaxLayoutTextBytes) + " bytes of text and attributes";
    // The paragraph "last" gives the engine its text and its id.
    const size_t text_room = Rml::MarkupParser::MaxLayoutTextBytes - std::string("last" "id" "last").size();
    struct Case {
        const char* name;
        std::string rml;
        std::string message;  // "" when it is laid out
    } cases[] = {
        {"a document of 10 MB", head + "<p>" + repeat("lorem ipsum ", 10 * 1024 * 1024 / 12) + "</p>" + tail, size_bound},
        {"a document of 2 MB", head + "<p>" + repeat("lorem ipsum ", 2 * 1024 * 1024 / 12) + "</p>" + tail, size_bound},
        {"a document one byte past its size", document_of_size(Rml::MarkupParser::MaxBytes + 1), size_bound},
        {"one element past the bound", document_of_elements(Rml::MarkupParser::MaxElements + 1), elements_bound},
        {"text one byte past the bound", head + "<p>" + std::string(text_room + 1, 'x') + "</p>" + tail, text_bound},
        {"attributes past the bound", head + "<p title=\"" + std::string(text_room, 'x') + "\">t</p>" + tail, text_bound},
        {"a document of its largest size", document_of_size(Rml::MarkupParser::MaxBytes), ""},
        {"as many elements as it may hold", document_of_elements(Rml::MarkupParser::MaxElements), ""},
        {"as much text as it may hold", head + "<p>" + std::string(text_room, 'x') + "</p>" + tail, ""},
        // What the data bindings read is not given to the layout engine.
        {"long data bindings", head + "<p data-if=\"" + repeat("1 + ", 20000) + "1\">x</p>" + tail, ""},
    };
    document->Hide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(c.rml, "big.rml");
        if (!c.message.empty()) {
            EXPECT_EQ(doc, nullptr);
            EXPECT_EQ(log.messages.size(), 1u) << log.All();
            if (!log.messages.empty()) {
                EXPECT_NE(log.messages[0].second.find(c.message), std::string::npos) << log.messages[0].second;
            }
            continue;
        }
        ASSERT_NE(doc, nullptr) << log.All();
        EXPECT_TRUE(log.messages.empty()) << log.All();
        doc->Show();
        context->Update();
        EXPECT_TRUE(doc->GetElementById("last")->IsVisible());
        doc->Close();
    }
}

// The layout budget as it was, set again when a test that changes it ends.
struct BudgetRestoredAtTheEnd {
    Rml::LayoutBudget saved = Rml::GetLayoutBudget();
    ~BudgetRestoredAtTheEnd() { Rml::SetLayoutBudget(saved); }
};

// count paragraphs of a few words each: a document slow to lay out only for its text.
std::string paragraphs_of_text(int count) {
    std::string paragraphs;
    for (int i = 0; i < count; ++i) paragraphs += "<p>some words of text</p>";
    return paragraphs;
}

// The budget of every layout holds whatever makes a layout slow or large: here only text, laid
// out under a budget too small for it. The layout is given up with a message naming the file,
// tried again without the style sheets, and given up for good: the document shows nothing,
// and nothing more is tried. Its seconds are a floor: past them the budget is measured against
// the reference layout, and a layout within the multiple of it is made. Under the layer's own
// budget the same document is laid out.
TEST_F(Layer, ALayoutPastItsBudgetIsGivenUpWhateverMakesItSlow) {
    BudgetRestoredAtTheEnd restore;
    const std::string paragraphs = paragraphs_of_text(1500);
    const std::string rml =
        "<rml><head><style>p { display: block; }</style></head><body><p id=\"first\">first</p>" + paragraphs + "</body></rml>";
    const std::string on_this_machine = "s of processor time, the budget on this machine";
    struct Case {
        const char* name;
        Rml::LayoutBudget budget;
        std::string why;  // "" when it is laid out
    } cases[] = {
        {"processor time", {0.001, size_t(1) << 30, 0}, "it took more than 0.001 s of processor time"},
        // A hundredth of the reference layout is less than this layout takes anywhere.
        {"processor time against the reference layout", {1e-6, size_t(1) << 30, 0.01}, on_this_machine},
        {"memory", {60, size_t(1) << 20, 0}, "it took more than 1 MiB of memory"},
        // Seconds no machine lays it out in: the reference layout decides.
        {"the layer's own multiple of the reference layout", {1e-6, size_t(128) << 20, Rml::LayoutBudget{}.reference_layouts}, ""},
        {"the layer's own budget", {}, ""},
    };
    document->Hide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rml::SetLayoutBudget(c.budget);
        log.messages.clear();
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(rml, "budget.rml");
        ASSERT_NE(doc, nullptr) << log.All();
        doc->Show();
        context->Update();
        Rml::Element* first = doc->GetElementById("first");
        if (c.why.empty()) {
            EXPECT_TRUE(log.messages.empty()) << log.All();
            EXPECT_FALSE(doc->IsLayoutGivenUp());
            EXPECT_TRUE(first->IsVisible());
        } else if (c.why == on_this_machine) {
            // The time is what the reference took here, now.
            const std::string start = "The layout of budget.rml is given up: it took more than ";
            ASSERT_EQ(log.messages.size(), 2u) << log.All();
            for (const auto& [type, message] : log.messages) {
                EXPECT_EQ(type, Rml::Log::LT_ERROR);
                EXPECT_EQ(message.compare(0, start.size(), start), 0) << message;
                EXPECT_NE(message.find(on_this_machine), std::string::npos) << message;
            }
            EXPECT_NE(log.messages[0].second.find("; it is laid out without its style sheets."), std::string::npos);
            EXPECT_NE(log.messages[1].second.find(" even without its style sheets; it is not shown."), std::string::npos);
            EXPECT_TRUE(doc->IsLayoutGivenUp());
        } else {
            EXPECT_EQ(log.messages, (std::vector<std::pair<Rml::Log::Type, std::string>>{
                                        {Rml::Log::LT_ERROR, "The layout of budget.rml is given up: " + c.why +
                                                                 "; it is laid out without its style sheets."},
                                        {Rml::Log::LT_ERROR, "The layout of budget.rml is given up: " + c.why +
                                                                 " even without its style sheets; it is not shown."}}));
            EXPECT_TRUE(doc->IsLayoutGivenUp());
            EXPECT_FALSE(first->IsVisible());
            // A change does not start it again.
            log.messages.clear();
            first->SetClass("changed", true);
            context->Update();
            EXPECT_TRUE(log.messages.empty()) << log.All();
        }
        doc->Close();
    }
}

// The reference layout has a bound of its own: one that takes longer (here than a microsecond,
// as when something holds it up) is ended there and taken to have taken that long, so that the
// budget grows to the multiple of the bound and no further. Said once for each measure.
TEST_F(Layer, AReferencePastItsBoundCountsAsItsBound) {
    BudgetRestoredAtTheEnd restore;
    const std::string paragraphs = paragraphs_of_text(1500);
    Rml::SetLayoutBudget({1e-6, size_t(1) << 30, 10, 1e-6});
    // Whatever the reference took before, it is measured here against its bound.
    EXPECT_DOUBLE_EQ(Rml::MeasureReferenceLayout(), 1e-6);
    document->Hide();
    log.messages.clear();
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>p { display: block; }</style></head><body>" + paragraphs + "</body></rml>", "bounded.rml");
    ASSERT_NE(doc, nullptr) << log.All();
    doc->Show();
    context->Update();
    const std::string reference =
        "The reference layout took more than 1e-06 s of processor time; the layout budget is counted from 1e-06 s.";
    const std::string why = "it took more than 1e-05 s of processor time, the budget on this machine";
    EXPECT_EQ(log.messages, (std::vector<std::pair<Rml::Log::Type, std::string>>{
                                {Rml::Log::LT_WARNING, reference},
                                {Rml::Log::LT_ERROR, "The layout of bounded.rml is given up: " + why +
                                                         "; it is laid out without its style sheets."},
                                {Rml::Log::LT_WARNING, reference},
                                {Rml::Log::LT_ERROR, "The layout of bounded.rml is given up: " + why +
                                                         " even without its style sheets; it is not shown."}}));
    EXPECT_DOUBLE_EQ(Rml::LayoutTimeAllowed(), 1e-5);
    EXPECT_TRUE(doc->IsLayoutGivenUp());
    doc->Close();
}

// Copies of this process made so far, counted as they are made.
std::atomic<int> copies_made{0};

// The window closed while the reference layout is measured (the second copy a layout past the
// budget's seconds makes): the wait ends as for a close during a trial, and the document is
// neither given up nor left without its style sheets; under the layer's budget it is laid out.
TEST_F(Layer, AWaitStoppedWhileTheReferenceIsMeasuredGivesNothingUp) {
    static const int registered = pthread_atfork(nullptr, [] { ++copies_made; }, nullptr);
    ASSERT_EQ(registered, 0);
    BudgetRestoredAtTheEnd restore;
    // A budget no layout keeps within, whatever the reference measured before.
    Rml::SetLayoutBudget({1e-6, size_t(128) << 20, 0.01});
    struct CloseAtTheSecondCopy : LogCapture {
        int copies_before = copies_made;
        bool KeepWaitingForLayout() override { return copies_made - copies_before < 2; }
    };
    Rml::ElementDocument* doc = nullptr;
    {
        CloseAtTheSecondCopy closing;
        doc = context->LoadDocumentFromMemory(
            "<rml><head><style>p { display: block; } .mark { font-size: 30px; }</style></head>"
            "<body><p id=\"mark\" class=\"mark\">mark</p></body></rml>",
            "closed.rml");
        document->Hide();
        doc->Show();
        context->Update();
        EXPECT_EQ(copies_made - closing.copies_before, 2);
        EXPECT_TRUE(closing.messages.empty()) << closing.All();
        EXPECT_FALSE(doc->IsLayoutGivenUp());
    }
    Rml::SetSystemInterface(&log);
    Rml::SetLayoutBudget({});
    context->Update();
    EXPECT_TRUE(log.messages.empty()) << log.All();
    EXPECT_GT(doc->GetElementById("mark")->GetOffsetHeight(), 30.0f);
}

// A copy of the program that cannot be made (at a limit on processes) or that waits without
// running (held up by a lock taken at the fork, or a file that does not answer) tells nothing of
// what the layout costs: the document is laid out in place, with its style sheets, after a
// message that says what happened; a copy that waits is first made again. The next state is
// tried in a copy again, and laid out without another message.
TEST_F(Layer, ALayoutWhoseCopyCannotBeMadeOrWaitsIsMadeWithoutATrial) {
    const std::string rml =
        "<rml><head><style>p { display: block; } .mark { font-size: 30px; }</style></head>"
        "<body><p id=\"mark\" class=\"mark\">mark</p></body></rml>";
    document->Hide();
    auto laid_out_with_its_style = [](Rml::ElementDocument* doc) {
        return !doc->IsLayoutGivenUp() && doc->GetElementById("mark")->GetOffsetHeight() > 30.0f;
    };
    // Laid out, and laid out again after a change.
    auto lay_out_twice = [&](const char* name) {
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(rml, name);
        doc->Show();
        context->Update();
        const bool first = laid_out_with_its_style(doc);
        doc->GetElementById("mark")->SetClass("changed", true);
        context->Update();
        const bool again = laid_out_with_its_style(doc);
        doc->Close();
        return first && again;
    };

    // No copy can be made: in a child of the test, since that cannot be undone.
    auto without_copies = [&] {
        if (!forbid_process_copies()) {
            std::fputs("the filter of system calls was refused\n", stderr);
            _exit(2);
        }
        const bool laid_out = lay_out_twice("limited.rml");
        const std::vector<std::pair<Rml::Log::Type, std::string>> said{
            {Rml::Log::LT_WARNING, "The layout of limited.rml is made without a trial: no copy of the program could be made to "
                                   "try it in (Resource temporarily unavailable)."}};
        std::fputs(log.All().c_str(), stderr);
        _exit(laid_out && log.messages == said ? 0 : 1);
    };
    EXPECT_EXIT(without_copies(), ::testing::ExitedWithCode(0), "no copy of the program could be made");

    log.messages.clear();
    {
        CopiesHeldUp held_up;
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(rml, "held.rml");
        doc->Show();
        context->Update();
        EXPECT_TRUE(laid_out_with_its_style(doc));
        ASSERT_EQ(log.messages.size(), 2u) << log.All();
        const std::string again = "The trial layout of held.rml waited ", in_place = "The layout of held.rml is made without a trial: ";
        EXPECT_EQ(log.messages[0].first, Rml::Log::LT_WARNING);
        EXPECT_EQ(log.messages[0].second.compare(0, again.size(), again), 0) << log.All();
        EXPECT_NE(log.messages[0].second.find(" s without running, after 0.0"), std::string::npos) << log.All();
        EXPECT_NE(log.messages[0].second.find("tried again in a new copy of the program."), std::string::npos) << log.All();
        EXPECT_EQ(log.messages[1].first, Rml::Log::LT_WARNING);
        EXPECT_EQ(log.messages[1].second.compare(0, in_place.size(), in_place), 0) << log.All();
        EXPECT_NE(log.messages[1].second.find("its copies of the program waited "), std::string::npos) << log.All();
        doc->Close();
    }
    // Copies that run again: the next state is tried in one, and said nothing of.
    log.messages.clear();
    ASSERT_TRUE(lay_out_twice("free.rml"));
    EXPECT_TRUE(log.messages.empty()) << log.All();
}

// A layout made in this process, however long, keeps asking the system interface whether to go
// on, which is where the launcher reads its window's events: a window closed meanwhile is seen
// at once, not when the layout is done. A trial's copy never asks: the window is not its own.
TEST_F(Layer, ALayoutMadeHereKeepsAskingWhetherToGoOnAndATrialsCopyNever) {
    BudgetRestoredAtTheEnd restore;
    using Clock = std::chrono::steady_clock;
    struct Asked : LogCapture {
        pid_t owner = getpid();
        std::atomic<int>* in_copies = nullptr;  // in a page shared with the copies
        std::vector<Clock::time_point> at;
        bool KeepWaitingForLayout() override {
            if (getpid() != owner) ++*in_copies;
            else at.push_back(Clock::now());
            return true;
        }
    } asked;
    void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    asked.in_copies = new (page) std::atomic<int>(0);

    std::string words;
    for (int i = 0; i < 30000; ++i) words += "w ";
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>p { display: block; }</style></head><body><p id=\"p\">" + words + "</p></body></rml>", "words.rml");
    ASSERT_NE(doc, nullptr) << asked.All();
    document->Hide();
    doc->Show();

    // Made here, without a trial: asked while it runs, not only before or after it.
    Rml::SetLayoutBudget({0, size_t(128) << 20, 0});
    const Clock::time_point start = Clock::now();
    context->Update();
    const Clock::time_point end = Clock::now();
    ASSERT_GT(doc->GetElementById("p")->GetOffsetHeight(), 1000.0f) << "the words were not laid out";
    ASSERT_GT(end - start, std::chrono::milliseconds(30)) << "a layout this quick shows nothing";
    ASSERT_FALSE(asked.at.empty());
    EXPECT_GT(asked.at.front(), start);
    EXPECT_LT(asked.at.back(), end);

    // Tried in a copy first: the copy asks nothing, whatever it lays out.
    Rml::SetLayoutBudget({30, size_t(512) << 20, 0});
    doc->GetElementById("p")->SetClass("changed", true);
    context->Update();
    EXPECT_FALSE(doc->IsLayoutGivenUp()) << asked.All();
    EXPECT_EQ(asked.in_copies->load(), 0);
    munmap(page, sizeof(std::atomic<int>));
}

// Text in hundreds of sizes is laid out in each of them, but its glyphs are drawn in no more
// than a bounded number of sizes and atlas bytes; past them it says so once.
TEST_F(Layer, GlyphsAreDrawnInABoundedNumberOfSizesAndBytes) {
    const std::string glyphs = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string rules, body;
    const int sizes = 60;
    for (int i = 0; i < sizes; ++i) {
        rules += ".f" + std::to_string(i) + " { font-size: " + std::to_string(40 + 4 * i) + "px; }\n";
        body += "<p id=\"p" + std::to_string(i) + "\" class=\"f" + std::to_string(i) + "\">" + glyphs + "</p>";
    }
    document->Hide();
    log.messages.clear();
    Rml::ElementDocument* doc =
        context->LoadDocumentFromMemory("<rml><head><style>p { display: block; }\n" + rules + "</style></head><body>" + body + "</body></rml>", "sizes.rml");
    ASSERT_NE(doc, nullptr) << log.All();
    doc->Show();
    context->Update();
    Rml::FontEngine& fonts = Rml::GetFontEngine();
    EXPECT_LE(fonts.rasterised_sizes(), Rml::FontMaxRasterisedSizes);
    EXPECT_GT(fonts.rasterised_sizes(), 0);
    EXPECT_LE(fonts.atlas_bytes(), Rml::FontMaxAtlasBytes);
    // Each size is laid out: the lines grow with it.
    for (int i = 1; i < sizes; i += 10)
        EXPECT_GT(doc->GetElementById("p" + std::to_string(i))->GetOffsetHeight(),
                  doc->GetElementById("p" + std::to_string(i - 1))->GetOffsetHeight());
    int said = 0;
    for (const auto& [type, message] : log.messages)
        said += message.find("font sizes: text in the further sizes") != std::string::npos ||
                message.find("those past it are not drawn") != std::string::npos;
    EXPECT_GE(said, 1) << log.All();
    EXPECT_LE(said, 2) << log.All();
    doc->Close();
}

// An image file is loaded once, however its path is spelled (the file's real path names it).
TEST(Images, AFileIsLoadedOnceWhateverTheSpellingOfItsPath) {
    struct Loads : Rml::RenderInterface {
        std::vector<std::string> sources;
        Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override { return 1; }
        void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
        void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
        Rml::TextureHandle LoadTexture(Rml::Vector2i& size, const Rml::String& source) override {
            sources.push_back(source);
            size = {10, 10};
            return Rml::TextureHandle(sources.size());
        }
        Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return 1; }
        void ReleaseTexture(Rml::TextureHandle) override {}
        void EnableScissorRegion(bool) override {}
        void SetScissorRegion(Rml::Rectanglei) override {}
    } loads;
    LogCapture log;
    TempDir dir;
    std::filesystem::create_directories(dir.path("sub"));
    write_text(dir.path("picture.png"), "not looked at");
    write_text(dir.path("other.png"), "not looked at");
    std::filesystem::create_symlink(dir.path("picture.png"), dir.path("link.png"));
    ASSERT_TRUE(Rml::Initialise());
    Rml::Context* context = Rml::CreateContext("images", {400, 300}, &loads);
    std::string images;
    for (const std::string& spelling : {dir.path("picture.png"), dir.path("./picture.png"), dir.path(".//picture.png"),
                                        dir.path("sub/../picture.png"), dir.path("link.png"), dir.path("other.png")})
        images += "<img src=\"" + spelling + "\"/>";
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory("<rml><body>" + images + "</body></rml>", dir.path("images.rml"));
    ASSERT_NE(doc, nullptr) << log.All();
    doc->Show();
    context->Update();
    context->Render();
    EXPECT_EQ(loads.sources, (std::vector<std::string>{dir.path("picture.png"), dir.path("other.png")}));
    Rml::Shutdown();
}

// An element that the layout engine knows as empty when it has our name (a rule, "hr") ends
// where ours ends: the engine took the elements after an unclosed one for its content, nested
// ever deeper, so that their matching took minutes and each was moved by the ones before.
TEST_F(Layer, WhatFollowsARuleIsNotPutInsideIt) {
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>hr { display: block; height: 2px; padding-left: 10px; } p { display: block; }</style></head>"
        "<body><hr/><hr/><p id=\"after\">after</p></body></rml>");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    context->Update();
    Rml::Element* after = doc->GetElementById("after");
    ASSERT_TRUE(after->IsVisible());
    EXPECT_EQ(after->GetAbsoluteOffset().x, 0.0f);
    EXPECT_EQ(after->GetAbsoluteOffset().y, 4.0f);
}

// Style sheets whose selectors would take the layout engine more than its bound of steps to
// match against the document, or whose rules would apply more than its bound of declarations to
// the document's elements, are not given to the engine: the launcher says which bound, and
// lays out the document without them at once. The engine tries every way of placing a
// selector's compounds before a descendant or '~' combinator among an element's ancestors or
// earlier siblings, which took minutes for one rule of 21 parts on 30 nested blocks. Sheets
// within the bounds are applied.
TEST_F(Layer, StyleSheetsWhoseMatchingWouldPassItsBoundsAreLeftOut) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    auto nested = [&](int levels, const std::string& open = "<div>") {
        return repeat(open, levels) + "<p>deep</p>" + repeat("</div>", levels);
    };
    auto numbered = [&](const std::string& rule, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            std::string one = rule;
            one.replace(one.find('#'), 1, std::to_string(i));
            out += one;
        }
        return out;
    };
    const std::string steps_bound = "would take more than " + std::to_string(Rml::MatchingMaxSteps) + " steps";
    const std::string declarations_bound = "would apply more than " + std::to_string(Rml::MatchingMaxDeclarations) + " declarations";
    const std::string long_rule = "section " + repeat("div ", 19) + "p { color: red; }\n";
    struct Case {
        const char* name;
        std::string rules;    // the sheet's rules besides the one for the paragraph "mark"
        std::string body;     // the markup besides that paragraph
        std::string message;  // "" when the sheet is applied
    } cases[] = {
        {"21 simple selectors joined by descendant combinators, 40 nested blocks", long_rule, nested(40), steps_bound},
        {"21 simple selectors joined by descendant combinators, 30 nested blocks", long_rule, nested(30), steps_bound},
        {"'*' in place of the blocks' type", "section " + repeat("* ", 19) + "p { color: red; }\n", nested(24), steps_bound},
        {"a child combinator before descendant ones", "section > " + repeat("div ", 12) + "p { color: red; }\n", nested(24),
         steps_bound},
        {"attribute selectors", "[lang] " + repeat("[title] ", 10) + "p { color: red; }\n", nested(20, "<div title=\"t\">"),
         steps_bound},
        {"general sibling combinators over 100 siblings", "section ~ p ~ p ~ p ~ p ~ p { color: red; }\n",
         "<div>" + repeat("<p>x</p>", 100) + "</div>", steps_bound},
        {"many rules, each within the bound", numbered("section.q# div div div div p { color: red; }\n", 20), nested(40),
         steps_bound},
        {"a rule of 1,900 declarations for each of 60 blocks", "div { " + repeat("color: red; ", 1900) + "}\n",
         repeat("<div>x</div>", 60), declarations_bound},
        // The elements the engine makes for ::before and ::after are matched too.
        {"a rule for every element and generated content, 1,500 blocks",
         "div::before { content: 'a'; }\n* { " + repeat("color: red; ", 28) + "}\n", repeat("<div>x</div>", 1500),
         declarations_bound},
        // Within the bounds the rules apply.
        {"four simple selectors joined by descendant combinators, 40 nested blocks", "div div div p { color: red; }\n",
         nested(40), ""},
        {"a complex selector inside :not()", "p:not(section " + repeat("div ", 19) + "p) { color: red; }\n", nested(40), ""},
        {"a rule of 1,000 declarations for each of 60 blocks", "div { " + repeat("color: red; ", 1000) + "}\n",
         repeat("<div>x</div>", 60), ""},
    };
    document->Hide();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
            "<rml><head><style>div, p { display: block; } .mark { font-size: 30px; }\n" + c.rules +
                "</style></head><body><p id=\"mark\" class=\"mark\">mark</p>" + c.body + "</body></rml>",
            "match.rml");
        ASSERT_NE(doc, nullptr) << log.All();
        doc->Show();
        context->Update();
        Rml::Element* mark = doc->GetElementById("mark");
        EXPECT_TRUE(mark->IsVisible());
        if (c.message.empty()) {
            EXPECT_TRUE(log.messages.empty()) << log.All();
            EXPECT_GT(mark->GetOffsetHeight(), 30.0f);
        } else {
            ASSERT_EQ(log.messages.size(), 1u) << log.All();
            EXPECT_NE(log.messages[0].second.find(c.message), std::string::npos) << log.messages[0].second;
            EXPECT_LT(mark->GetOffsetHeight(), 30.0f);
        }
        doc->Close();
    }
}

// Each sheet is counted on its own after those before it: a sheet left out for its matching
// leaves the document's other sheets in force. The bound holds at every layout: a sheet within
// it while a data-for makes two copies is left out when the copies make its matching pass it,
// with one message, and applied again when they are few again.
TEST_F(Layer, TheMatchingBoundHoldsForEachSheetAtEveryLayout) {
    std::string sibling_rule = "section ~ p ~ p ~ p ~ p ~ p { color: red; }\n";
    Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
        "<rml><head><style>div, p { display: block; } .mark { font-size: 30px; }</style>"
        "<style>.other { font-size: 30px; }\n" + sibling_rule + "</style></head>"
        "<body data-model=\"m\"><p id=\"mark\" class=\"mark\">mark</p><p id=\"other\" class=\"other\">other</p>"
        "<div><p data-for=\"item : items\">{{item.name}}</p></div></body></rml>", "copies.rml");
    ASSERT_NE(doc, nullptr) << log.All();
    document->Hide();
    doc->Show();
    log.messages.clear();
    Rml::Element* mark = doc->GetElementById("mark");
    Rml::Element* other = doc->GetElementById("other");
    context->Update();
    EXPECT_TRUE(log.messages.empty()) << log.All();
    EXPECT_GT(other->GetOffsetHeight(), 30.0f);

    data.items.assign(100, Model::Item{"many"});
    model->DirtyAllVariables();
    context->Update();
    ASSERT_EQ(log.messages.size(), 1u) << log.All();
    EXPECT_NE(log.messages[0].second.find("would take more than " + std::to_string(Rml::MatchingMaxSteps) + " steps"),
              std::string::npos)
        << log.messages[0].second;
    EXPECT_GT(mark->GetOffsetHeight(), 30.0f);
    EXPECT_LT(other->GetOffsetHeight(), 30.0f);
    // Laid out again, the sheet stays out without another message.
    context->SetDimensions({500, 300});
    context->Update();
    EXPECT_EQ(log.messages.size(), 1u) << log.All();

    data.items.resize(2);
    model->DirtyAllVariables();
    context->Update();
    EXPECT_EQ(log.messages.size(), 1u) << log.All();
    EXPECT_GT(other->GetOffsetHeight(), 30.0f);
}

// The text that the data bindings make from the model stops at its bounds, cut between whole
// characters, with one message: one text at its own bound, which leaves the others whole, and
// all of them in one update at theirs. A title as long as the game database may give would be
// laid out at every change.
TEST_F(Layer, TextFromTheModelPastItsBoundsIsCut) {
    const size_t long_text = Rml::BindingsMaxTextBytes - 1;
    // The title's paragraph shows the title, " & " and the count doubled; its bound falls
    // inside the "é".
    data.title = std::string(long_text, 'x') + "\xC3\xA9";
    model->DirtyAllVariables();
    log.messages.clear();
    context->Update();
    EXPECT_EQ(document->GetElementById("title")->GetTextContent(), std::string(long_text, 'x'));
    EXPECT_EQ(Items(), (std::vector<std::string>{"0:one", "1:two"}));
    ASSERT_EQ(log.messages.size(), 1u) << log.All();
    EXPECT_NE(log.messages[0].second.find("longer than " + std::to_string(Rml::BindingsMaxTextBytes) + " bytes"), std::string::npos)
        << log.messages[0].second;

    // Five items' texts of 7,000 bytes each pass the bound of all: the fifth is cut.
    data.title = "Hello";
    data.items.assign(5, Model::Item{std::string(6998, 'y')});
    model->DirtyAllVariables();
    log.messages.clear();
    context->Update();
    std::vector<std::string> items = Items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3], "3:" + std::string(6998, 'y'));
    EXPECT_LT(items[4].size(), 7000u);
    EXPECT_EQ(items[4].substr(0, 3), "4:y");
    ASSERT_EQ(log.messages.size(), 1u) << log.All();
    EXPECT_NE(log.messages[0].second.find("more than " + std::to_string(Rml::BindingsMaxBytes) + " bytes of text"), std::string::npos)
        << log.messages[0].second;
}

// The work of matching is counted as the layout engine matches: a selector is tried from the
// right on every element, and a descendant or '~' combinator leads to every ancestor or earlier
// sibling, a '>' or '+' to one element. A compound matches an element of its type, classes and
// id, and may match whatever its pseudo-classes say, which make the engine match twice. The tree is the engine's: a row gets the body
// the engine puts around it, and an empty element holds nothing.
TEST(StyleSheets, TheWorkOfMatchingIsCountedAsTheEngineMatches) {
    // html, body, two nested blocks and a paragraph.
    const std::string nested = "<html><body><rml-div><rml-div><rml-p></rml-p></rml-div></rml-div></body></html>";
    // html, body and three paragraphs side by side, the first of classes "a" and "b".
    const std::string siblings =
        "<html><body><rml-p class=\"a b\" id=\"first\"></rml-p><rml-p></rml-p><rml-p></rml-p></body></html>";
    struct Case {
        const char* selector;
        const std::string& markup;
        uint64_t steps;
        uint64_t declarations;  // one for each element matched
    } cases[] = {
        {"p", nested, 5, 1},
        // At the paragraph, one step and one for each of its four ancestors.
        {"div p", nested, 9, 1},
        {"div>p", nested, 6, 1},
        {"div > p", nested, 6, 1},
        // The blocks try their ancestors too: 1 + (1 + 1 + 3 + 4) at the paragraph.
        {"section div p", nested, 14, 0},
        {"div p, p", nested, 14, 2},
        {"p:first-child", nested, 10, 1},
        // A state is a class in the engine's terms, which no element has here.
        {"p:hover", nested, 5, 0},
        {"p:not(div p)", nested, 10, 1},
        {"div div", nested, 1 + 1 + 3 + 4 + 1, 1},
        {"p ~ p", siblings, 1 + 1 + 1 + 2 + 3, 2},
        {"p + p", siblings, 1 + 1 + 1 + 2 + 2, 2},
        {".b", siblings, 5, 1},
        {"p.a.c", siblings, 5, 0},
        {"#first ~ p", siblings, 1 + 1 + 1 + 2 + 3, 2},
        {"p ~ #first", siblings, 1 + 1 + 1 + 1 + 1, 0},
        {"tbody > tr", "<html><body><table><tr><td></td></tr></table></body></html>", 7, 1},
        {"img + p", "<html><body><img src=\"x.png\"><rml-p></rml-p></body></html>", 5, 1},
        // With ::before or ::after, each of the five elements gets the two the engine makes.
        {"div::before", nested, 15 * 2, 2},
        {"*, p::after", nested, 15 + 15 * 2, 15 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        std::vector<Rml::SelectorShape> shapes;
        std::string error;
        ASSERT_NE(Rml::TranslateStyleSheet(std::string(c.selector) + " { color: red; }", error, &shapes), "") << error;
        bool generated_content = std::any_of(shapes.begin(), shapes.end(), [](const Rml::SelectorShape& shape) { return shape.generated_content; });
        Rml::MatchingWork work = Rml::CountMatchingWork(Rml::ReadLayoutTree(c.markup, generated_content), shapes, {1000, 1000});
        EXPECT_EQ(work.steps, c.steps);
        EXPECT_EQ(work.declarations, c.declarations);
    }
    // Counting stops just past its limit.
    std::vector<Rml::SelectorShape> shapes;
    std::string error;
    Rml::TranslateStyleSheet("div p { color: red; }", error, &shapes);
    EXPECT_EQ(Rml::CountMatchingWork(Rml::ReadLayoutTree(nested), shapes, {4, 1000}).steps, 5u);
}

TEST(StyleSheets, SelectorsNameTheEnginesTagsAndStatesBecomeClasses) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"div { color: red; }", "rml-div { color: red; }\n"},
        {"button:hover, select:focus-visible > option:checked {}",
         "rml-button.rml-hover, rml-select.rml-focus-visible > rml-option.rml-checked {}\n"},
        {"#play:focus .x.y [a=b] img td {}", "#play.rml-focus .x.y [a=b] img td {}\n"},
        {"p::before { width: 10dp; margin: 1.5dp 0; user-select: none; }",
         "rml-p::before { width: 10px; margin: 1.5px 0; user-select: none; }\n"},
        {"/* note */ body { }\n@media screen { p { } }", "body { }\n@media screen {\nrml-p { }\n}\n"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Rml::TranslateStyleSheet(c.in, error), c.out);
        EXPECT_EQ(error, "");
    }
}

// A selector holds at most 32 simple selectors of any kind, however they are joined, each counted
// once (an attribute whatever its value holds, "::" once); one more and the sheet is refused.
TEST(StyleSheets, ASelectorIsMadeOfAtMost32SimpleSelectors) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string bound = "a selector is made of more than " + std::to_string(Rml::StyleSheetMaxSelectorParts) + " simple selectors";
    struct Case {
        const char* piece;
        int parts;  // of one piece
    } cases[] = {
        {"div ", 1}, {"div>", 1}, {"a + ", 1}, {"b ~ ", 1}, {".c", 1}, {"#d", 1}, {"* ", 1},
        {"[title='x.y:z, [w]']", 1}, {"[a=b.c]", 1}, {"p::before ", 2}, {"p:not(.a, #b) ", 4}, {"div.a#b:hover ", 4},
        {"a:not( .b ) ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        std::string at_bound = repeat(c.piece, Rml::StyleSheetMaxSelectorParts / c.parts) +
                               repeat(".x", Rml::StyleSheetMaxSelectorParts % c.parts);
        std::string error;
        EXPECT_NE(Rml::TranslateStyleSheet(at_bound + " { color: red; }", error), "");
        EXPECT_EQ(error, "");
        // Each selector of a list has a bound of its own.
        EXPECT_NE(Rml::TranslateStyleSheet(at_bound + ", " + at_bound + " { color: red; }", error), "");
        EXPECT_EQ(error, "");
        EXPECT_EQ(Rml::TranslateStyleSheet("p, * " + at_bound + " { color: red; }", error), "");
        EXPECT_NE(error.find(bound), std::string::npos) << error;
    }
}

// A rule's prelude ends at the first '{' or ';' outside comments and strings, and keeps no
// comment; a comment that never closes runs to the end of the sheet, as CSS reads it (the layout
// engine never finished a sheet that began with such a comment after an '@').
TEST(StyleSheets, CommentsAndStringsInAPreludeAreReadAsCssReadsThem) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"@media /* a; { */ screen { p { } }", "@media  screen {\nrml-p { }\n}\n"},
        {"p /* { */ { }", "rml-p  { }\n"},
        {"p { } @/* never closed; p { }", "rml-p { }\n"},
        {"@/*x;\n}", ""},
        {"[title=\"a{b\"] { color: red; }", "[title=\"a{b\"] { color: red; }\n"},
        {"@import \"a/*b\";\np { }", "@import \"a/*b\";\nrml-p { }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string error;
        EXPECT_EQ(Rml::TranslateStyleSheet(c.in, error), c.out);
        EXPECT_EQ(error, "");
    }
}

TEST(Variants, ConvertBetweenKinds) {
    EXPECT_EQ(Rml::Variant("2.5").Get<float>(), 2.5f);
    EXPECT_EQ(Rml::Variant(3).Get<std::string>(), "3");
    EXPECT_EQ(Rml::Variant(true).Get<int>(), 1);
    EXPECT_EQ(Rml::Variant("x").Get<int>(7), 7);
    EXPECT_EQ(Rml::Variant("#ff000080").Get<Rml::Colourb>(), Rml::Colourb(255, 0, 0, 128));
    EXPECT_EQ(Rml::Variant("rgba(1, 2, 3, 4)").Get<Rml::Colourb>(), Rml::Colourb(1, 2, 3, 4));
    EXPECT_EQ(Rml::Variant("#abc").Get<Rml::Colourb>(), Rml::Colourb(0xAA, 0xBB, 0xCC, 255));
    EXPECT_EQ(Rml::Variant("10px 20").Get<Rml::Vector2f>({-1, -1}), Rml::Vector2f(10, 20));
    EXPECT_EQ(Rml::Variant("10 20 30").Get<Rml::Vector2f>({-1, -1}), Rml::Vector2f(-1, -1));
    EXPECT_EQ(Rml::Variant("10, 20").Get<Rml::Vector2f>(), Rml::Vector2f(10, 20));
    EXPECT_EQ(Rml::Variant(Rml::Vector2f(1, 2)).Get<float>(9), 9.0f);
    // A number converts to an integer only when the integer holds its whole part.
    EXPECT_EQ(Rml::Variant(1e300).Get<int>(7), 7);
    EXPECT_EQ(Rml::Variant("-1e300").Get<int>(7), 7);
    EXPECT_EQ(Rml::Variant("nan").Get<int>(7), 7);
    EXPECT_EQ(Rml::Variant(2147483648.0).Get<int>(7), 7);
    EXPECT_EQ(Rml::Variant(2147483647.5).Get<int>(7), 2147483647);
    EXPECT_EQ(Rml::Variant(-2147483648.0).Get<int>(7), -2147483647 - 1);
    EXPECT_EQ(Rml::Variant(-1.0).Get<unsigned>(7u), 7u);
    EXPECT_EQ(Rml::Variant(4294967295.0f * 0.5f).Get<uint64_t>(7), uint64_t(2147483648u));
    EXPECT_EQ(Rml::Variant(1e19).Get<uint64_t>(7), uint64_t(10000000000000000000u));
    EXPECT_EQ(Rml::Variant(1e19).Get<int64_t>(7), 7);
}

}  // namespace
