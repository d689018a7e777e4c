// Input sources: the joysticks present at start, the correction of sources that name a missing
// controller, the two players' option lists and selects, and the game controller's navigation
// of the document.
#include "nes_launcher.h"

namespace nes_launcher {

void correct_sources(NesLauncherSettings& settings, size_t device_count) {
    // Source 2 (controller) falls back when its device is absent: player 1 goes to the keyboard,
    // player 2 to none. With one joystick, player 1 keeps 2 and player 2 becomes 0.
    if (settings.Player1Source == 2 && device_count == 0) settings.Player1Source = 1;
    if (settings.Player2Source == 2 && device_count <= 1) settings.Player2Source = 0;
}

// The values "none", "kbd" and "pad" are the ones on_source_changed maps back to 0, 1 and 2. The
// pad entry, labelled with the device's name, is added only when a device exists at index.
void build_source_options(std::vector<SrcOption>& list, int index, const std::vector<std::string>& names) {
    list.clear();
    list.push_back({"none", "None"});
    list.push_back({"kbd", "Keyboard"});
    if (index >= 0 && size_t(index) < names.size()) list.push_back({"pad", names[size_t(index)]});
}

void collect_controllers(LauncherView& view, NesLauncherSettings& settings, std::vector<SDL_GameController*>& opened) {
    // Player 1 is offered the first joystick and player 2 the second; plain joysticks count too.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        const char* name = SDL_IsGameController(i) ? SDL_GameControllerNameForIndex(i) : SDL_JoystickNameForIndex(i);
        // A null or empty name is shown as "Controller".
        view.controller_names.push_back(name && name[0] ? name : "Controller");
    }
    // Only game controllers are opened, and their handles go to opened; plain joysticks are named
    // but not opened.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (!SDL_IsGameController(i)) continue;
        if (SDL_GameController* controller = SDL_GameControllerOpen(i)) opened.push_back(controller);
    }
    // The count includes plain joysticks, since it is the size of the name list.
    correct_sources(settings, view.controller_names.size());
    build_source_options(view.p1_options, 0, view.controller_names);
    build_source_options(view.p2_options, 1, view.controller_names);
}

void on_source_changed(Rml::ElementFormControlSelect* select, int index, LauncherSession& session,
                       Rml::DataModelHandle model) {
    std::string value = select->GetValue();
    // Any unknown value maps to 0, none.
    int32_t source = value == "kbd" ? 1 : value == "pad" ? 2 : 0;
    (index == 0 ? session.settings.Player1Source : session.settings.Player2Source) = source;
    refresh_settings_labels(session.view, session.settings);
    model.DirtyAllVariables();
}

void setup_source_select(Rml::ElementDocument* document, const char* id, int index, LauncherSession& session,
                         Rml::DataModelHandle model, std::vector<std::unique_ptr<SelListener>>& listeners) {
    auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(document ? document->GetElementById(id) : nullptr);
    if (!select) return;
    // Clearing first keeps repeated calls from duplicating options.
    select->RemoveAll();
    const std::vector<SrcOption>& options = index == 0 ? session.view.p1_options : session.view.p2_options;
    std::string current = source_name(index == 0 ? session.settings.Player1Source : session.settings.Player2Source);
    // When the current source matches no option, the first one, "None", is selected.
    int selected = 0;
    for (size_t i = 0; i < options.size(); ++i) {
        // The label is taken as markup: a controller's name must show as it is.
        select->Add(Rml::StringUtilities::EncodeRml(options[i].label), options[i].value, -1, true);
        if (options[i].value == current) selected = int(i);
    }
    select->SetSelection(selected);
    // Attached after the selection, so that filling the select changes nothing.
    auto listener = std::make_unique<SelListener>([select, index, &session, model] { on_source_changed(select, index, session, model); });
    select->AddEventListener("change", listener.get(), false);
    listeners.push_back(std::move(listener));
}

// ---- Controller navigation ------------------------------------------------------------------------

int StickLatch::Step(int value) {
    // Reports a move once per push past ±18000: holding gives 0, and returning inside resets. The
    // values 20000, 25000, 0, 20000 give 1, 0, 0, 1.
    if (value > 18000) {
        if (state == 1) return 0;
        state = 1;
        return 1;
    }
    if (value < -18000) {
        if (state == -1) return 0;
        state = -1;
        return -1;
    }
    state = 0;
    return 0;
}

void send_focus_step(Rml::Context* context, int direction) {
    // Tab and Shift+Tab move the focus forward and back.
    if (direction > 0) context->ProcessKeyDown(Rml::Input::KI_TAB, 0);
    else if (direction < 0) context->ProcessKeyDown(Rml::Input::KI_TAB, Rml::Input::KM_SHIFT);
}

bool select_list_open(Rml::Context* context) {
    auto* select = Rml::rmlui_dynamic_cast<Rml::ElementFormControlSelect*>(context->GetFocusElement());
    return select && select->IsSelectBoxOpen();
}

void send_direction(Rml::Context* context, int direction) {
    if (direction == 0) return;
    // While a list is open, the step moves within the list rather than the focus.
    if (select_list_open(context)) context->ProcessKeyDown(direction > 0 ? Rml::Input::KI_DOWN : Rml::Input::KI_UP, 0);
    else send_focus_step(context, direction);
}

void focus_view(Rml::ElementDocument* document, const std::string& view, bool focus_visible) {
    if (!document) return;
    // The dashboard prefers its "play" control when it can take the focus.
    Rml::Element* target = view == "dashboard" ? document->GetElementById("play") : nullptr;
    if (!target || !target->IsTabStop() || !target->IsVisible()) {
        // The view's first control in document order that takes the focus (a disabled one
        // takes none).
        target = nullptr;
        std::vector<Rml::Element*> stack;
        // A depth-first search: children are pushed in reverse, so the first child pops first,
        // giving document order. When the page is missing, nothing is focused.
        if (Rml::Element* page = document->GetElementById(view)) stack.push_back(page);
        while (!stack.empty() && !target) {
            Rml::Element* e = stack.back();
            stack.pop_back();
            if (e->IsTabStop() && e->IsVisible()) target = e;
            for (int i = e->GetNumChildren() - 1; i >= 0; --i) stack.push_back(e->GetChild(i));
        }
    }
    if (target) target->Focus(focus_visible);
}

void handle_controller_button(int button, Rml::Context* context, Rml::ElementDocument* document,
                              LauncherSession& session, Rml::DataModelHandle model) {
    switch (button) {
        case SDL_CONTROLLER_BUTTON_A:
            // A acts as Return on the focused element.
            context->ProcessKeyDown(Rml::Input::KI_RETURN, 0);
            break;
        case SDL_CONTROLLER_BUTTON_B:
            // An open list is closed first, as Escape closes it.
            if (select_list_open(context)) context->ProcessKeyDown(Rml::Input::KI_ESCAPE, 0);
            else if (session.view.view != "dashboard") {
                session.view.view = "dashboard";
                model.DirtyAllVariables();
            }
            break;
        case SDL_CONTROLLER_BUTTON_START:
            // Start clicks "play" from any view.
            if (Rml::Element* play = document ? document->GetElementById("play") : nullptr) play->Click();
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
        // Up and left step backward; down and right step forward.
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            send_direction(context, -1);
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            send_direction(context, 1);
            break;
        default:
            break;
    }
}

}  // namespace nes_launcher
