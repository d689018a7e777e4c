// Input: the controller list with SDL's virtual joysticks, the source selects, the game
// controller's navigation, the SDL key table and the translation of SDL events into the
// context's input.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <functional>
#include <string>

#include "RmlUi_Platform_SDL.h"
#include "nes_launcher.h"

using namespace nes_launcher;

namespace {

// Each test gets a freshly initialised game controller subsystem, and attached holds the device
// indices of the virtual joysticks it added.
class Joysticks : public ::testing::Test {
protected:
    std::vector<int> attached;
    void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError(); }
    void TearDown() override {
        // Detaching a device shifts the indices of those after it, so going from the last to the
        // first keeps every stored index valid.
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) SDL_JoystickDetachVirtual(*it);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    // A game controller gets every axis and button SDL's controller layer knows; other types get
    // only 2 axes and 3 buttons, so they are listed but not treated as controllers.
    void Attach(SDL_JoystickType type, const char* name) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = Uint16(type);
        desc.naxes = type == SDL_JOYSTICK_TYPE_GAMECONTROLLER ? SDL_CONTROLLER_AXIS_MAX : 2;
        desc.nbuttons = type == SDL_JOYSTICK_TYPE_GAMECONTROLLER ? SDL_CONTROLLER_BUTTON_MAX : 3;
        desc.name = name;
        int index = SDL_JoystickAttachVirtualEx(&desc);
        // An ASSERT here returns only from Attach, not from the calling test.
        ASSERT_GE(index, 0) << SDL_GetError();
        attached.push_back(index);
    }
};

