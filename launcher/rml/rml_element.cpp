// Elements: the tree, attributes and classes, interaction states, event dispatch, and the form
// controls.
#include <algorithm>
#include <cstring>

#include "rml_internal.h"

namespace Rml {

namespace {

// Counter that gives each Element its own layout_id_, written as the data-rmlid attribute of its
// open tag. It only counts up, so ids are never reused within a run.
int next_layout_id = 1;

// The elements written without content or a closing tag: those of ours that keep a name the
// layout engine knows as empty. Any other element is closed, since the engine would take what
// follows an unclosed one for its content and nest the elements after it ever deeper.
bool is_void_tag(const String& tag) { return tag == "img" || tag == "br"; }

// Makes a value safe inside a double-quoted attribute. The two characters that could end the quote
// or start a tag are escaped, and so is '&', so that existing entities are not read as entities.
// NUL becomes ReplacementCharacter. For example, a"b<c becomes a&quot;b&lt;c. Class lists and
// merged style strings go through here as well.
String escape_attribute(const String& value) {
    String out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\0': out += ReplacementCharacter; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The attach and detach hooks do nothing by default. A listener overrides them to learn which
// elements hold it.
EventListener::~EventListener() = default;
void EventListener::OnAttach(Element*) {}
void EventListener::OnDetach(Element*) {}

Element::Element(const String& tag) : tag_(tag), layout_id_(next_layout_id++) {}

// Clearing children_ destroys the whole subtree first, so the descendants' listeners are detached
// before this element's. Listeners are not owned: each one is only told through OnDetach, never
// deleted.
Element::~Element() {
    // Children first, then tell the listeners that they are no longer attached.
    children_.clear();
    for (const ListenerEntry& entry : listeners_) entry.listener->OnDetach(this);
}

// ---- The tree ----------------------------------------------------------------------------------

Element* Element::GetChild(int index) const {
    // A negative or too large index gives nullptr. InsertBefore takes nullptr to mean append, and
    // the select's Add relies on this.
    return index >= 0 && index < int(children_.size()) ? children_[size_t(index)].get() : nullptr;
}

Element* Element::AppendChild(ElementPtr child) { return InsertBefore(std::move(child), nullptr); }

// Takes ownership of child and returns a raw pointer that stays valid while the tree owns it. A
// null child is ignored. If adjacent is not a direct child, find_if yields end() and the child is
// appended.
Element* Element::InsertBefore(ElementPtr child, Element* adjacent) {
    if (!child) return nullptr;
    child->parent_ = this;
    Element* raw = child.get();
    // Appending looks for nothing: a parser that appends child after child takes linear time.
    auto it = adjacent ? std::find_if(children_.begin(), children_.end(), [&](const ElementPtr& c) { return c.get() == adjacent; })
                       : children_.end();
    children_.insert(it, std::move(child));
    DirtyLayout();
    return raw;
}

// Only direct children are found; for anything else the result is nullptr. The context is told
// while the child is still attached, so GetContext() from this still resolves. The child loses its
// parent only after the erase, and the caller receives ownership.
ElementPtr Element::RemoveChild(Element* child) {
    auto it = std::find_if(children_.begin(), children_.end(), [&](const ElementPtr& c) { return c.get() == child; });
    if (it == children_.end()) return nullptr;
    if (Context* context = GetContext()) context->OnElementRemoved(child);
    DirtyLayout();
    ElementPtr removed = std::move(*it);
    children_.erase(it);
    removed->parent_ = nullptr;
    return removed;
}

// Depth-first, pre-order search that returns the first match. An element marked for_template_
// never matches itself, but its children are still searched. An empty id matches nothing.
Element* Element::GetElementById(const String& id) {
    if (id.empty()) return nullptr;
    auto it = attributes_.find("id");
    if (it != attributes_.end() && it->second == id && !for_template_) return this;
    for (auto& child : children_)
        if (Element* found = child->GetElementById(id)) return found;
    return nullptr;
}

// Walks to the root of the tree. A subtree that is not attached under an ElementDocument gives
// nullptr. GetContext, DirtyLayout and Focus then quietly do nothing.
ElementDocument* Element::GetOwnerDocument() const {
    const Element* e = this;
    while (e->parent_) e = e->parent_;
    return dynamic_cast<ElementDocument*>(const_cast<Element*>(e));
}

Context* Element::GetContext() const {
    ElementDocument* document = GetOwnerDocument();
    return document ? document->context_ : nullptr;
}

// Counts the element itself, so IsAncestorOf(this) is true. The select's click handling relies on
// this when it compares target with select_box_.
bool Element::IsAncestorOf(const Element* other) const {
    for (const Element* e = other; e; e = e->parent_)
        if (e == this) return true;
    return false;
}

// Each call walks to the root. Only the document's layout is flagged, and the work is done later
// by DocumentLayout.
void Element::DirtyLayout() const {
    ElementDocument* document = GetOwnerDocument();
    if (document && document->layout_) document->layout_->MarkDirty();
}

// ---- Attributes and classes ----------------------------------------------------------------------

void Element::SetAttribute(const String& name, const String& value) {
    // The class value is split on spaces, tabs and line breaks, and empty pieces from repeated
    // separators are skipped. For example, "a  b\tc" gives a, b, c, while "a a" keeps both
    // entries. The raw string is still stored in attributes_, but reads and the layout markup use
    // classes_.
    if (name == "class") {
        classes_.clear();
        size_t start = 0;
        while (start < value.size()) {
            size_t end = value.find_first_of(" \t\n\r", start);
            if (end == String::npos) end = value.size();
            if (end > start) classes_.push_back(value.substr(start, end - start));
            start = end + 1;
        }
    }
    attributes_[name] = value;
    DirtyLayout();
}

String Element::GetAttribute(const String& name, const String& default_value) const {
    // The class list is rebuilt from classes_, so it shows changes made through SetClass, joined
    // by single spaces.
    if (name == "class") return GetClassNames();
    auto it = attributes_.find(name);
    return it == attributes_.end() ? default_value : it->second;
}

void Element::RemoveAttribute(const String& name) {
    if (name == "class") classes_.clear();
    attributes_.erase(name);
    DirtyLayout();
}

// Returns early when the class is already in the requested state, so the layout is not dirtied.
// Deactivating removes only the first copy of a duplicated class.
void Element::SetClass(const String& name, bool activate) {
    auto it = std::find(classes_.begin(), classes_.end(), name);
    if (activate == (it != classes_.end())) return;
    if (activate) classes_.push_back(name);
    else classes_.erase(it);
    DirtyLayout();
}

bool Element::IsClassSet(const String& name) const {
    return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

String Element::GetClassNames() const {
    String names;
    for (const String& c : classes_) names += (names.empty() ? "" : " ") + c;
    return names;
}

void Element::SetPseudoClass(const String& name, bool activate) {
    // set insert().second and erase()'s count both report whether anything changed. This keeps
    // repeated hover or focus updates from dirtying the layout.
    bool changed = activate ? pseudo_classes_.insert(name).second : pseudo_classes_.erase(name) != 0;
    if (changed) DirtyLayout();
}

// ---- Content -----------------------------------------------------------------------------------

String Element::GetInnerRML() const {
    // Serialises the children back to markup. Text is escaped. Every element gets an open and a
    // close tag, img and br included, with its attributes in attributes_ order and values escaped.
    // Nesting is handled by recursion.
    String out;
    for (const auto& child : children_) {
        if (auto* text = dynamic_cast<const ElementText*>(child.get())) {
            out += MarkupParser::EscapeText(text->GetText());
            continue;
        }
        out += "<" + child->tag_;
        for (const auto& [name, value] : child->attributes_) out += " " + name + "=\"" + escape_attribute(value) + "\"";
        out += ">" + child->GetInnerRML() + "</" + child->tag_ + ">";
    }
    return out;
}

void Element::SetInnerRML(const String& rml) {
    while (!children_.empty()) RemoveChild(children_.back().get());
    String error;
    // Parse failures are only logged, so the caller gets no error.
    if (!MarkupParser::ParseInto(this, rml, error)) Log::Message(Log::LT_WARNING, "%s", error.c_str());
    ElementDocument* document = GetOwnerDocument();
    // New content under the document's data model root gets its data controllers attached here.
    // Content elsewhere is left as parsed.
    if (document && document->data_model_ && document->data_model_root_ &&
        document->data_model_root_->IsAncestorOf(this))
        AttachDataControllers(this, document->data_model_);
}

String Element::GetTextContent() const {
    // For a text node this is its own text. For other elements it is the text of all descendant
    // text nodes, in document order.
    if (auto* text = dynamic_cast<const ElementText*>(this)) return text->GetText();
    String out;
    for (const auto& child : children_) out += child->GetTextContent();
    return out;
}

// ---- Interaction -----------------------------------------------------------------------------------

bool Element::Focus(bool focus_visible) {
    // Returns false when the element is not in a document that has a context.
    Context* context = GetContext();
    if (!context) return false;
    context->SetFocus(this, focus_visible);
    return true;
}

void Element::Blur() {
    Context* context = GetContext();
    // Focus only moves back to the owning document when this element is the one holding it.
    if (context && context->GetFocusElement() == this) context->SetFocus(GetOwnerDocument(), false);
}

void Element::Click() {
    // IsDisabled also checks ancestors, so anything inside a disabled container gets no click.
    // button 0 stands for the primary button.
    if (!IsDisabled()) DispatchEvent("click", {{"button", 0}});
}

void Element::AddEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    if (!listener) return;
    // Duplicates are kept. The same listener added twice is stored twice and gets OnAttach twice,
    // and each RemoveEventListener call takes away one matching entry.
    listeners_.push_back({event, listener, in_capture_phase});
    listener->OnAttach(this);
}

void Element::RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const ListenerEntry& e) {
        return e.event == event && e.listener == listener && e.capture == in_capture_phase;
    });
    if (it == listeners_.end()) return;
    listeners_.erase(it);
    listener->OnDetach(this);
}

