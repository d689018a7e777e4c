// The markup parser and the translation of style sheets into the layout engine's terms.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "rml_internal.h"

namespace Rml {

namespace {

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.';
}

void append_utf8(String& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x110000) {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// A cursor over markup text that knows its line for messages.
class Reader {
public:
    Reader(const String& text, const String& source) : text_(text), source_(source) {}
    // Counts one more element read; false past MarkupParser::MaxElements.
    bool CountElement() { return ++elements_ <= MarkupParser::MaxElements; }
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool StartsWith(const char* s) const { return text_.compare(pos_, std::strlen(s), s) == 0; }
    void Skip(size_t n) { pos_ = std::min(text_.size(), pos_ + n); }
    void SkipSpace() {
        while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) ++pos_;
    }
    bool SkipPast(const char* s) {
        size_t found = text_.find(s, pos_);
        if (found == String::npos) return false;
        pos_ = found + std::strlen(s);
        return true;
    }
    String ReadName() {
        size_t start = pos_;
        while (!AtEnd() && is_name_char(Peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    String ReadUntil(const char* s) {
        size_t found = text_.find(s, pos_);
        if (found == String::npos) found = text_.size();
        String out = text_.substr(pos_, found - pos_);
        pos_ = found;
        return out;
    }
    String Fail(const String& what) const {
        int line = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
        return source_ + ":" + std::to_string(line) + ": " + what;
    }

private:
    const String& text_;
    String source_;
    size_t pos_ = 0;
    int elements_ = 0;
};

String decode_entities(const String& text) {
    String out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // A reference is at most ten characters after its '&': the ';' is looked for no further,
        // so that a text of many '&' is read in one pass.
        size_t semicolon = std::string_view(text).substr(0, i + 11).find(';', i);
        if (semicolon == String::npos) {
            out += '&';
            continue;
        }
        String name = text.substr(i + 1, semicolon - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name == "nbsp") out += "\xC2\xA0";
        else if (name.size() > 1 && name[0] == '#') {
            uint32_t code = name[1] == 'x' || name[1] == 'X' ? uint32_t(std::strtoul(name.c_str() + 2, nullptr, 16))
                                                             : uint32_t(std::strtoul(name.c_str() + 1, nullptr, 10));
            append_utf8(out, code);
        } else {
            out += text.substr(i, semicolon - i + 1);
        }
        i = semicolon;
    }
    return out;
}

struct ParsedTag {
    String name;
    std::vector<std::pair<String, String>> attributes;
    bool self_closing = false;
};

// Reads "<name attr='v' ...>" or "<name .../>"; the reader stands on '<'.
bool read_open_tag(Reader& r, ParsedTag& tag, String& error) {
    r.Skip(1);
    tag.name = r.ReadName();
    if (tag.name.empty()) {
        error = r.Fail("expected a tag name");
        return false;
    }
    for (;;) {
        r.SkipSpace();
        if (r.AtEnd()) {
            error = r.Fail("unterminated tag <" + tag.name + ">");
            return false;
        }
        if (r.StartsWith("/>")) {
            r.Skip(2);
            tag.self_closing = true;
            return true;
        }
        if (r.Peek() == '>') {
            r.Skip(1);
            return true;
        }
        String name = r.ReadName();
        if (name.empty()) {
            error = r.Fail("unexpected character in tag <" + tag.name + ">");
            return false;
        }
        r.SkipSpace();
        String value;
        if (r.Peek() == '=') {
            r.Skip(1);
            r.SkipSpace();
            char quote = r.Peek();
            if (quote != '"' && quote != '\'') {
                error = r.Fail("attribute " + name + " needs a quoted value");
                return false;
            }
            r.Skip(1);
            value = r.ReadUntil(quote == '"' ? "\"" : "'");
            if (r.AtEnd()) {
                error = r.Fail("unterminated value of attribute " + name);
                return false;
            }
            r.Skip(1);
        }
        if (int(tag.attributes.size()) >= MarkupParser::MaxAttributes) {
            error = r.Fail("<" + tag.name + "> has more than " + std::to_string(MarkupParser::MaxAttributes) + " attributes");
            return false;
        }
        tag.attributes.emplace_back(name, decode_entities(value));
    }
}

// Parses content into parent until the closing tag close_tag (or the end when it is empty).
// depth counts the elements open around parent; the parser calls itself once per level, so a
// bound keeps a hostile document from running it out of stack.
bool parse_content(Reader& r, Element* parent, const String& close_tag, int depth, String& error) {
    String text;
    auto flush_text = [&] {
        if (!text.empty()) parent->AppendChild(std::make_unique<ElementText>(decode_entities(text)));
        text.clear();
    };
    while (!r.AtEnd()) {
        if (r.StartsWith("<!--")) {
            if (!r.SkipPast("-->")) {
                error = r.Fail("unterminated comment");
                return false;
            }
            continue;
        }
        if (r.StartsWith("<![CDATA[")) {
            r.Skip(9);
            text += r.ReadUntil("]]>");
            r.Skip(3);
            continue;
        }
        if (r.StartsWith("<?") || r.StartsWith("<!")) {
            if (!r.SkipPast(">")) {
                error = r.Fail("unterminated declaration");
                return false;
            }
            continue;
        }
        if (r.StartsWith("</")) {
            flush_text();
            r.Skip(2);
            String name = r.ReadName();
            r.SkipSpace();
            if (r.Peek() != '>') {
                error = r.Fail("malformed closing tag </" + name + ">");
                return false;
            }
            r.Skip(1);
            if (name != close_tag) {
                error = r.Fail("</" + name + "> closes <" + (close_tag.empty() ? String("nothing") : close_tag) + ">");
                return false;
            }
            return true;
        }
        if (r.Peek() == '<') {
            flush_text();
            ParsedTag tag;
            if (!read_open_tag(r, tag, error)) return false;
            if (depth >= MarkupParser::MaxNesting) {
                error = r.Fail("elements are nested more than " + std::to_string(MarkupParser::MaxNesting) + " deep");
                return false;
            }
            if (!r.CountElement()) {
                error = r.Fail("the document holds more than " + std::to_string(MarkupParser::MaxElements) + " elements");
                return false;
            }
            ElementPtr element = MarkupParser::CreateElement(tag.name);
            for (auto& [name, value] : tag.attributes) element->SetAttribute(name, value);
            if (tag.name == "option" && dynamic_cast<ElementFormControlSelect*>(parent)) {
                // Options written in the markup: their content is markup of its own.
                Element scratch("option");
                if (!tag.self_closing && !parse_content(r, &scratch, "option", depth + 1, error)) return false;
                auto* select = static_cast<ElementFormControlSelect*>(parent);
                int index = select->Add(scratch.GetInnerRML(), element->GetAttribute("value"), -1,
                                        !element->HasAttribute("disabled"));
                if (element->HasAttribute("selected")) select->SetSelection(index);
                continue;
            }
            Element* added = parent->AppendChild(std::move(element));
            if (tag.self_closing) continue;
            if (tag.name == "style" || tag.name == "script") {
                // Raw text up to the closing tag.
                String body = r.ReadUntil(("</" + tag.name).c_str());
                added->AppendChild(std::make_unique<ElementText>(body));
                if (!r.SkipPast(">")) {
                    error = r.Fail("unterminated <" + tag.name + ">");
                    return false;
                }
                continue;
            }
            if (!parse_content(r, added, tag.name, depth + 1, error)) return false;
            continue;
        }
        text += r.Peek();
        r.Skip(1);
    }
    flush_text();
    if (!close_tag.empty()) {
        error = r.Fail("<" + close_tag + "> is not closed");
        return false;
    }
    return true;
}

}  // namespace

String ReadTextFile(const String& path, bool& ok) {
    FileInterface* files = GetFileInterface();
    FileHandle file = files->Open(path);
    ok = file != 0;
    if (!ok) return {};
    size_t length = files->Length(file);
    String text(length, '\0');
    size_t read = files->Read(text.data(), length, file);
    files->Close(file);
    text.resize(read);
    return text;
}

ElementPtr MarkupParser::CreateElement(const String& tag) {
    if (tag == "select") return std::make_unique<ElementFormControlSelect>();
    if (tag == "input" || tag == "textarea") return std::make_unique<ElementFormControlInput>(tag);
    return std::make_unique<Element>(tag);
}

String MarkupParser::EscapeText(const String& text) {
    String out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '\0') out += ReplacementCharacter;
        else out += c;
    }
    return out;
}