// Sources count 0 as None, 1 as Keyboard and 2 onward as devices; a saved source naming a device
// that is not present is corrected (player 1 to 1, player 2 to 0), while 0 and 1 are kept.
TEST_F(Joysticks, DevicesAreListedOpenedAndMissingOnesCorrected) {
    struct Case {
        const char* name;
        std::vector<std::pair<SDL_JoystickType, const char*>> devices;
        int32_t p1_before, p2_before, p1_after, p2_after;
        std::vector<std::string> p1_labels, p2_labels;
        // How many devices collect_controllers opened as game controllers; the plain flight stick
        // is listed but not opened.
        size_t opened;
    } cases[] = {
        {"no devices", {}, 2, 2, 1, 0, {"None", "Keyboard"}, {"None", "Keyboard"}, 0},
        {"one controller", {{SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad One"}}, 2, 2, 2, 0, {"None", "Keyboard", "Pad One"}, {"None", "Keyboard"}, 1},
        {"a controller and a plain stick",
         {{SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Pad One"}, {SDL_JOYSTICK_TYPE_FLIGHT_STICK, "Stick Two"}},
         2, 2, 2, 2, {"None", "Keyboard", "Pad One"}, {"None", "Keyboard", "Stick Two"}, 1},
        {"keyboard and none stay", {}, 1, 0, 1, 0, {"None", "Keyboard"}, {"None", "Keyboard"}, 0},
    };
    // Each case attaches its own devices and detaches them at the end, so the next case starts
    // with none attached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [type, name] : c.devices) Attach(type, name);
        NesLauncherSettings settings;
        settings.Player1Source = c.p1_before;
        settings.Player2Source = c.p2_before;
        LauncherView view;
        std::vector<SDL_GameController*> opened;
        collect_controllers(view, settings, opened);
        EXPECT_EQ(settings.Player1Source, c.p1_after);
        EXPECT_EQ(settings.Player2Source, c.p2_after);
        std::vector<std::string> p1, p2;
        for (const SrcOption& o : view.p1_options) p1.push_back(o.label);
        for (const SrcOption& o : view.p2_options) p2.push_back(o.label);
        EXPECT_EQ(p1, c.p1_labels);
        EXPECT_EQ(p2, c.p2_labels);
        EXPECT_EQ(opened.size(), c.opened);
        // Controllers are closed before their virtual devices are detached.
        for (SDL_GameController* controller : opened) SDL_GameControllerClose(controller);
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) SDL_JoystickDetachVirtual(*it);
        attached.clear();
    }
}

// A document with the two selects and a few focusable buttons, bound to the launcher's model.
class LauncherDocument : public ::testing::Test {
protected:
    NesLauncherSettings settings;
    LauncherView view;
    // session is built from settings and view, so those two members must stay declared above it,
    // since members are initialised in declaration order.
    LauncherSession session{settings, view};
    Rml::Context* context = nullptr;
    Rml::ElementDocument* document = nullptr;
    Rml::DataModelHandle model;
    // Owns the select listeners that setup_source_select creates; they must outlive the document's
    // use of them.
    std::vector<std::unique_ptr<SelListener>> listeners;

    void SetUp() override {
        ASSERT_TRUE(Rml::Initialise());
        context = Rml::CreateContext("input", {800, 600});
        Rml::DataModelConstructor constructor = context->CreateDataModel("launcher");
        // The data model is bound before the document is loaded, so the body's
        // data-model="launcher" finds it.
        ASSERT_TRUE(bind_launcher_model(constructor, session));
        model = constructor.GetModelHandle();
        document = context->LoadDocumentFromMemory(R"(<rml><head><style>
            div { display: block; } button { display: inline-block; width: 80px; height: 30px; }
            select { display: inline-block; width: 120px; height: 30px; }
            selectbox { display: block; position: absolute; } option { display: block; height: 20px; }
          </style></head>
          <body data-model="launcher">
            <div><button id="first" data-event-click="show_settings">A</button>
                 <button id="hidden" data-if="view == 'nowhere'">B</button>
                 <select id="p1src"></select><select id="p2src"></select>
                 <button id="play" data-event-click="play">Play</button></div>
          </body></rml>)");
        ASSERT_NE(document, nullptr);
        document->Show();
        // Player 1's list is built with index 0 and player 2's with 1, each offering the single
        // device "Pad One".
        build_source_options(view.p1_options, 0, {"Pad One"});
        build_source_options(view.p2_options, 1, {"Pad One"});
    }
    void TearDown() override {
        // Shutdown destroys the documents first, so no element still refers to a listener when the
        // listeners are freed.
        Rml::Shutdown();
        listeners.clear();
    }
    Rml::ElementFormControlSelect* Select(const char* id) {
        // Returns null when the id is missing or the element is not a select.
        return Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(document->GetElementById(id));
    }
};

// A controller names itself: its name shows in the select as it is, never read as markup.
TEST_F(LauncherDocument, AControllersNameShowsAsItIsInItsSelect) {
    // Each name holds markup or entities; the option must show these characters literally and have
    // a single text child, not parsed elements.
    const std::string names[] = {"<b>Pad</b> & Co", "Pad <select id=\"p2src\">", "Pad &amp; &lt;", "</option>Pad"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        view.p1_options.clear();
        build_source_options(view.p1_options, 0, {name});
        // Source 2 selects the first device option, whose value is "pad".
        settings.Player1Source = 2;
        // Called once per name on the same select; the count of 3 shows that each call replaces
        // the options rather than appending to them.
        setup_source_select(document, "p1src", 0, session, model, listeners);
        Rml::ElementFormControlSelect* p1 = Select("p1src");
        ASSERT_EQ(p1->GetNumOptions(), 3);
        EXPECT_EQ(p1->GetOption(2)->GetTextContent(), name);
        EXPECT_EQ(p1->GetOption(2)->GetNumChildren(), 1);  // its text only
        EXPECT_EQ(p1->GetValue(), "pad");
    }
}

TEST_F(LauncherDocument, SourceSelectsShowTheOptionsAndWriteTheChoiceIntoTheSettings) {
    settings.Player1Source = 2;
    // 9 matches no option, so the select shows "none" while the setting itself stays 9 until the
    // user chooses.
    settings.Player2Source = 9;  // unknown: "none"
    setup_source_select(document, "p1src", 0, session, model, listeners);
    setup_source_select(document, "p2src", 1, session, model, listeners);
    // A missing id and an element that is not a select are both skipped without adding a listener,
    // which leaves exactly two.
    setup_source_select(document, "nothing", 1, session, model, listeners);
    setup_source_select(document, "first", 1, session, model, listeners);  // not a select
    EXPECT_EQ(listeners.size(), 2u);
    Rml::ElementFormControlSelect* p1 = Select("p1src");
    Rml::ElementFormControlSelect* p2 = Select("p2src");
    ASSERT_EQ(p1->GetNumOptions(), 3);
    EXPECT_EQ(p1->GetOption(2)->GetTextContent(), "Pad One");
    EXPECT_EQ(p1->GetValue(), "pad");
    EXPECT_EQ(p2->GetNumOptions(), 2);
    EXPECT_EQ(p2->GetValue(), "none");
    EXPECT_EQ(settings.Player2Source, 9);  // filling the selects changed nothing

    context->Update();
    // Choosing index 1 writes source 1, sets the status to "Enabled" and the value to "kbd", and
    // marks p2_status dirty so bound elements update.
    p2->SetSelection(1);  // "Keyboard"
    EXPECT_EQ(settings.Player2Source, 1);
    EXPECT_EQ(view.p2_status, "Enabled");
    EXPECT_EQ(view.p2_src_value, "kbd");
    EXPECT_TRUE(model.IsVariableDirty("p2_status"));

    // With the keyboard: focus the select, arrow up to "None".
    p1->Focus();
    // Each arrow press moves the selection by one option and writes it straight away: 2 becomes 1,
    // then 0, whose status is "Disabled".
    context->ProcessKeyDown(Rml::Input::KI_UP, 0);
    EXPECT_EQ(settings.Player1Source, 1);
    context->ProcessKeyDown(Rml::Input::KI_UP, 0);
    EXPECT_EQ(settings.Player1Source, 0);
    EXPECT_EQ(view.p1_status, "Disabled");
}

TEST_F(LauncherDocument, TheControllerMovesTheFocusPressesReturnAndPlays) {
    context->Update();
    document->GetElementById("first")->Focus();
    auto focus = [&] { return context->GetFocusElement()->GetId(); };
    // The D-pad moves the focus spatially: down from "first" reaches p1src, right reaches p2src,
    // and up then left returns to "first".
    handle_controller_button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, context, document, session, model);
    EXPECT_EQ(focus(), "p1src");  // the hidden button is passed over
    handle_controller_button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, context, document, session, model);
    EXPECT_EQ(focus(), "p2src");
    handle_controller_button(SDL_CONTROLLER_BUTTON_DPAD_UP, context, document, session, model);
    handle_controller_button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, context, document, session, model);
    EXPECT_EQ(focus(), "first");
    // A clicks the focused button, whose show_settings handler switches the view; X is not bound
    // and leaves it unchanged.
    handle_controller_button(SDL_CONTROLLER_BUTTON_A, context, document, session, model);
    EXPECT_EQ(view.view, "settings");
    handle_controller_button(SDL_CONTROLLER_BUTTON_X, context, document, session, model);
    EXPECT_EQ(view.view, "settings");

    Rml::DataModel* raw = context->GetDataModel("launcher").GetModel();
    // Dirty flags are cleared first so IsDirty reports only what the following B press changed.
    raw->ClearDirty();
    handle_controller_button(SDL_CONTROLLER_BUTTON_B, context, document, session, model);
    EXPECT_EQ(view.view, "dashboard");
    EXPECT_TRUE(raw->IsDirty());
    raw->ClearDirty();
    handle_controller_button(SDL_CONTROLLER_BUTTON_B, context, document, session, model);
    EXPECT_FALSE(raw->IsDirty());  // B on the dashboard changes nothing

    // The buffer starts as "x" so the check shows START overwrote it with the ROM path and stopped
    // the session.
    char out[64] = "x";
    session.out_path = out;
    session.out_size = sizeof out;
    session.rom_path = "/roms/a.nes";
    view.rom_loaded = true;
    handle_controller_button(SDL_CONTROLLER_BUTTON_START, context, document, session, model);
    EXPECT_FALSE(session.running);
    EXPECT_STREQ(out, "/roms/a.nes");

    // START without a "play" element does nothing.
    session.running = true;
    Rml::ElementDocument* bare = context->LoadDocumentFromMemory("<rml><body><p>no play</p></body></rml>");
    // Without an element with id "play" in the given document, START changes nothing and the
    // session keeps running.
    handle_controller_button(SDL_CONTROLLER_BUTTON_START, context, bare, session, model);
    EXPECT_TRUE(session.running);
}