// The ancestor path is recorded before any listener runs, so the capture and bubble phases follow
// the tree as it was at dispatch. Capture listeners run from the root down, then both kinds run on
// the target, then bubble listeners run upward if bubbles is set. The result is true when no
// listener stopped propagation.
bool Element::DispatchEvent(const String& type, const Dictionary& parameters, bool bubbles) {
    Event event(this, type, parameters, bubbles);
    std::vector<Element*> ancestors;
    for (Element* e = parent_; e; e = e->parent_) ancestors.push_back(e);

    auto call = [&](Element* element, bool capture_listeners, bool bubble_listeners) {
        event.SetCurrentElement(element);
        std::vector<ListenerEntry> listeners = element->listeners_;  // a listener may add or remove others
        for (const ListenerEntry& entry : listeners) {
            if (entry.event != type) continue;
            if ((entry.capture && capture_listeners) || (!entry.capture && bubble_listeners)) entry.listener->ProcessEvent(event);
            // Stopping propagation also skips the remaining listeners on the same element, not
            // just the later elements.
            if (!event.IsPropagating()) return;
        }
    };

    event.SetPhase(EventPhase::Capture);
    // Iterating ancestors in reverse visits the root first.
    for (auto it = ancestors.rbegin(); it != ancestors.rend() && event.IsPropagating(); ++it) call(*it, true, false);
    if (event.IsPropagating()) {
        event.SetPhase(EventPhase::Target);
        call(this, true, true);
    }
    if (bubbles) {
        event.SetPhase(EventPhase::Bubble);
        for (auto it = ancestors.begin(); it != ancestors.end() && event.IsPropagating(); ++it) call(*it, false, true);
    }
    bool propagated = event.IsPropagating();
    // Default actions run only when nothing stopped the event. They run on the target and then on
    // every ancestor, following the live parent_ chain. This is how a select sees clicks on its
    // options.
    if (propagated) {
        event.SetPhase(EventPhase::None);
        for (Element* e = this; e; e = e->parent_) {
            event.SetCurrentElement(e);
            e->ProcessDefaultAction(event);
        }
    }
    return propagated;
}