namespace {

// The bytes of the texts of a subtree and of the attributes that the layout engine reads (all
// but those of the data bindings), the options of its lists included.
size_t layout_text_bytes(const Element* subtree) {
    size_t bytes = 0;
    std::vector<const Element*> stack{subtree};
    while (!stack.empty()) {
        const Element* element = stack.back();
        stack.pop_back();
        if (auto* text = dynamic_cast<const ElementText*>(element)) bytes += text->GetText().size();
        for (const auto& [name, value] : element->GetAttributes())
            if (name.compare(0, 5, "data-") != 0) bytes += name.size() + value.size();
        for (int i = 0; i < element->GetNumChildren(); ++i) stack.push_back(element->GetChild(i));
        if (auto* select = dynamic_cast<const ElementFormControlSelect*>(element))
            for (int i = 0; i < select->GetNumOptions(); ++i) stack.push_back(select->GetOption(i));
    }
    return bytes;
}

// Refuses markup past MarkupParser::MaxBytes before any of it is read.
bool within_size_bound(const String& rml, const String& source, String& error) {
    if (rml.size() <= MarkupParser::MaxBytes) return true;
    error = source + ": the document is larger than " + std::to_string(MarkupParser::MaxBytes) + " bytes";
    return false;
}

}  // namespace

