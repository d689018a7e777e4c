// Documents and their elements: the tree built from a document's markup, its attributes,
// classes and interaction states, events and their listeners, and the form controls the
// launcher uses (the select and the single-line text field).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "RmlTypes.h"

namespace Rml {

class Context;
class DataModel;
class Element;
class ElementDocument;

enum class EventPhase { None = 0, Capture = 1, Target = 2, Bubble = 4 };

// One event on its way through the tree: capture from the document down to the target, the
// target, then (for bubbling events) back up to the document.
class Event {
public:
    Event(Element* target, String type, Dictionary parameters, bool bubbles)
        : target_(target), type_(std::move(type)), parameters_(std::move(parameters)), bubbles_(bubbles) {}
    const String& GetType() const { return type_; }
    Element* GetTargetElement() const { return target_; }
    Element* GetCurrentElement() const { return current_; }
    EventPhase GetPhase() const { return phase_; }
    const Dictionary& GetParameters() const { return parameters_; }
    template <typename T>
    T GetParameter(const String& key, const T& default_value) const {
        auto it = parameters_.find(key);
        return it == parameters_.end() ? default_value : it->second.Get<T>(default_value);
    }
    void StopPropagation() { propagating_ = false; }
    bool IsPropagating() const { return propagating_; }
    bool Bubbles() const { return bubbles_; }

    // Set by the dispatcher.
    void SetCurrentElement(Element* element) { current_ = element; }
    void SetPhase(EventPhase phase) { phase_ = phase; }

private:
    Element* target_;
    Element* current_ = nullptr;
    String type_;
    Dictionary parameters_;
    EventPhase phase_ = EventPhase::None;
    bool bubbles_;
    bool propagating_ = true;
};

class EventListener {
public:
    virtual ~EventListener();
    virtual void ProcessEvent(Event& event) = 0;
    virtual void OnAttach(Element* element);
    virtual void OnDetach(Element* element);
};

using ElementPtr = std::unique_ptr<Element>;

class Element {
public:
    explicit Element(const String& tag);
    virtual ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    const String& GetTagName() const { return tag_; }
    String GetId() const { return GetAttribute("id"); }
    void SetId(const String& id) { SetAttribute("id", id); }

    // The tree.
    Element* GetParentNode() const { return parent_; }
    int GetNumChildren() const { return int(children_.size()); }
    Element* GetChild(int index) const;
    Element* AppendChild(ElementPtr child);
    Element* InsertBefore(ElementPtr child, Element* adjacent);
    ElementPtr RemoveChild(Element* child);
    // This element or the first of its descendants (in document order) with the id.
    Element* GetElementById(const String& id);
    ElementDocument* GetOwnerDocument() const;
    Context* GetContext() const;
    bool IsAncestorOf(const Element* other) const;

    // Attributes, as written in the markup (data bindings included).
    void SetAttribute(const String& name, const String& value);
    String GetAttribute(const String& name, const String& default_value = "") const;
    bool HasAttribute(const String& name) const { return attributes_.count(name) != 0; }
    void RemoveAttribute(const String& name);
    const std::map<String, String>& GetAttributes() const { return attributes_; }

    // Classes: those of the class attribute, changed by SetClass and by data-class bindings.
    void SetClass(const String& name, bool activate);
    bool IsClassSet(const String& name) const;
    String GetClassNames() const;

    // The interaction states "hover", "active", "focus", "focus-visible" and "checked".
    bool IsPseudoClassSet(const String& name) const { return pseudo_classes_.count(name) != 0; }
    void SetPseudoClass(const String& name, bool activate);

    // The markup of the children; replacing it parses the text as markup.
    String GetInnerRML() const;
    void SetInnerRML(const String& rml);
    // The text of this element and its descendants.
    String GetTextContent() const;

    // Interaction.
    bool Focus(bool focus_visible = false);
    void Blur();
    void Click();
    void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
    void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
    // Sends the event through the tree and then runs the default actions; false when a
    // listener stopped its propagation.
    bool DispatchEvent(const String& type, const Dictionary& parameters, bool bubbles = true);

    // The border box after the last layout, in context coordinates; an element that the last
    // layout did not show (not displayed, or never laid out) has none.
    bool IsVisible() const { return has_box_; }
    Vector2f GetAbsoluteOffset() const { return box_.p0; }
    float GetOffsetWidth() const { return box_.Width(); }
    float GetOffsetHeight() const { return box_.Height(); }
    Rectanglef GetBorderBox() const { return box_; }

    // Whether Tab moves the focus onto this element (buttons, form controls and elements with
    // a tabindex attribute), unless it is disabled.
    virtual bool IsTabStop() const;
    // An element with the attribute "disabled", or inside one, takes no clicks and no focus.
    bool IsDisabled() const;

    // Writes this element as the layout engine's markup (used by the layout).
    virtual void WriteLayoutMarkup(String& out) const;
    void WriteOpenTag(String& out, const String& extra_classes = "", const String& extra_style = "") const;
    void WriteChildrenMarkup(String& out) const;
    void WriteCloseTag(String& out) const;

protected:
    // Runs after an event has passed through the tree, on the target and each of its
    // ancestors in turn, unless a listener stopped it.
    virtual void ProcessDefaultAction(Event& event);
    // Clears layout results of this subtree.
    void ClearBoxes();
    // Asks the owner document for a new layout (a state, class, text or child changed).
    void DirtyLayout() const;

private:
    friend class Context;
    friend class ElementDocument;
    friend class DataModel;
    friend class DocumentLayout;
    friend class MarkupParser;
    friend class DataViews;