void Element::ProcessDefaultAction(Event&) {}

// Buttons, and any element with a tabindex attribute whatever its value, are tab stops unless they
// or an ancestor are disabled.
bool Element::IsTabStop() const { return (tag_ == "button" || HasAttribute("tabindex")) && !IsDisabled(); }

bool Element::IsDisabled() const {
    for (const Element* e = this; e; e = e->parent_)
        if (e->HasAttribute("disabled")) return true;
    return false;
}

void Element::ClearBoxes() {
    has_box_ = false;
    box_fixed_ = false;
    box_ = Rectanglef::MakeInvalid();
    for (auto& child : children_) child->ClearBoxes();
}

// ---- The layout engine's markup ----------------------------------------------------------------

void Element::WriteOpenTag(String& out, const String& extra_classes, const String& extra_style) const {
    // data- attributes and class are left out here; class is written below from classes_. An
    // attribute with an evaluated value in data_attributes_ uses that value instead of the
    // authored one. An img src is resolved against the document's source URL.
    out += "<" + LayoutTagName(tag_) + " data-rmlid=\"" + std::to_string(layout_id_) + "\"";
    String style;
    for (const auto& [name, raw_value] : attributes_) {
        if (name.compare(0, 5, "data-") == 0 || name == "class") continue;
        auto evaluated = data_attributes_.find(name);
        String value = evaluated != data_attributes_.end() ? evaluated->second : raw_value;
        if (name == "style") {
            style = value;
            continue;
        }
        if (name == "src" && tag_ == "img") {
            ElementDocument* document = GetOwnerDocument();
            if (document) GetSystemInterface()->JoinPath(value, document->GetSourceURL(), value);
        }
        out += " " + name + "=\"" + escape_attribute(value) + "\"";
    }
    String classes = GetClassNames();
    // Each interaction state becomes a class of its own. For example, class "btn" with hover set
    // and its own disabled attribute gives class="btn rml-hover rml-disabled". Only the element's
    // own disabled attribute adds rml-disabled, not an inherited one.
    for (const String& state : pseudo_classes_) classes += " rml-" + state;
    if (HasAttribute("disabled")) classes += " rml-disabled";
    if (!extra_classes.empty()) classes += " " + extra_classes;
    if (!classes.empty()) out += " class=\"" + escape_attribute(classes) + "\"";
    // Extra declarations are appended after the authored style, so they win in CSS. For example,
    // style "color:red" with data_hidden_ set becomes "color:red;visibility:hidden".
    if (!extra_style.empty()) style += ";" + extra_style;
    if (data_display_none_) style += ";display:none";
    if (data_hidden_) style += ";visibility:hidden";
    if (!style.empty()) out += " style=\"" + escape_attribute(style) + "\"";
    out += ">";
}