bool MarkupParser::ParseInto(Element* parent, const String& rml, String& error) {
    if (!within_size_bound(rml, "[markup]", error)) return false;
    Reader r(rml, "[markup]");
    return parse_content(r, parent, "", 0, error);
}

bool MarkupParser::ParseDocument(ElementDocument* document, const String& rml, String& error) {
    if (!within_size_bound(rml, document->GetSourceURL(), error)) return false;
    Element root("#root");
    Reader r(rml, document->GetSourceURL());
    if (!parse_content(r, &root, "", 0, error)) return false;
    Element* rml_element = nullptr;
    for (int i = 0; i < root.GetNumChildren(); ++i)
        if (root.GetChild(i)->GetTagName() == "rml") rml_element = root.GetChild(i);
    if (!rml_element) {
        error = document->GetSourceURL() + ": the document has no <rml> element";
        return false;
    }
    Element* head = nullptr;
    Element* body = nullptr;
    for (int i = 0; i < rml_element->GetNumChildren(); ++i) {
        Element* child = rml_element->GetChild(i);
        if (child->GetTagName() == "head") head = child;
        if (child->GetTagName() == "body") body = child;
    }
    if (!body) {
        error = document->GetSourceURL() + ": the document has no <body> element";
        return false;
    }
    // Each sheet is translated on its own: one that is refused leaves the others in force.
    auto add_style_sheet = [document](const String& text, const String& source) {
        String refusal;
        DocumentStyleSheet sheet;
        sheet.source = source;
        sheet.text = TranslateStyleSheet(text, refusal, &sheet.selectors);
        if (!refusal.empty()) Log::Message(Log::LT_ERROR, "Style sheet %s is not applied: %s.", source.c_str(), refusal.c_str());
        else document->layout_->AddStyleSheet(std::move(sheet));
    };
    for (int i = 0; head && i < head->GetNumChildren(); ++i) {
        Element* child = head->GetChild(i);
        if (child->GetTagName() == "title") {
            document->title_ = child->GetTextContent();
        } else if (child->GetTagName() == "style") {
            add_style_sheet(child->GetTextContent(), "<style> of '" + document->GetSourceURL() + "'");
        } else if (child->GetTagName() == "link" && child->GetAttribute("type") == "text/rcss") {
            String path;
            GetSystemInterface()->JoinPath(path, document->GetSourceURL(), child->GetAttribute("href"));
            bool ok = false;
            String text = ReadTextFile(path, ok);
            if (!ok) Log::Message(Log::LT_ERROR, "Could not load style sheet '%s'.", path.c_str());
            else add_style_sheet(text, "'" + path + "'");
        }
    }
    for (const auto& [name, value] : body->GetAttributes()) document->SetAttribute(name, value);
    // The body's children move over all at once; removed one by one from the front, each would
    // shift all that follow it.
    std::vector<ElementPtr> children = std::move(body->children_);
    body->children_.clear();
    for (ElementPtr& child : children) document->AppendChild(std::move(child));
    if (layout_text_bytes(document) > MaxLayoutTextBytes) {
        error = document->GetSourceURL() + ": the document gives the layout engine more than " + std::to_string(MaxLayoutTextBytes) +
                " bytes of text and attributes";
        return false;
    }
    return true;
}

