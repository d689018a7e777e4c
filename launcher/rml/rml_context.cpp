// The context: its documents and data models, the update and render steps, and the input:
// the mouse over the laid-out boxes (hover, active, click, wheel) and the keyboard (focus,
// Tab navigation, Enter on the focused element, text).
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "rml_internal.h"

namespace Rml {

namespace {

Dictionary modifier_parameters(int modifiers) {
    return {{"ctrl_key", int((modifiers & Input::KM_CTRL) != 0)},       {"shift_key", int((modifiers & Input::KM_SHIFT) != 0)},
            {"alt_key", int((modifiers & Input::KM_ALT) != 0)},         {"meta_key", int((modifiers & Input::KM_META) != 0)},
            {"caps_lock_key", int((modifiers & Input::KM_CAPSLOCK) != 0)}, {"num_lock_key", int((modifiers & Input::KM_NUMLOCK) != 0)}};
}

}  // namespace

Context::Context(const String& name, Vector2i dimensions, RenderInterface* render_interface)
    : name_(name), dimensions_(dimensions), render_interface_(render_interface) {}

Context::~Context() {
    hover_ = active_ = focus_ = nullptr;
    documents_.clear();
    if (render_interface_)
        for (auto& [path, image] : images_)
            if (image.texture) render_interface_->ReleaseTexture(image.texture);
    images_.clear();
    image_real_paths_.clear();
}

void Context::SetDimensions(Vector2i dimensions) {
    if (dimensions != dimensions_) {
        needs_render_ = true;
        resized_ = true;
    }
    dimensions_ = dimensions;
}

ElementDocument* Context::GetDocument(int index) const {
    return index >= 0 && index < int(documents_.size()) ? documents_[size_t(index)].get() : nullptr;
}

// ---- Documents and models ----------------------------------------------------------------------

ElementDocument* Context::LoadDocument(const String& document_path) {
    bool ok = false;
    String rml = ReadTextFile(document_path, ok);
    if (!ok) {
        Log::Message(Log::LT_ERROR, "Failed to load document '%s': the file does not open.", document_path.c_str());
        return nullptr;
    }
    return LoadDocumentFromMemory(rml, document_path);
}

ElementDocument* Context::LoadDocumentFromMemory(const String& rml, const String& source_url) {
    auto document = std::make_unique<ElementDocument>(this, source_url);
    String error;
    if (!MarkupParser::ParseDocument(document.get(), rml, error)) {
        Log::Message(Log::LT_ERROR, "Failed to load document '%s': %s", source_url.c_str(), error.c_str());
        return nullptr;
    }
    // The first element that names a data model binds its subtree to that model.
    std::vector<Element*> stack{document.get()};
    while (!stack.empty()) {
        Element* e = stack.back();
        stack.pop_back();
        if (e->HasAttribute("data-model")) {
            String name = e->GetAttribute("data-model");
            auto model = data_models_.find(name);
            if (model == data_models_.end()) {
                Log::Message(Log::LT_ERROR, "Could not locate data model '%s'.", name.c_str());
            } else {
                document->data_model_ = model->second.get();
                document->data_model_root_ = e;
                AttachDataControllers(e, model->second.get());
                model->second->DirtyAllVariables();
            }
            break;
        }
        for (int i = e->GetNumChildren() - 1; i >= 0; --i) stack.push_back(e->GetChild(i));
    }
    documents_.push_back(std::move(document));
    return documents_.back().get();
}

void Context::UnloadDocument(ElementDocument* document) {
    auto it = std::find_if(documents_.begin(), documents_.end(), [&](const auto& d) { return d.get() == document; });
    if (it == documents_.end()) return;
    OnElementRemoved(document);
    documents_.erase(it);
    needs_render_ = true;
}

DataModelConstructor Context::CreateDataModel(const String& name) {
    if (data_models_.count(name)) {
        Log::Message(Log::LT_ERROR, "Data model name '%s' already exists.", name.c_str());
        return {};
    }
    auto& model = data_models_[name];
    model = std::make_unique<DataModel>(name);
    return DataModelConstructor(model.get(), &model->GetTypeRegister());
}

DataModelConstructor Context::GetDataModel(const String& name) {
    auto it = data_models_.find(name);
    if (it == data_models_.end()) return {};
    return DataModelConstructor(it->second.get(), &it->second->GetTypeRegister());
}

const Context::Image& Context::GetImage(const String& path) {
    auto spelling = image_real_paths_.find(path);
    if (spelling == image_real_paths_.end()) {
        // A file that held a trial up is not looked up again (its directory may not answer either).
        if (!FileAnswers(path)) {
            static const Image none;
            return none;
        }
        FileOpening opening(path);
        char* real = path.find('\0') == String::npos ? realpath(path.c_str(), nullptr) : nullptr;
        spelling = image_real_paths_.emplace(path, real ? String(real) : path).first;
        std::free(real);
    }
    auto it = images_.find(spelling->second);
    if (it != images_.end()) return it->second;
    Image& image = images_[spelling->second];
    if (render_interface_) image.texture = render_interface_->LoadTexture(image.dimensions, path);
    if (!image.texture) image.dimensions = {0, 0};
    return image;
}

// ---- Update and render -----------------------------------------------------------------------------

bool Context::Update() {
    for (auto& document : documents_)
        if (document->data_model_ && document->data_model_->IsDirty()) UpdateDataViews(document.get());
    for (auto& [name, model] : data_models_) model->ClearDirty();
    bool relaid = false;
    for (auto& document : documents_) {
        if (document->IsShown()) relaid |= document->layout_->Update(dimensions_);
    }
    if (relaid) {
        // The focus that moves here (into a dialog that appeared, off a control that went or was
        // disabled) changes how both controls are drawn: what that changed is laid out again at
        // once, so that no picture shows the focus where it no longer is.
        KeepFocusShown();
        for (auto& document : documents_)
            if (document->IsShown()) document->layout_->Update(dimensions_);
        // A window made smaller may lay the keyboard's focus or an open list out of sight, or
        // under a bar that the new size brings: both are brought back into view.
        if (resized_) {
            if (focus_ && focus_->IsPseudoClassSet("focus-visible")) ScrollIntoView(focus_);
            shown_list_ = nullptr;
            resized_ = false;
        }
        KeepOpenListShown();
        if (mouse_inside_) UpdateHover();
    }
    needs_render_ |= relaid;
    return true;
}

bool Context::Render() {
    needs_render_ = false;
    if (!render_interface_) return false;
    for (auto& document : documents_)
        if (document->IsShown()) document->layout_->Render(render_interface_);
    return true;
}

// ---- Mouse ------------------------------------------------------------------------------------------

Element* Context::GetElementAtPoint(Vector2f point) const {
    for (auto it = documents_.rbegin(); it != documents_.rend(); ++it) {
        if (!(*it)->IsShown()) continue;
        if (Element* e = (*it)->layout_->ElementAt(point)) return e;
    }
    return nullptr;
}

void Context::SetChainState(Element* old_element, Element* new_element, const char* state) {
    std::vector<Element*> new_chain;
    for (Element* e = new_element; e; e = e->GetParentNode()) new_chain.push_back(e);
    for (Element* e = old_element; e; e = e->GetParentNode())
        if (std::find(new_chain.begin(), new_chain.end(), e) == new_chain.end()) e->SetPseudoClass(state, false);
    for (Element* e : new_chain) e->SetPseudoClass(state, true);
}

void Context::UpdateHover() {
    Element* new_hover = mouse_inside_ ? GetElementAtPoint({float(mouse_position_.x), float(mouse_position_.y)}) : nullptr;
    if (new_hover != hover_) {
        Element* old_hover = hover_;
        hover_ = new_hover;
        SetChainState(old_hover, new_hover, "hover");
        if (old_hover) old_hover->DispatchEvent("mouseout", {});
        if (new_hover && new_hover == hover_) new_hover->DispatchEvent("mouseover", {});
    }
    String cursor;
    if (hover_)
        if (ElementDocument* document = hover_->GetOwnerDocument()) cursor = document->layout_->CursorAt(hover_);
    if (cursor != cursor_name_) {
        cursor_name_ = cursor;
        GetSystemInterface()->SetMouseCursor(cursor);
    }
}

bool Context::ProcessMouseMove(int x, int y, int key_modifier_state) {
    mouse_position_ = {x, y};
    mouse_inside_ = true;
    UpdateHover();
    if (!hover_) return true;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["mouse_x"] = x;
    parameters["mouse_y"] = y;
    hover_->DispatchEvent("mousemove", parameters);
    return dynamic_cast<ElementDocument*>(hover_) != nullptr;
}

bool Context::ProcessMouseButtonDown(int button_index, int key_modifier_state) {
    Element* target = hover_;
    if (!target) return true;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["button"] = button_index;
    parameters["mouse_x"] = mouse_position_.x;
    parameters["mouse_y"] = mouse_position_.y;
    target->DispatchEvent("mousedown", parameters);
    if (button_index == 0 && target == hover_) {
        active_ = target;
        SetChainState(nullptr, active_, "active");
        // The focus goes to the nearest element that takes it, else to the document; never out
        // of an open dialog, and not at all for a disabled control.
        Element* focus = target->IsDisabled() ? nullptr : target;
        while (focus && !focus->IsTabStop() && !dynamic_cast<ElementDocument*>(focus)) focus = focus->GetParentNode();
        Element* scope = FocusScope();
        if (focus && (!scope || scope->IsAncestorOf(focus))) SetFocus(focus, false);
    }
    return dynamic_cast<ElementDocument*>(target) != nullptr;
}

bool Context::ProcessMouseButtonUp(int button_index, int key_modifier_state) {
    Element* target = hover_;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["button"] = button_index;
    parameters["mouse_x"] = mouse_position_.x;
    parameters["mouse_y"] = mouse_position_.y;
    if (target) target->DispatchEvent("mouseup", parameters);
    if (button_index == 0) {
        Element* active = active_;
        if (active_) SetChainState(active_, nullptr, "active");
        active_ = nullptr;
        // A click is a press and a release on the same element.
        if (active && active == hover_ && !active->IsDisabled()) active->DispatchEvent("click", parameters);
    }
    return !target || dynamic_cast<ElementDocument*>(target) != nullptr;
}

bool Context::ProcessMouseWheel(float wheel_delta, int key_modifier_state) {
    Element* target = hover_;
    if (!target) return true;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["wheel_delta_y"] = wheel_delta;
    if (!target->DispatchEvent("mousescroll", parameters)) return false;
    // An open list closes, as it would be carried out of the window with the page and still
    // take the keys there.
    if (auto* select = dynamic_cast<ElementFormControlSelect*>(focus_); select && select->IsSelectBoxOpen())
        select->HideSelectBox();
    ElementDocument* document = target->GetOwnerDocument();
    // One notch of the wheel scrolls by three lines of text.
    if (document && document->layout_->Scroll(wheel_delta * 48.0f)) {
        needs_render_ = true;
        UpdateHover();
        return false;
    }
    return true;
}

bool Context::ProcessMouseLeave() {
    mouse_inside_ = false;
    UpdateHover();
    return true;
}

// ---- Keyboard and focus ------------------------------------------------------------------------------

Element* Context::TargetForKeys() const {
    if (focus_) return focus_;
    for (const auto& document : documents_)
        if (document->IsShown()) return document.get();
    return nullptr;
}

void Context::SetFocus(Element* element, bool focus_visible) {
    if (element == focus_) {
        if (element) element->SetPseudoClass("focus-visible", focus_visible);
        return;
    }
    Element* old_focus = focus_;
    focus_ = element;
    if (old_focus) {
        old_focus->SetPseudoClass("focus", false);
        old_focus->SetPseudoClass("focus-visible", false);
        old_focus->DispatchEvent("blur", {}, false);
    }
    if (element && element == focus_) {
        element->SetPseudoClass("focus", true);
        element->SetPseudoClass("focus-visible", focus_visible);
        element->DispatchEvent("focus", {}, false);
        // Focus moved by the keyboard brings its element into view; the mouse only focuses
        // what it can see, and scrolling under it would move the click's target away.
        if (focus_visible) ScrollIntoView(element);
    }
}

void Context::ScrollIntoView(Element* element) { ScrollIntoView(element, element->GetBorderBox()); }

void Context::ScrollIntoView(Element* element, const Rectanglef& box) {
    ElementDocument* document = element->GetOwnerDocument();
    if (!document || !element->IsVisible() || element == document || element->box_fixed_) return;
    if (document->layout_->ScrollIntoView(box)) {
        needs_render_ = true;
        if (mouse_inside_) UpdateHover();
    }
}

void Context::KeepOpenListShown() {
    auto* select = dynamic_cast<ElementFormControlSelect*>(focus_);
    Element* list = select && select->IsSelectBoxOpen() && select->GetNumOptions() > 0 ? select->GetOption(0)->GetParentNode() : nullptr;
    if (!list || !list->IsVisible()) {
        shown_list_ = nullptr;
        return;
    }
    if (list == shown_list_) return;
    shown_list_ = list;
    Rectanglef a = select->GetBorderBox(), b = list->GetBorderBox();
    ScrollIntoView(select, Rectanglef{{std::min(a.Left(), b.Left()), std::min(a.Top(), b.Top())},
                                      {std::max(a.Right(), b.Right()), std::max(a.Bottom(), b.Bottom())}});
}

// ---- Dialogs ---------------------------------------------------------------------------------------
//
// An element shown with the attribute aria-modal="true" is a dialog: while it is shown, the
// keyboard's focus stays inside it (Tab goes round its controls, a click beside it moves no
// focus out) and it gets the focus when it appears; when it closes, the focus goes back to
// where it was.

Element* Context::FocusScope() const {
    ElementDocument* document = nullptr;
    for (const auto& d : documents_)
        if (d->IsShown()) document = d.get();
    if (!document) return nullptr;
    Element* scope = document;
    std::vector<Element*> stack{document};
    while (!stack.empty()) {
        Element* e = stack.back();
        stack.pop_back();
        if (e != document && e->IsVisible() && e->GetAttribute("aria-modal") == "true") scope = e;
        for (int i = e->GetNumChildren() - 1; i >= 0; --i) stack.push_back(e->GetChild(i));
    }
    return scope;
}

std::vector<Element*> Context::TabStops(Element* scope) const {
    std::vector<Element*> stops;
    std::vector<Element*> stack{scope};
    while (!stack.empty()) {
        Element* e = stack.back();
        stack.pop_back();
        if (e != scope && e->IsTabStop() && e->IsVisible()) stops.push_back(e);
        for (int i = e->GetNumChildren() - 1; i >= 0; --i) stack.push_back(e->GetChild(i));
    }
    return stops;
}

Element* Context::FirstFocus(Element* scope) const {
    std::vector<Element*> stops = TabStops(scope);
    for (Element* e : stops)
        if (e->HasAttribute("autofocus")) return e;
    return stops.empty() ? nullptr : stops.front();
}

void Context::KeepFocusShown() {
    Element* scope = FocusScope();
    if (!scope) return;
    bool inside = focus_ && scope->IsAncestorOf(focus_);
    bool shown = focus_ && ((focus_->IsVisible() && !focus_->IsDisabled()) || dynamic_cast<ElementDocument*>(focus_));
    if (!dynamic_cast<ElementDocument*>(scope)) {
        if (inside && shown) return;
        if (!inside && !focus_before_dialog_) focus_before_dialog_ = focus_;
        if (Element* first = FirstFocus(scope)) SetFocus(first, true);
        return;
    }
    // No dialog: an element that was hidden or disabled (or a dialog that closed) keeps no focus.
    if (!focus_ || shown) {
        focus_before_dialog_ = nullptr;
        return;
    }
    Element* back = focus_before_dialog_;
    focus_before_dialog_ = nullptr;
    if (back && back->IsVisible() && scope->IsAncestorOf(back)) SetFocus(back, true);
    else if (Element* first = FirstFocus(scope)) SetFocus(first, true);
    else SetFocus(scope, false);
}

void Context::MoveFocus(bool forwards) {
    Element* scope = FocusScope();
    if (!scope) return;
    // The shown tab stops of the dialog, else of the document, in document order.
    std::vector<Element*> stops = TabStops(scope);
    if (stops.empty()) return;
    auto it = std::find(stops.begin(), stops.end(), focus_);
    size_t next;
    if (it == stops.end()) next = forwards ? 0 : stops.size() - 1;
    else {
        size_t index = size_t(it - stops.begin());
        next = forwards ? (index + 1) % stops.size() : (index + stops.size() - 1) % stops.size();
    }
    SetFocus(stops[next], true);
}

bool Context::ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state) {
    Element* target = TargetForKeys();
    if (!target) return true;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["key_identifier"] = int(key_identifier);
    if (!target->DispatchEvent("keydown", parameters)) return false;
    if (key_identifier == Input::KI_TAB) {
        MoveFocus((key_modifier_state & Input::KM_SHIFT) == 0);
        return false;
    }
    // Page Up and Page Down scroll the page whatever has the focus: neither a select nor a text
    // field takes them for itself. An open list stays where it is, in sight: it still takes the
    // arrow keys and Return.
    if (key_identifier == Input::KI_PRIOR || key_identifier == Input::KI_NEXT) {
        auto* select = dynamic_cast<ElementFormControlSelect*>(focus_);
        if (select && select->IsSelectBoxOpen()) return false;
        ElementDocument* document = dynamic_cast<ElementDocument*>(target) ? static_cast<ElementDocument*>(target) : target->GetOwnerDocument();
        float page = std::max(1.0f, float(dimensions_.y) - 48.0f);
        if (document && document->layout_->Scroll(key_identifier == Input::KI_NEXT ? page : -page)) {
            needs_render_ = true;
            if (mouse_inside_) UpdateHover();
        }
        return false;
    }
    // Return and Space press the focused control, when it is shown (a select opens its list
    // itself; in a text field Space is typed).
    bool press = key_identifier == Input::KI_RETURN || key_identifier == Input::KI_NUMPADENTER ||
                 key_identifier == Input::KI_SPACE;
    if (press && focus_ && focus_->IsVisible() && !dynamic_cast<ElementDocument*>(focus_) &&
        !dynamic_cast<ElementFormControlSelect*>(focus_) && !dynamic_cast<ElementFormControlInput*>(focus_)) {
        focus_->Click();
        return false;
    }
    return !(dynamic_cast<ElementFormControlSelect*>(focus_) || dynamic_cast<ElementFormControlInput*>(focus_));
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state) {
    Element* target = TargetForKeys();
    if (!target) return true;
    Dictionary parameters = modifier_parameters(key_modifier_state);
    parameters["key_identifier"] = int(key_identifier);
    return target->DispatchEvent("keyup", parameters);
}

bool Context::ProcessTextInput(const String& text) {
    Element* target = TargetForKeys();
    if (!target) return true;
    target->DispatchEvent("textinput", {{"text", text}});
    return dynamic_cast<ElementFormControlInput*>(target) == nullptr;
}

void Context::OnElementRemoved(Element* subtree) {
    if (!subtree) return;
    if (hover_ && subtree->IsAncestorOf(hover_)) hover_ = nullptr;
    if (active_ && subtree->IsAncestorOf(active_)) active_ = nullptr;
    if (focus_ && subtree->IsAncestorOf(focus_)) focus_ = nullptr;
    if (focus_before_dialog_ && subtree->IsAncestorOf(focus_before_dialog_)) focus_before_dialog_ = nullptr;
    if (shown_list_ && subtree->IsAncestorOf(shown_list_)) shown_list_ = nullptr;
}

}  // namespace Rml
