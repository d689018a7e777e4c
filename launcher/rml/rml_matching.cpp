// The work of the layout engine's selector matching, counted before the engine does it: the
// shapes of a style sheet's selectors, the tree of elements the engine builds from the layer's
// markup, and the steps that matching the one against the other may take.
#include <algorithm>
#include <cctype>

#include "rml_internal.h"

namespace Rml {

namespace {

String lower_case(String text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_type_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The elements that the engine's HTML parser never gives content or a closing tag.
bool is_engine_void_tag(const String& tag) {
    static const char* const void_tags[] = {"area", "br",    "col",    "embed", "hr",    "img",  "input",
                                            "link", "meta",  "param",  "source", "track", "wbr", "base"};
    for (const char* known : void_tags)
        if (tag == known) return true;
    return false;
}

bool is_table_section(const String& tag) { return tag == "tbody" || tag == "thead" || tag == "tfoot"; }

// Builds the tree as the markup is read: open and close elements on a stack of the open ones.
class TreeBuilder {
public:
    explicit TreeBuilder(bool generated_content) : generated_content_(generated_content) {}
    LayoutTree tree;

    void Open(const String& tag, LayoutTree::Node names) {
        // Rows and cells outside a table's body get the body and row that the engine's parser
        // puts around them.
        if (tag == "tr" && OpenTag() == "table") Push("tbody", true);
        if ((tag == "td" || tag == "th") && (OpenTag() == "table" || is_table_section(OpenTag()))) {
            if (OpenTag() == "table") Push("tbody", true);
            Push("tr", true);
        }
        Push(tag, false);
        LayoutTree::Node& node = tree.nodes.back();
        node.classes = std::move(names.classes);
        node.id = std::move(names.id);
        node.any_class = names.any_class;
        node.any_id = names.any_id;
        if (is_engine_void_tag(tag)) open_.pop_back();
        else if (generated_content_) Leaf("::before");
    }
    // Closes the open element of that tag and the ones the engine's parser put inside it.
    void Close(const String& tag) {
        while (!open_.empty()) {
            bool closed = !open_.back().implied && tree.nodes[size_t(open_.back().node)].tag == tag;
            if (generated_content_) Leaf("::after");
            open_.pop_back();
            if (closed) break;
        }
    }

private:
    struct OpenElement {
        int node;
        int last_child = -1;
        bool implied;
    };
    std::vector<OpenElement> open_;
    int last_root = -1;
    bool generated_content_;

    void Leaf(const String& tag) {
        Push(tag, true);
        open_.pop_back();
    }

    String OpenTag() const { return open_.empty() ? String() : tree.nodes[size_t(open_.back().node)].tag; }
    void Push(const String& tag, bool implied) {
        LayoutTree::Node node;
        node.tag = tag;
        int index = int(tree.nodes.size());
        int& previous = open_.empty() ? last_root : open_.back().last_child;
        node.parent = open_.empty() ? -1 : open_.back().node;
        node.previous_sibling = previous;
        previous = index;
        tree.nodes.push_back(std::move(node));
        open_.push_back({index, -1, implied});
    }
};

// Whether an element's type, classes and id are those a compound selector asks for (all but
// case, which the engine may not heed).
bool may_match_compound(const SelectorShape::Compound& compound, const LayoutTree::Node& node) {
    if (!compound.type.empty() && compound.type != node.tag) return false;
    if (!compound.id.empty() && node.id != compound.id && !node.any_id) return false;
    if (node.any_class) return true;
    for (const String& wanted : compound.classes)
        if (std::find(node.classes.begin(), node.classes.end(), wanted) == node.classes.end()) return false;
    return true;
}

// Adds b to a running count that stops at cap, just past its limit.
uint64_t add_capped(uint64_t a, uint64_t b, uint64_t cap) { return a >= cap || b >= cap - a ? cap : a + b; }

// A compound whose names the engine reads in another way than here (escaped, or in a
// namespace) is taken to match any element.
void unknown_names(SelectorShape::Compound& compound) {
    compound.type.clear();
    compound.classes.clear();
    compound.id.clear();
}

}  // namespace

void AddSelectorShapes(const String& list, std::vector<SelectorShape>& shapes) {
    SelectorShape shape;
    bool in_compound = false;  // inside a compound selector, past its type if it has one
    char combinator = 0;       // the one read since the last compound
    int depth = 0;             // of parentheses and brackets
    char quote = 0;
    auto finish_shape = [&] {
        if (!shape.compounds.empty()) shapes.push_back(std::move(shape));
        shape = SelectorShape();
        in_compound = false;
        combinator = 0;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (quote) {
            if (c == quote || c == '\n') quote = 0;
            continue;
        }
        if (depth > 0) {  // inside an attribute selector or a pseudo-class's argument
            if (c == '"' || c == '\'') quote = c;
            else if (c == '(' || c == '[') ++depth;
            else if (c == ')' || c == ']') --depth;
            continue;
        }
        bool space = std::isspace(static_cast<unsigned char>(c));
        if (c == ',') {
            finish_shape();
            continue;
        }
        if (space || c == '>' || c == '+' || c == '~') {
            // Spaces around '>', '+' and '~' leave them the combinator.
            if (!shape.compounds.empty() && (!space || !combinator)) combinator = c;
            in_compound = false;
            continue;
        }
        if (!in_compound) {
            SelectorShape::Compound compound;
            if (!shape.compounds.empty())
                compound.combinator = !combinator || std::isspace(static_cast<unsigned char>(combinator)) ? ' ' : combinator;
            size_t end = i;
            while (end < list.size() && is_type_char(list[end])) ++end;
            compound.type = lower_case(list.substr(i, end - i));
            shape.compounds.push_back(std::move(compound));
            in_compound = true;
            combinator = 0;
            if (end > i) {
                i = end - 1;
                if (end < list.size() && (list[end] == '\\' || list[end] == '|')) unknown_names(shape.compounds.back());
                continue;
            }
        }
        SelectorShape::Compound& compound = shape.compounds.back();
        if (c == '.' || c == '#') {
            size_t end = i + 1;
            while (end < list.size() && is_type_char(list[end])) ++end;
            String name = lower_case(list.substr(i + 1, end - i - 1));
            if (c == '.') compound.classes.push_back(name);
            else compound.id = name;
            i = end - 1;
            if (end < list.size() && list[end] == '\\') unknown_names(compound);
        } else if (c == ':') {
            shape.pseudo = true;
            size_t name = list.find_first_not_of(':', i);
            size_t end = name;
            while (end < list.size() && is_type_char(list[end])) ++end;
            String pseudo = name == String::npos ? String() : lower_case(list.substr(name, end - name));
            if (pseudo == "before" || pseudo == "after") shape.generated_content = true;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == '|' || c == '\\') {
            unknown_names(compound);
        }
    }
    finish_shape();
}

LayoutTree ReadLayoutTree(const String& markup, bool generated_content) {
    TreeBuilder builder(generated_content);
    size_t i = 0;
    while ((i = markup.find('<', i)) != String::npos) {
        ++i;
        bool closing = i < markup.size() && markup[i] == '/';
        if (closing) ++i;
        size_t start = i;
        while (i < markup.size() && is_type_char(markup[i])) ++i;
        String tag = lower_case(markup.substr(start, i - start));
        // Attribute values are written in double quotes with '<', '>' and '"' escaped, so the
        // tag ends at the next '>'.
        size_t end = markup.find('>', i);
        if (end == String::npos) break;
        if (!tag.empty() && closing) builder.Close(tag);
        if (tag.empty() || closing) {
            i = end;
            continue;
        }
        LayoutTree::Node names;  // the element's classes and id
        while (i < end) {
            size_t name_start = markup.find_first_not_of(" /", i);
            size_t equals = markup.find('=', name_start);
            if (name_start >= end || equals >= end || markup[equals + 1] != '"') break;
            size_t value_end = markup.find('"', equals + 2);
            if (value_end >= end) break;
            String name = markup.substr(name_start, equals - name_start);
            String value = markup.substr(equals + 2, value_end - equals - 2);
            // A value that holds a character reference is not read: it may name anything.
            if (name == "class") {
                names.any_class = value.find('&') != String::npos;
                for (size_t at = 0; at < value.size();) {
                    size_t word_end = std::min(value.find(' ', at), value.size());
                    if (word_end > at) names.classes.push_back(lower_case(value.substr(at, word_end - at)));
                    at = word_end + 1;
                }
            } else if (name == "id") {
                names.any_id = value.find('&') != String::npos;
                names.id = lower_case(value);
            }
            i = value_end + 1;
        }
        builder.Open(tag, std::move(names));
        i = end;
    }
    return std::move(builder.tree);
}

MatchingWork CountMatchingWork(const LayoutTree& tree, const std::vector<SelectorShape>& selectors, MatchingWork limit) {
    const uint64_t step_cap = limit.steps + 1, declaration_cap = limit.declarations + 1;
    const std::vector<LayoutTree::Node>& nodes = tree.nodes;
    const size_t count = nodes.size();
    // tries[e]: the steps of matching a selector's compounds up to the one at hand at element e:
    // one for that compound and, when it may match there, those of the compounds on its left at
    // each element its combinator leads to: the parent ('>'), the previous sibling ('+'), every
    // ancestor (' ') or every earlier sibling ('~'). matches[e]: whether those compounds may all
    // match, with e as the last. Sums over ancestors and earlier siblings are carried along the
    // tree in document order, where parents and earlier siblings come first.
    std::vector<uint64_t> tries(count), left_tries(count), reach(count);
    std::vector<char> matches(count), left_matches(count), reach_matches(count);
    MatchingWork work;
    for (const SelectorShape& selector : selectors) {
        for (size_t k = 0; k < selector.compounds.size(); ++k) {
            const SelectorShape::Compound& compound = selector.compounds[k];
            left_tries.swap(tries);
            left_matches.swap(matches);
            for (size_t e = 0; e < count && k > 0; ++e) {
                int parent = nodes[e].parent, previous = nodes[e].previous_sibling;
                int along = compound.combinator == '+' || compound.combinator == '~' ? previous : parent;
                if (along < 0) {
                    reach[e] = 0;
                    reach_matches[e] = 0;
                } else if (compound.combinator == '>' || compound.combinator == '+') {
                    reach[e] = left_tries[size_t(along)];
                    reach_matches[e] = left_matches[size_t(along)];
                } else {
                    reach[e] = add_capped(reach[size_t(along)], left_tries[size_t(along)], step_cap);
                    reach_matches[e] = reach_matches[size_t(along)] || left_matches[size_t(along)];
                }
            }
            for (size_t e = 0; e < count; ++e) {
                bool may_match = may_match_compound(compound, nodes[e]);
                tries[e] = may_match && k > 0 ? add_capped(1, reach[e], step_cap) : 1;
                matches[e] = may_match && (k == 0 || reach_matches[e]);
            }
        }
        for (size_t e = 0; e < count; ++e) {
            work.steps = add_capped(work.steps, selector.pseudo ? add_capped(tries[e], tries[e], step_cap) : tries[e], step_cap);
            if (matches[e]) work.declarations = add_capped(work.declarations, uint64_t(selector.declarations), declaration_cap);
        }
        if (work.steps >= step_cap || work.declarations >= declaration_cap) break;
    }
    return work;
}

}  // namespace Rml