// ---- Style sheets ------------------------------------------------------------------------------

String LayoutTagName(const String& tag) {
    static const char* const engine_tags[] = {"img", "br", "table", "tr", "td", "th", "thead", "tbody", "tfoot", "body", "html"};
    for (const char* known : engine_tags)
        if (tag == known) return tag;
    return "rml-" + tag;
}

namespace {

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

String translate_selector(const String& selector) {
    static const char* const states[] = {"hover", "active", "focus-visible", "focus", "checked", "disabled"};
    String out;
    size_t i = 0;
    while (i < selector.size()) {
        char c = selector[i];
        if (c == '.' || c == '#') {
            out += c;
            ++i;
            while (i < selector.size() && is_ident_char(selector[i])) out += selector[i++];
        } else if (c == '[') {
            size_t end = selector.find(']', i);
            end = end == String::npos ? selector.size() : end + 1;
            out += selector.substr(i, end - i);
            i = end;
        } else if (c == ':') {
            size_t start = i;
            while (i < selector.size() && selector[i] == ':') ++i;
            size_t name_start = i;
            while (i < selector.size() && is_ident_char(selector[i])) ++i;
            String name = selector.substr(name_start, i - name_start);
            bool known = false;
            for (const char* state : states)
                if (name == state) known = true;
            out += known ? ".rml-" + name : selector.substr(start, i - start);
        } else if (is_ident_start(c)) {
            size_t start = i;
            while (i < selector.size() && is_ident_char(selector[i])) ++i;
            out += LayoutTagName(selector.substr(start, i - start));
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// "12dp" is a length in device-independent pixels, one pixel each here.
String translate_declarations(const String& body) {
    String out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body.compare(i, 2, "dp") == 0 && i > 0 && std::isdigit(static_cast<unsigned char>(body[i - 1])) &&
            (i + 2 >= body.size() || !is_ident_char(body[i + 2]))) {
            out += "px";
            ++i;
            continue;
        }
        out += body[i];
    }
    return out;
}

// Calls visit(c) for each character of text outside quoted strings (the quotes themselves
// included in neither), until visit returns false; false then, else true. A string ends at its
// line's end at the latest, as the prelude reader and CSS end it.
template <typename Visit>
bool each_unquoted(const String& text, Visit visit) {
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote || c == '\n') quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (!visit(c)) {
            return false;
        }
    }
    return true;
}

