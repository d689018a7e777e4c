// A context: a set of documents shown in one window, with their data models, the mouse and
// keyboard state, and the update and render steps.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "RmlDataModel.h"
#include "RmlElement.h"
#include "RmlInterfaces.h"

namespace Rml {

class Context {
public:
    Context(const String& name, Vector2i dimensions, RenderInterface* render_interface);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const String& GetName() const { return name_; }
    void SetDimensions(Vector2i dimensions);
    Vector2i GetDimensions() const { return dimensions_; }

    // Loads a document from a markup file; null (with a logged error) when the file cannot be
    // read or its markup is malformed. The document is hidden until Show.
    ElementDocument* LoadDocument(const String& document_path);
    ElementDocument* LoadDocumentFromMemory(const String& rml, const String& source_url = "[from memory]");
    void UnloadDocument(ElementDocument* document);
    int GetNumDocuments() const { return int(documents_.size()); }
    ElementDocument* GetDocument(int index) const;

    DataModelConstructor CreateDataModel(const String& name);
    DataModelConstructor GetDataModel(const String& name);

    // Evaluates the data bindings of dirty models and lays out changed documents.
    bool Update();
    // Draws the shown documents through the render interface.
    bool Render();
    // Whether what Render would draw changed since it last ran (a layout, a scroll, a new
    // size); a window that shows an unchanged picture need not be drawn again.
    bool NeedsRender() const { return needs_render_; }

    Element* GetFocusElement() const { return focus_; }
    Element* GetHoverElement() const { return hover_; }
    Element* GetElementAtPoint(Vector2f point) const;

    // Input. Each returns true when the input was not consumed by the documents.
    bool ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessTextInput(const String& text);
    bool ProcessMouseMove(int x, int y, int key_modifier_state);
    bool ProcessMouseButtonDown(int button_index, int key_modifier_state);
    bool ProcessMouseButtonUp(int button_index, int key_modifier_state);
    bool ProcessMouseWheel(float wheel_delta, int key_modifier_state);
    bool ProcessMouseLeave();

    RenderInterface* GetRenderInterface() const { return render_interface_; }

    // Used by elements.
    void SetFocus(Element* element, bool focus_visible);
    void OnElementRemoved(Element* subtree);
    // An image's texture, loaded once per context for each file, whatever the spelling of its
    // path (the file's real path names it).
    struct Image {
        TextureHandle texture = 0;
        Vector2i dimensions;
    };
    const Image& GetImage(const String& path);

private:
    void UpdateHover();
    void SetChainState(Element* old_element, Element* new_element, const char* state);
    void MoveFocus(bool forwards);
    void ScrollIntoView(Element* element);
    // Scrolls a box that belongs to the element into view (not when the element is fixed).
    void ScrollIntoView(Element* element, const Rectanglef& box);
    // The shown dialog that holds the focus, else the topmost shown document.
    Element* FocusScope() const;
    std::vector<Element*> TabStops(Element* scope) const;
    // The element with the attribute autofocus among the scope's tab stops, else the first.
    Element* FirstFocus(Element* scope) const;
    // After a layout: the focus goes into a dialog that appeared, back from one that closed,
    // and away from an element that is no longer shown or was disabled.
    void KeepFocusShown();
    // After a layout: the list that the focused select just opened is scrolled into view with
    // its select, once, so that the player may scroll it away again.
    void KeepOpenListShown();
    Element* TargetForKeys() const;
    ElementDocument* TopDocumentAt(Vector2f point) const;

    String name_;
    Vector2i dimensions_;
    RenderInterface* render_interface_;
    std::vector<std::unique_ptr<ElementDocument>> documents_;
    std::map<String, std::unique_ptr<DataModel>> data_models_;
    std::map<String, Image> images_;            // by real path
    std::map<String, String> image_real_paths_;  // each spelling asked for, with its real path

    bool needs_render_ = true;
    Vector2i mouse_position_{-1, -1};
    bool mouse_inside_ = false;
    Element* hover_ = nullptr;
    Element* active_ = nullptr;
    Element* focus_ = nullptr;
    Element* focus_before_dialog_ = nullptr;
    Element* shown_list_ = nullptr;  // the open list last brought into view
    bool resized_ = false;           // the dimensions changed since the last layout
    String cursor_name_;
};

}  // namespace Rml