void Element::WriteChildrenMarkup(String& out) const {
    for (const auto& child : children_) child->WriteLayoutMarkup(out);
}

void Element::WriteCloseTag(String& out) const {
    if (!is_void_tag(tag_)) out += "</" + LayoutTagName(tag_) + ">";
}

void Element::WriteLayoutMarkup(String& out) const {
    // Template elements and everything under them produce no layout markup. Void tags stop after
    // the open tag.
    if (for_template_) return;
    WriteOpenTag(out);
    if (is_void_tag(tag_)) return;
    WriteChildrenMarkup(out);
    WriteCloseTag(out);
}

// shown_text_, when it is non-empty, replaces the stored text in the layout.
void ElementText::WriteLayoutMarkup(String& out) const { out += MarkupParser::EscapeText(shown_text_.empty() ? text_ : shown_text_); }

// ---- Documents -----------------------------------------------------------------------------------

ElementDocument::ElementDocument(Context* context, const String& source_url)
    : Element("body"), context_(context), source_url_(source_url) {
    // Every document is laid out as a body element, and its layout object is created together with
    // it.
    layout_ = std::make_unique<DocumentLayout>(this);
}

ElementDocument::~ElementDocument() {
    // The elements go before the layout that refers to them.
    children_.clear();
    layout_.reset();
}

// The modal flag is not used. Keep and None leave focus where it is. With Auto, a depth-first,
// pre-order search focuses the first element that has autofocus; children are pushed in reverse so
// the first child is popped first. Otherwise, or when no element has autofocus, the document
// itself is focused, without visible focus.
void ElementDocument::Show(ModalFlag, FocusFlag focus_flag) {
    shown_ = true;
    layout_->MarkDirty();
    if (focus_flag == FocusFlag::None || focus_flag == FocusFlag::Keep) return;
    Element* focus = this;
    if (focus_flag == FocusFlag::Auto) {
        std::vector<Element*> stack{this};
        while (!stack.empty()) {
            Element* e = stack.back();
            stack.pop_back();
            if (e->HasAttribute("autofocus")) {
                focus = e;
                break;
            }
            for (auto it = e->children_.rbegin(); it != e->children_.rend(); ++it) stack.push_back(it->get());
        }
    }
    focus->Focus(false);
}

void ElementDocument::Hide() {
    shown_ = false;
    layout_->MarkDirty();
}