// How deep the parentheses and brackets of a selector, a media query or a declaration block
// nest, outside quoted strings (whose brackets are text).
int bracket_depth(const String& part) {
    int depth = 0, deepest = 0;
    each_unquoted(part, [&](char c) {
        if (c == '(' || c == '[') deepest = std::max(deepest, ++depth);
        else if ((c == ')' || c == ']') && depth > 0) --depth;
        return true;
    });
    return deepest;
}

// Refuses the sheet (error says what and where) when a part of it nests its brackets deeper
// than StyleSheetMaxNesting: the layout engine reads them by calling itself per level.
bool brackets_within_bound(const String& text, size_t at, const String& part, String& error) {
    if (bracket_depth(part) <= StyleSheetMaxNesting) return true;
    int line = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n'));
    error = "its brackets are nested more than " + std::to_string(StyleSheetMaxNesting) + " deep (line " +
            std::to_string(line) + ")";
    return false;
}

// What a sheet holds so far, counted against its bounds as it is read.
struct SheetTally {
    int selectors = 0;
    int64_t declarations = 0;  // each counted once for every selector of its rule
    int64_t rule_declarations = 0;  // of the last rule read
    std::vector<SelectorShape>* shapes = nullptr;  // where the selectors' shapes go, when asked for
};

int line_at(const String& text, size_t at) { return 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n')); }

// Counts the selectors of a rule's selector list and the simple selectors of each (a type or
// '*', a class, an id, an attribute, a pseudo-class or pseudo-element; those in a pseudo-class's
// argument too) into the tally. Refuses the sheet (error says which bound and where) when one
// selector has more than StyleSheetMaxSelectorParts of them or the sheet more than
// StyleSheetMaxSelectors selectors. selectors is set to the number of selectors of the list.
bool selectors_within_bounds(const String& text, size_t at, const String& list, SheetTally& tally, int& selectors,
                             String& error) {
    int parts = 0, most = 0, parentheses = 0, brackets = 0;
    selectors = 1;
    bool compound_start = true;  // a type selector may come next
    char previous = 0;
    each_unquoted(list, [&](char c) {
        if (brackets > 0) {  // an attribute's name and value count as one
            if (c == '[') ++brackets;
            else if (c == ']') --brackets;
        } else if (c == '[' || c == '.' || c == '#' || (c == ':' && previous != ':')) {
            ++parts;
            brackets = c == '[';
            compound_start = false;
        } else if (c == ',' && parentheses == 0) {
            most = std::max(most, parts);
            parts = 0;
            ++selectors;
            compound_start = true;
        } else if (c == '(' || c == ',' || c == '>' || c == '+' || c == '~' || std::isspace(static_cast<unsigned char>(c))) {
            parentheses += c == '(';
            compound_start = true;
        } else if (c == ')') {
            parentheses -= parentheses > 0;
            compound_start = false;
        } else if (compound_start) {
            parts += c == '*' || c == '-' || is_ident_start(c) || static_cast<unsigned char>(c) >= 0x80;
            compound_start = false;
        }
        previous = c;
        return true;
    });
    most = std::max(most, parts);
    tally.selectors += selectors;
    if (most > StyleSheetMaxSelectorParts) {
        error = "a selector is made of more than " + std::to_string(StyleSheetMaxSelectorParts) + " simple selectors (line " +
                std::to_string(line_at(text, at)) + ")";
    } else if (tally.selectors > StyleSheetMaxSelectors) {
        error = "it holds more than " + std::to_string(StyleSheetMaxSelectors) + " selectors (line " +
                std::to_string(line_at(text, at)) + ")";
    }
    return error.empty();
}

// Counts the declarations of a rule's block (each ';' outside strings ends one, empty ones too)
// into the tally, once for each of the rule's selectors: the layout engine applies the whole
// block for every selector that matches an element. Refuses the sheet when the count passes
// StyleSheetMaxDeclarations.
bool declarations_within_bound(const String& text, size_t at, const String& block, int selectors, SheetTally& tally,
                               String& error) {
    int64_t declarations = 0;
    bool open = false;  // a declaration without its ';' yet
    each_unquoted(block, [&](char c) {
        declarations += c == ';';
        open = c != ';' && (open || !std::isspace(static_cast<unsigned char>(c)));
        return true;
    });
    tally.rule_declarations = declarations + open;
    tally.declarations += tally.rule_declarations * selectors;
    if (tally.declarations <= StyleSheetMaxDeclarations) return true;
    error = "it holds more than " + std::to_string(StyleSheetMaxDeclarations) +
            " declarations, each counted once for every selector of its rule (line " + std::to_string(line_at(text, at)) + ")";
    return false;
}

// Whether every parenthesis of an at-rule's prelude (a media query list) closes within its own
// query: the layout engine splits the list at each comma before it reads the parentheses, and
// fails on a query whose parentheses do not close. It knows no strings there, so a parenthesis
// in quotes counts as any other.
bool media_queries_closed(const String& prelude) {
    int depth = 0;
    for (char c : prelude) {
        if (c == '(') ++depth;
        else if (c == ')' && depth-- == 0) return false;
        else if (c == ',' && depth != 0) return false;
    }
    return depth == 0;
}

// Whether a rule can start at text[at] where the layout engine reads text: at the start, or
// after a '{', '}' or ';' and any white space, or after the '/' that ends a comment.
bool at_rule_start(const String& text, size_t at) {
    while (at > 0 && std::isspace(static_cast<unsigned char>(text[at - 1]))) --at;
    return at == 0 || std::strchr("{};/", text[at - 1]) != nullptr;
}

// The layout engine starts an at-rule at an '@' where a rule can start, also where this reader
// finds a declaration block (a stray '}' in a selector puts the engine out of step with it), and
// reads its media queries up to the next '{' or ';'. Returns where the first such '@' of text
// starts queries that do not close when read so, String::npos when none does. Read backwards in
// one pass: a '(' never closed, or a ',' inside parentheses, spoils every query that starts before
// it, up to the '{' or ';' before it; and a query holds only when its ')' are all opened in it.
size_t first_at_rule_left_open(const String& text) {
    size_t first = String::npos;
    int closing = 0;  // ')' not yet matched, from here to the end of the query
    bool spoilt = false;
    for (size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c == '{' || c == ';') {
            closing = 0;
            spoilt = false;
        } else if (c == ')') {
            ++closing;
        } else if (c == '(') {
            spoilt |= closing == 0;
            closing -= closing > 0;
        } else if (c == ',') {
            spoilt |= closing != 0;
        } else if (c == '@' && (spoilt || closing != 0) && at_rule_start(text, i)) {
            first = i;
        }
    }
    return first;
}