// A push beyond the threshold sends one step in its direction, and holding it sends nothing more;
// by the time it falls to 18000 it is re-armed, 18001 in magnitude counts as a push, and moving
// straight from -30000 to 30000 sends a new step.
TEST(StickLatch, OneStepPerPushBeyondTheThreshold) {
    StickLatch latch;
    struct Step {
        int value, sent;
    } steps[] = {{30000, 1}, {30000, 0}, {25000, 0}, {18000, 0}, {30000, 1}, {-18000, 0},
                 {-18001, -1}, {-30000, 0}, {30000, 1}, {0, 0}, {-20000, -1}};
    for (const Step& s : steps) EXPECT_EQ(latch.Step(s.value), s.sent) << s.value;
}

// Expected values are RmlUi key identifiers as ints, with 0 for keys the table does not map.
TEST(SdlInput, KeysButtonsAndModifiersTranslate) {
    using namespace Rml::Input;
    struct Case {
        int sdl;
        int key;
    } keys[] = {
        {SDLK_BACKSPACE, 69}, {SDLK_TAB, 70},      {SDLK_RETURN, 72},    {SDLK_ESCAPE, 81},   {SDLK_SPACE, 1},
        {SDLK_QUOTEDBL, 48},  {SDLK_PLUS, 39},     {SDLK_COMMA, 40},     {SDLK_MINUS, 41},    {SDLK_PERIOD, 42},
        {SDLK_SLASH, 43},     {SDLK_0, 2},         {SDLK_9, 11},         {SDLK_SEMICOLON, 38}, {SDLK_LEFTBRACKET, 45},
        {SDLK_BACKSLASH, 46}, {SDLK_RIGHTBRACKET, 47}, {SDLK_BACKQUOTE, 44}, {SDLK_a, 12},     {SDLK_z, 37},
        {SDLK_DELETE, 99},    {SDLK_CAPSLOCK, 74}, {SDLK_F1, 107},       {SDLK_F12, 118},     {SDLK_SCROLLLOCK, 132},
        {SDLK_PAUSE, 73},     {SDLK_INSERT, 98},   {SDLK_HOME, 89},      {SDLK_PAGEUP, 86},   {SDLK_END, 88},
        {SDLK_PAGEDOWN, 87},  {SDLK_RIGHT, 92},    {SDLK_LEFT, 90},      {SDLK_DOWN, 93},     {SDLK_UP, 91},
        {SDLK_NUMLOCKCLEAR, 131}, {SDLK_KP_DIVIDE, 67}, {SDLK_KP_MULTIPLY, 62}, {SDLK_KP_MINUS, 65}, {SDLK_KP_PLUS, 63},
        {SDLK_KP_ENTER, 61},  {SDLK_KP_1, 52},     {SDLK_KP_9, 60},      {SDLK_KP_0, 51},     {SDLK_KP_PERIOD, 66},
        {SDLK_KP_EQUALS, 68}, {SDLK_F13, 119},     {SDLK_F15, 121},      {SDLK_HELP, 100},    {SDLK_CLEAR, 71},
        {SDLK_LCTRL, 140},    {SDLK_LSHIFT, 138},  {SDLK_LALT, 142},     {SDLK_LGUI, 175},    {SDLK_RCTRL, 141},
        {SDLK_RSHIFT, 139},   {SDLK_RALT, 143},    {SDLK_RGUI, 176},
        // "=" and the apostrophe are not in the table.
        {SDLK_EQUALS, 0},     {SDLK_QUOTE, 0},     {SDLK_F16, 0},        {SDLK_MENU, 0},
    };
    for (const Case& c : keys) EXPECT_EQ(int(RmlSDL::ConvertKey(c.sdl)), c.key) << SDL_GetKeyName(c.sdl);
    // SDL's left, right, middle and first extra buttons map to RmlUi's 0, 1, 2 and 3.
    EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_LEFT), 0);
    EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_RIGHT), 1);
    EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_MIDDLE), 2);
    EXPECT_EQ(RmlSDL::ConvertMouseButton(SDL_BUTTON_X1), 3);

    // SDL's video subsystem is initialised before the keyboard modifier state is set and read.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_SetModState(SDL_Keymod(KMOD_LSHIFT | KMOD_CAPS));
    // Left shift gives KM_SHIFT (2) and caps lock KM_CAPSLOCK (16), so the expected value is 18;
    // in the next case the GUI key adds nothing to ctrl (1), alt (4) and num lock (32).
    EXPECT_EQ(RmlSDL::GetKeyModifierState(), 18);
    SDL_SetModState(SDL_Keymod(KMOD_RCTRL | KMOD_LALT | KMOD_NUM | KMOD_LGUI));
    EXPECT_EQ(RmlSDL::GetKeyModifierState(), 1 | 4 | 32);
    // Cleared so that later tests do not see these modifiers.
    SDL_SetModState(KMOD_NONE);
}