const String& ElementDocument::LayoutMarkup() const { return layout_->last_markup(); }
bool ElementDocument::IsLayoutGivenUp() const { return layout_->given_up(); }

// Unloading is handed to the context that owns the document.
void ElementDocument::Close() { context_->UnloadDocument(this); }

// ---- The select ----------------------------------------------------------------------------------

ElementFormControlSelect::ElementFormControlSelect() : ElementFormControl("select") {
    // The selected option's text is shown in an element of its own, so that the style sheet
    // can size it and cut what does not fit.
    value_box_ = Element::AppendChild(std::make_unique<Element>("selectvalue"));
    // The select's own children are the value box and select_box_. Options go under select_box_,
    // so option indices are select_box_ child indices.
    value_text_ = static_cast<ElementText*>(value_box_->AppendChild(std::make_unique<ElementText>("")));
    select_box_ = Element::AppendChild(std::make_unique<Element>("selectbox"));
}

// With no selection (-1) the shown text is empty. The layout is dirtied only when the text
// actually changes.
void ElementFormControlSelect::ShowSelectedText() {
    Element* option = GetOption(selection_);
    String text = option ? option->GetTextContent() : String();
    if (text != value_text_->GetText()) {
        value_text_->SetText(text);
        DirtyLayout();
    }
}

// Before the options are counted, a negative or too large before means append. For example, with 3
// options and before 5 the index is 3. With before 1 and selection_ 2, the new option takes index
// 1 and selection_ becomes 3, so the same option stays selected. No change event is sent.
int ElementFormControlSelect::Add(const String& rml, const String& value, int before, bool selectable) {
    auto option = std::make_unique<Element>("option");
    option->SetAttribute("value", value);
    if (!selectable) option->SetAttribute("disabled", "");
    String error;
    if (!MarkupParser::ParseInto(option.get(), rml, error)) Log::Message(Log::LT_WARNING, "%s", error.c_str());
    int count = GetNumOptions();
    int index = before < 0 || before > count ? count : before;
    select_box_->InsertBefore(std::move(option), select_box_->GetChild(index));
    if (selection_ >= index) ++selection_;
    ShowSelectedText();
    return index;
}

// Out-of-range indices are ignored. Removing the selected option clears the selection. Removing
// one before it shifts selection_ down; for example, 2 becomes 1 after Remove(0).
void ElementFormControlSelect::Remove(int index) {
    Element* option = GetOption(index);
    if (!option) return;
    select_box_->RemoveChild(option);
    if (selection_ == index) selection_ = -1;
    else if (selection_ > index) --selection_;
    ShowSelectedText();
}

void ElementFormControlSelect::RemoveAll() {
    while (GetNumOptions() > 0) Remove(GetNumOptions() - 1);
    selection_ = -1;
    ShowSelectedText();
}

int ElementFormControlSelect::GetNumOptions() const { return select_box_->GetNumChildren(); }
Element* ElementFormControlSelect::GetOption(int index) const { return select_box_->GetChild(index); }

String ElementFormControlSelect::GetValue() const {
    Element* option = GetOption(selection_);
    return option ? option->GetAttribute("value") : String();
}

// Selects the first option whose value matches. When no option matches, the selection stays as it
// was.
void ElementFormControlSelect::SetValue(const String& value) {
    for (int i = 0; i < GetNumOptions(); ++i)
        if (GetOption(i)->GetAttribute("value") == value) {
            SetSelection(i);
            return;
        }
}

void ElementFormControlSelect::SetSelection(int selection) {
    // -1 is allowed and clears the selection. Other out-of-range values are ignored. A change
    // event goes out only when the selection really differs.
    if (selection < -1 || selection >= GetNumOptions()) return;
    ChangeSelection(selection, selection != selection_);
}

void ElementFormControlSelect::ChangeSelection(int selection, bool raise_change) {
    // Exactly the selected option carries the checked state, and every other option has it
    // cleared.
    for (int i = 0; i < GetNumOptions(); ++i) GetOption(i)->SetPseudoClass("checked", i == selection);
    selection_ = selection;
    DirtyLayout();
    ShowSelectedText();
    if (raise_change) DispatchEvent("change", {{"value", GetValue()}});
}