    struct ListenerEntry {
        String event;
        EventListener* listener;
        bool capture;
    };

    String tag_;
    Element* parent_ = nullptr;
    std::vector<ElementPtr> children_;
    std::map<String, String> attributes_;
    std::vector<String> classes_;
    std::set<String> pseudo_classes_;
    std::vector<ListenerEntry> listeners_;
    std::vector<std::unique_ptr<EventListener>> owned_listeners_;  // those of data-event bindings

protected:
    // A data-for template is not shown itself; its clones follow it among its siblings.
    bool for_template_ = false;

private:
    // Results of the data bindings.
    bool data_display_none_ = false;  // data-if is false
    bool data_hidden_ = false;        // data-visible is false
    std::map<String, String> data_attributes_;  // attributes with {{ }} evaluated
    const Element* for_clone_of_ = nullptr;
    String for_alias_, for_alias_path_, for_index_alias_;
    int for_index_ = -1;

    // Layout results.
    int layout_id_;
    bool has_box_ = false;
    bool box_fixed_ = false;  // inside a fixed element: the box does not scroll
    Rectanglef box_;
};

// A run of text inside an element; its text may hold {{ }} data bindings.
class ElementText : public Element {
public:
    explicit ElementText(const String& text) : Element("#text"), text_(text), template_text_(text) {}
    const String& GetText() const { return text_; }
    void SetText(const String& text) { text_ = text; template_text_ = text; }

    void WriteLayoutMarkup(String& out) const override;

private:
    friend class DataViews;
    friend class DocumentLayout;
    String text_;
    String template_text_;
    String shown_text_;  // when not empty, what the layout shows in place of text_ (cut to fit)
};

enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };

class DocumentLayout;

// The root of one loaded document (its body); it owns the layout of its tree.
class ElementDocument : public Element {
public:
    ElementDocument(Context* context, const String& source_url);
    ~ElementDocument() override;

    void Show(ModalFlag modal_flag = ModalFlag::None, FocusFlag focus_flag = FocusFlag::Auto);
    void Hide();
    void Close();
    bool IsShown() const { return shown_; }
    const String& GetTitle() const { return title_; }
    // The markup the layout engine received at the last layout (for checks).
    const String& LayoutMarkup() const;
    const String& GetSourceURL() const { return source_url_; }
    // True once a layout of the document without its style sheets passed the layout budget:
    // it is no longer laid out, and shows nothing.
    bool IsLayoutGivenUp() const;

private:
    friend class Context;
    friend class Element;
    friend class DocumentLayout;
    friend class MarkupParser;
    friend class DataViews;

    Context* context_;
    String source_url_;
    String title_;
    bool shown_ = false;
    std::unique_ptr<DocumentLayout> layout_;
    DataModel* data_model_ = nullptr;
    Element* data_model_root_ = nullptr;
};

class ElementFormControl : public Element {
public:
    using Element::Element;
    virtual String GetValue() const { return GetAttribute("value"); }
    virtual void SetValue(const String& value) { SetAttribute("value", value); }
    String GetName() const { return GetAttribute("name"); }
    bool IsTabStop() const override { return !IsDisabled(); }
};

// A drop-down list of options. Its value is that of the selected option; choosing another
// option (with the mouse or the arrow keys) raises "change".
class ElementFormControlSelect : public ElementFormControl {
public:
    ElementFormControlSelect();
    // Adds an option whose content is the markup rml; before -1 appends. Returns its index.
    int Add(const String& rml, const String& value, int before = -1, bool selectable = true);
    void Remove(int index);
    void RemoveAll();
    void SetSelection(int selection);
    int GetSelection() const { return selection_; }
    int GetNumOptions() const;
    Element* GetOption(int index) const;
    String GetValue() const override;
    void SetValue(const String& value) override;

    bool IsSelectBoxOpen() const { return open_; }
    void ShowSelectBox();
    void HideSelectBox();
    // The arrow keys move the selection by one selectable option.
    void MoveSelection(int step);

    void WriteLayoutMarkup(String& out) const override;

protected:
    void ProcessDefaultAction(Event& event) override;

private:
    friend class MarkupParser;
    void ChangeSelection(int selection, bool raise_change);
    void ShowSelectedText();
    Element* value_box_;       // shows the selected option's text
    ElementText* value_text_;
    Element* select_box_;      // holds the options
    int selection_ = -1;
    bool open_ = false;
};

// A single-line text field; typing edits its value and raises "change".
class ElementFormControlInput : public ElementFormControl {
public:
    explicit ElementFormControlInput(const String& tag = "input") : ElementFormControl(tag) {}
    String GetValue() const override { return value_; }
    void SetValue(const String& value) override { value_ = value; }

    void WriteLayoutMarkup(String& out) const override;

protected:
    void ProcessDefaultAction(Event& event) override;

private:
    String value_;
};

}  // namespace Rml