// One level of rules up to the '}' that closes the block around them (depth > 0) or to the end.
// An at-rule's block is a level of its own, translated by a call of its own; past
// StyleSheetMaxNesting levels the sheet is refused (error says where) rather than recursing on.
String translate_rules(const String& text, size_t& i, int depth, SheetTally& tally, String& error) {
    String out;
    while (i < text.size() && error.empty()) {
        if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            i = end == String::npos ? text.size() : end + 2;
            continue;
        }
        char c = text[i];
        if (c == '}' && depth > 0) {
            ++i;
            return out;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // The prelude runs to the first '{' or ';' outside a comment or a string, and keeps no
        // comment: a comment is read as CSS reads it, and one that never closes runs to the end of
        // the sheet.
        String prelude;
        size_t brace = i;
        char quote = 0;
        while (brace < text.size() && (quote || (text[brace] != '{' && text[brace] != ';'))) {
            char q = text[brace];
            if (quote) {
                if (q == quote || q == '\n') quote = 0;  // a string ends at its line's end at the latest
            } else if (q == '"' || q == '\'') {
                quote = q;
            } else if (text.compare(brace, 2, "/*") == 0) {
                size_t end = text.find("*/", brace + 2);
                brace = end == String::npos ? text.size() : end + 2;
                continue;
            }
            prelude += text[brace++];
        }
        if (brace == text.size()) break;
        if (!brackets_within_bound(text, i, prelude, error)) return {};
        // The layout engine starts an at-rule at any '@' of the text, even one that this reader
        // finds inside a selector (after a stray '}', say), so each such prelude is checked from it.
        size_t at_rule = String::npos;
        for (size_t k = 0, quote = 0; k < prelude.size() && at_rule == String::npos; ++k) {
            char p = prelude[k];
            if (quote) {
                if (p == char(quote) || p == '\n') quote = 0;
            } else if (p == '"' || p == '\'') {
                quote = size_t(p);
            } else if (p == '@') {
                at_rule = k;
            }
        }
        if (at_rule != String::npos && !media_queries_closed(prelude.substr(at_rule))) {
            int line = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(i), '\n'));
            error = "the parentheses of its at-rule do not close (line " + std::to_string(line) + ")";
            return {};
        }
        if (text[brace] == ';') {  // an at-rule without a block
            out += prelude + ";\n";
            i = brace + 1;
            continue;
        }
        i = brace + 1;
        if (prelude[0] == '@') {
            if (depth + 1 > StyleSheetMaxNesting) {
                int line = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(brace), '\n'));
                error = "its blocks are nested more than " + std::to_string(StyleSheetMaxNesting) + " deep (line " +
                        std::to_string(line) + ")";
                return {};
            }
            out += prelude + "{\n" + translate_rules(text, i, depth + 1, tally, error) + "}\n";
            continue;
        }
        const String& selector = prelude;
        size_t close = text.find('}', i);
        if (close == String::npos) close = text.size();
        String block = text.substr(i, close - i);
        int selectors = 0;
        if (!brackets_within_bound(text, i, block, error) || !selectors_within_bounds(text, i, selector, tally, selectors, error) ||
            !declarations_within_bound(text, i, block, selectors, tally, error))
            return {};
        String translated = translate_selector(selector);
        if (tally.shapes) {
            size_t first = tally.shapes->size();
            AddSelectorShapes(translated, *tally.shapes);
            for (size_t k = first; k < tally.shapes->size(); ++k) (*tally.shapes)[k].declarations = int(tally.rule_declarations);
        }
        out += translated + "{" + translate_declarations(block) + "}\n";
        i = close + 1;
    }
    return out;
}

}  // namespace