// Records what reaches the document.
struct Recorder : Rml::EventListener {
    std::vector<std::string> seen;
    void ProcessEvent(Rml::Event& event) override {
        // An entry is the event type followed by those of the listed parameters that are present,
        // in a fixed order, so entries compare as plain strings.
        std::string entry = event.GetType();
        const Rml::Dictionary& p = event.GetParameters();
        for (const char* key : {"key_identifier", "button", "text", "wheel_delta_y", "shift_key"}) {
            auto it = p.find(key);
            if (it != p.end()) entry += std::string(" ") + key + "=" + it->second.Get<std::string>();
        }
        seen.push_back(entry);
    }
};

TEST(SdlInput, EventsReachTheContextAsItsOwnInput) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_TRUE(Rml::Initialise());
    Rml::Context* context = Rml::CreateContext("sdl", {300, 200});
    Rml::ElementDocument* document = context->LoadDocumentFromMemory(
        "<rml><head><style>body { display: block; width: 300px; height: 200px; }</style></head><body></body></rml>");
    ASSERT_NE(document, nullptr);
    document->Show();
    context->Update();
    Recorder recorder;
    // Listening in the capture phase on the document sees events whatever element under it is
    // their target.
    for (const char* type : {"keydown", "keyup", "textinput", "mousedown", "mouseup", "mousescroll"})
        document->AddEventListener(type, &recorder, true);
    // With no modifiers held, every entry expects shift_key=0.
    SDL_SetModState(KMOD_NONE);

    // Only the fields the handler reads are set; value-initialisation leaves the rest zero.
    auto key = [](Uint32 type, SDL_Keycode code) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.sym = code;
        return e;
    };
    auto button = [](Uint32 type, Uint8 which) {
        SDL_Event e{};
        e.type = type;
        e.button.button = which;
        return e;
    };
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 50;
    motion.motion.y = 60;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::strcpy(text.text.text, "\xC3\xA9");
    struct Case {
        const char* name;
        SDL_Event event;
        std::vector<std::string> seen;
    } cases[] = {
        {"Return", key(SDL_KEYDOWN, SDLK_RETURN), {"keydown key_identifier=72 shift_key=0", "textinput text=\n"}},
        {"keypad Enter", key(SDL_KEYDOWN, SDLK_KP_ENTER), {"keydown key_identifier=61 shift_key=0", "textinput text=\n"}},
        {"a letter", key(SDL_KEYDOWN, SDLK_q), {"keydown key_identifier=28 shift_key=0"}},
        {"a release", key(SDL_KEYUP, SDLK_a), {"keyup key_identifier=12 shift_key=0"}},
        {"typed text", text, {"textinput text=\xC3\xA9"}},
        {"the mouse moves", motion, {}},
        {"right button", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT), {"mousedown button=1 shift_key=0"}},
        {"right button up", button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT), {"mouseup button=1 shift_key=0"}},
        {"fourth button", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1), {"mousedown button=3 shift_key=0"}},
        {"the wheel away from the user", wheel, {"mousescroll wheel_delta_y=-1 shift_key=0"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.seen.clear();
        RmlSDL::InputEventHandler(context, c.event);
        EXPECT_EQ(recorder.seen, c.seen);
    }
    SDL_Event resize{};
    resize.type = SDL_WINDOWEVENT;
    resize.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resize.window.data1 = 640;
    resize.window.data2 = 480;
    // A size change returns true and resizes the context to the event's width and height.
    EXPECT_TRUE(RmlSDL::InputEventHandler(context, resize));
    EXPECT_EQ(context->GetDimensions(), Rml::Vector2i(640, 480));
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    // Leaving the window clears the element under the mouse.
    RmlSDL::InputEventHandler(context, leave);
    EXPECT_EQ(context->GetHoverElement(), nullptr);
    SDL_CaptureMouse(SDL_FALSE);
    Rml::Shutdown();
}

}  // namespace