void ElementFormControlSelect::MoveSelection(int step) {
    // Steps over disabled options and stops at either end without wrapping. From selection_ -1,
    // step 1 starts at option 0, while step -1 does nothing.
    for (int i = selection_ + step; i >= 0 && i < GetNumOptions(); i += step) {
        if (GetOption(i)->HasAttribute("disabled")) continue;
        ChangeSelection(i, true);
        return;
    }
}

void ElementFormControlSelect::ShowSelectBox() {
    // open_ decides whether the list is written into the layout markup, so the layout is dirtied
    // only when open_ changes.
    if (!open_) DirtyLayout();
    open_ = true;
}

void ElementFormControlSelect::HideSelectBox() {
    if (open_) DirtyLayout();
    open_ = false;
}

// Called for events on the select and for events bubbling from its children. Clicks come from
// anywhere inside. Blur and keydown count only when the select itself is the target, so keys typed
// in other controls do nothing here.
void ElementFormControlSelect::ProcessDefaultAction(Event& event) {
    const String& type = event.GetType();
    if (IsDisabled()) return;
    if (type == "click") {
        Element* target = event.GetTargetElement();
        // A click inside the list climbs to the direct child of select_box_ that holds the target,
        // selects it unless it is disabled, and closes the list. A click on select_box_ itself
        // falls to the toggle below.
        if (select_box_->IsAncestorOf(target) && target != select_box_) {
            Element* option = target;
            while (option->GetParentNode() != select_box_) option = option->GetParentNode();
            if (!option->HasAttribute("disabled")) {
                for (int i = 0; i < GetNumOptions(); ++i)
                    if (GetOption(i) == option) ChangeSelection(i, i != selection_);
            }
            HideSelectBox();
        } else if (IsAncestorOf(target)) {
            open_ ? HideSelectBox() : ShowSelectBox();
        }
    } else if (type == "blur" && event.GetTargetElement() == this) {
        HideSelectBox();
    } else if (type == "keydown" && event.GetTargetElement() == this) {
        int key = event.GetParameter<int>("key_identifier", 0);
        if (key == Input::KI_UP) MoveSelection(-1);
        else if (key == Input::KI_DOWN) MoveSelection(1);
        else if (key == Input::KI_RETURN || key == Input::KI_NUMPADENTER || key == Input::KI_SPACE)
            open_ ? HideSelectBox() : ShowSelectBox();
        else if (key == Input::KI_ESCAPE) HideSelectBox();
    }
}

// Writes only the value box, an arrow and, when open, the list. The select's other children never
// reach the layout.
void ElementFormControlSelect::WriteLayoutMarkup(String& out) const {
    if (for_template_) return;
    // An open list is drawn over everything that follows the select.
    WriteOpenTag(out, "", open_ ? "z-index:100" : "");
    value_box_->WriteLayoutMarkup(out);
    out += "<rml-selectarrow></rml-selectarrow>";
    if (open_) select_box_->WriteLayoutMarkup(out);
    WriteCloseTag(out);
}

// ---- The text field ------------------------------------------------------------------------------

void ElementFormControlInput::ProcessDefaultAction(Event& event) {
    // Only events whose target is the field itself are handled. Text input keeps bytes from 0x20
    // up, except 0x7F. Line breaks and tabs are therefore dropped, while UTF-8 bytes, all 0x80 or
    // above, pass through.
    if (event.GetTargetElement() != this || IsDisabled()) return;
    const String& type = event.GetType();
    String before = value_;
    if (type == "textinput") {
        for (char c : event.GetParameter<String>("text", "")) {
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) value_ += c;
        }
    } else if (type == "keydown" && event.GetParameter<int>("key_identifier", 0) == Input::KI_BACK) {
        // Remove the last whole UTF-8 character.
        while (!value_.empty() && (static_cast<unsigned char>(value_.back()) & 0xC0) == 0x80) value_.pop_back();
        if (!value_.empty()) value_.pop_back();
    }
    // A change event goes out only when the value really changed, so a backspace on an empty field
    // sends nothing.
    if (value_ != before) {
        DirtyLayout();
        DispatchEvent("change", {{"value", value_}});
    }
}

void ElementFormControlInput::WriteLayoutMarkup(String& out) const {
    if (for_template_) return;
    WriteOpenTag(out);
    out += MarkupParser::EscapeText(value_);
    // The caret always goes after the whole value, because there is no cursor position.
    if (IsPseudoClassSet("focus")) out += "<rml-caret></rml-caret>";
    WriteCloseTag(out);
}

}  // namespace Rml