String TranslateStyleSheet(const String& rcss, String& error, std::vector<SelectorShape>* shapes) {
    // A NUL byte would end the text where the layout engine reads it as a C string.
    String text;
    text.reserve(rcss.size());
    for (char c : rcss) {
        if (c == '\0') text += ReplacementCharacter;
        else text += c;
    }
    error.clear();
    size_t i = 0;
    SheetTally tally;
    std::vector<SelectorShape> sheet_shapes;
    tally.shapes = shapes ? &sheet_shapes : nullptr;
    String out = translate_rules(text, i, 0, tally, error);
    if (size_t open = error.empty() ? first_at_rule_left_open(out) : String::npos; open != String::npos) {
        String start;
        for (size_t k = open; k < out.size() && start.size() < 24 && out[k] != '\n'; ++k)
            start += std::isprint(static_cast<unsigned char>(out[k])) ? out[k] : '?';
        error = "the parentheses of its at-rule do not close (at \"" + start + "\")";
    }
    if (error.empty() && rcss.size() > StyleSheetMaxBytes)
        error = "it is larger than " + std::to_string(StyleSheetMaxBytes) + " bytes";
    if (!error.empty()) return String();
    if (shapes) shapes->insert(shapes->end(), sheet_shapes.begin(), sheet_shapes.end());
    return out;
}

}  // namespace Rml
