// Data models and their bindings: the small expression language of the bindings, the views
// that bindings make of model variables (text, data-if, data-visible, data-class-*, data-attrif-*,
// data-value, data-for, attributes) and the controllers that turn events into model calls.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "rml_internal.h"

namespace Rml {

// ---- Models ------------------------------------------------------------------------------------

bool DataModelHandle::IsVariableDirty(const String& name) const { return model_ && model_->IsVariableDirty(name); }
// Forwards only when the handle wraps a model; a handle made without one ignores the call, as
// IsVariableDirty then answers false.
void DataModelHandle::DirtyVariable(const String& name) {
    if (model_) model_->DirtyVariable(name);
}
void DataModelHandle::DirtyAllVariables() {
    if (model_) model_->DirtyAllVariables();
}

// The base definition fails every read, write and lookup and reports size 0, so a definition that
// overrides none of these acts as an unreadable, empty value. Path treats a null from Member or
// Item as an unresolved reference.
bool VariableDefinition::Get(void*, Variant&) const { return false; }
bool VariableDefinition::Set(void*, const Variant&) const { return false; }
int VariableDefinition::Size(void*) const { return 0; }
void* VariableDefinition::Member(void*, const String&, const VariableDefinition*&) const { return nullptr; }
void* VariableDefinition::Item(void*, int, const VariableDefinition*&) const { return nullptr; }

void LogUnknownDataType(const char* what, const String& name) {
    Log::Message(Log::LT_ERROR, "Data %s '%s' has a type that is not registered.", what, name.c_str());
}

// Variables and events share one set of names, so a name bound to either one is refused for both.
// variable_order_ keeps the binding order that GetVariableNames returns.
bool DataModel::BindVariable(const String& name, Variable variable) {
    if (name.empty() || variables_.count(name) || events_.count(name)) {
        Log::Message(Log::LT_ERROR, "Data model '%s': the name '%s' is empty or bound already.", name_.c_str(), name.c_str());
        return false;
    }
    variables_[name] = variable;
    variable_order_.push_back(name);
    return true;
}

// Same rule as BindVariable, and an empty function is also refused. That way GetEvent never hands
// out a callable that does nothing.
bool DataModel::BindEvent(const String& name, DataEventFunc function) {
    if (name.empty() || variables_.count(name) || events_.count(name) || !function) {
        Log::Message(Log::LT_ERROR, "Data model '%s': the event '%s' is empty or bound already.", name_.c_str(), name.c_str());
        return false;
    }
    events_[name] = std::move(function);
    event_order_.push_back(name);
    return true;
}

// Returns null for an unbound name; every caller in this file checks for it before using the
// result.
const DataModel::Variable* DataModel::GetVariable(const String& name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : &it->second;
}

const DataEventFunc* DataModel::GetEvent(const String& name) const {
    auto it = events_.find(name);
    return it == events_.end() ? nullptr : &it->second;
}

// Both return copies of the lists in binding order.
std::vector<String> DataModel::GetVariableNames() const { return variable_order_; }
std::vector<String> DataModel::GetEventNames() const { return event_order_; }

// Fails when the constructor has no model, as well as for every case BindEvent refuses.
bool DataModelConstructor::BindEventCallback(const String& name, DataEventFunc function) {
    return model_ && model_->BindEvent(name, std::move(function));
}

// ---- Expressions ---------------------------------------------------------------------------------

namespace {

// Points at the data together with the definition that knows how to read it. The reference counts
// as resolved only when both are set.
struct VariableRef {
    void* ptr = nullptr;
    const VariableDefinition* definition = nullptr;
    explicit operator bool() const { return ptr && definition; }
};

// A string is false only when it is empty, "0" or "false", so "False" and "0.0" count as true. Any
// other type is converted to bool, and false is used when that conversion fails.
bool truthy(const Variant& v) {
    if (v.GetType() == Variant::STRING) {
        String s = v.Get<String>();
        return !s.empty() && s != "0" && s != "false";
    }
    return v.Get<bool>(false);
}

// BOOL counts as a number, so equal compares true with 1 as doubles instead of as strings.
bool is_number(const Variant& v) {
    Variant::Type t = v.GetType();
    return t == Variant::BOOL || t == Variant::INT || t == Variant::INT64 || t == Variant::UINT || t == Variant::UINT64 ||
           t == Variant::FLOAT || t == Variant::DOUBLE;
}

// A recursive-descent parser that evaluates while it parses. In collecting mode it only
// records the names it meets and evaluates nothing. Every level of parentheses, indices,
// conditions and prefix operators is a call deeper; past ExpressionMaxNesting levels the
// expression is refused and nothing more of it is read.
class ExpressionParser {
public:
    // The model is null only in collecting mode, where names is set. Aliases map a data-for item
    // name to a path, or an index name to its digits.
    ExpressionParser(const String& text, DataModel* model, const std::map<String, String>* aliases,
                     ExpressionNames* names)
        : text_(text), model_(model), aliases_(aliases), names_(names) {}

    bool too_deep() const { return too_deep_; }

    // Succeeds only with no error and all the text read. For example "a b" fails because the parse
    // stops before "b".
    bool ParseWhole(Variant& out) {
        out = Expression();
        SkipSpace();
        return ok_ && pos_ == text_.size();
    }

    // "name" or "name(args)", the whole text.
    bool ParseEventCall(String& name, VariantList& arguments) {
        // A bare name gives an empty argument list. Each argument is a full expression, evaluated
        // now against the model.
        SkipSpace();
        name = Identifier();
        if (name.empty()) return false;
        SkipSpace();
        if (Accept("(")) {
            SkipSpace();
            if (!Accept(")")) {
                do {
                    arguments.push_back(Expression());
                    SkipSpace();
                } while (Accept(","));
                if (!Accept(")")) return false;
            }
        }
        SkipSpace();
        return ok_ && pos_ == text_.size();
    }

    // A path to a variable, the whole text.
    bool ParseReference(VariableRef& ref) {
        // Fails when the path does not resolve (an unknown variable, member or index) as well as
        // on a syntax error.
        SkipSpace();
        String name = Identifier();
        if (name.empty()) return false;
        ref = Path(name);
        SkipSpace();
        return ok_ && pos_ == text_.size() && bool(ref);
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Matches a prefix of the rest of the text, so longer operators must be tried before the
    // shorter ones they begin with.
    bool Accept(const char* token) {
        SkipSpace();
        size_t n = std::strlen(token);
        if (text_.compare(pos_, n, token) != 0) return false;
        pos_ += n;
        return true;
    }
    // Returns an empty string and consumes nothing but space when the next character is not a
    // letter or underscore.
    String Identifier() {
        SkipSpace();
        size_t start = pos_;
        if (pos_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // One level deeper for as long as it lives; false (and the expression refused) past the bound.
    class Level {
    public:
        // Once too_deep_ is set it stays set, so every later Level fails and ok_ stays false. The
        // whole expression is then refused, not just the deep part.
        explicit Level(ExpressionParser& parser) : parser_(parser) {
            if (++parser_.depth_ > ExpressionMaxNesting) parser_.too_deep_ = true;
            if (parser_.too_deep_) parser_.ok_ = false;
        }
        // Restores the depth on every return path, including the early returns guarded by the
        // check.
        ~Level() { --parser_.depth_; }
        explicit operator bool() const { return !parser_.too_deep_; }

    private:
        ExpressionParser& parser_;
    };

    // Both branches are parsed and evaluated, and the condition only picks one. The branches
    // recurse into Expression, so "a ? b : c ? d : e" groups to the right. For example "x ? 1 : 2"
    // with x = 0 gives 2.
    Variant Expression() {
        Level level(*this);
        if (!level) return {};
        Variant condition = Or();
        if (!Accept("?")) return condition;
        Variant a = Expression();
        if (!Accept(":")) ok_ = false;
        Variant b = Expression();
        return truthy(condition) ? a : b;
    }
    // Both sides are always evaluated, and the result is a bool rather than an operand. For
    // example "0 || 'b'" gives true, not 'b'.
    Variant Or() {
        Variant left = And();
        while (Accept("||")) {
            Variant right = And();
            left = truthy(left) || truthy(right);
        }
        return left;
    }
    Variant And() {
        Variant left = Equality();
        while (Accept("&&")) {
            Variant right = Equality();
            left = truthy(left) && truthy(right);
        }
        return left;
    }
    // Two numbers compare as doubles, so 1 == 1.0 and true == 1. Any other pair compares by string
    // conversion.
    static bool equal(const Variant& a, const Variant& b) {
        if (is_number(a) && is_number(b)) return a.Get<double>() == b.Get<double>();
        return a.Get<String>() == b.Get<String>();
    }
    Variant Equality() {
        Variant left = Relational();
        for (;;) {
            if (Accept("==")) left = equal(left, Relational());
            else if (Accept("!=")) left = !equal(left, Relational());
            else return left;
        }
    }
    // "<=" and ">=" are tried before "<" and ">". Otherwise Accept would take "<" and leave "=" as
    // an unreadable operand. Both operands are converted to double.
    Variant Relational() {
        Variant left = Additive();
        for (;;) {
            if (Accept("<=")) left = left.Get<double>() <= Additive().Get<double>();
            else if (Accept(">=")) left = left.Get<double>() >= Additive().Get<double>();
            else if (Accept("<")) left = left.Get<double>() < Additive().Get<double>();
            else if (Accept(">")) left = left.Get<double>() > Additive().Get<double>();
            else return left;
        }
    }
    // "+" adds when both sides are numbers and concatenates otherwise, so 'n' + 1 joins strings.
    // "-" always converts to double.
    Variant Additive() {
        Variant left = Multiplicative();
        for (;;) {
            if (Accept("+")) {
                Variant right = Multiplicative();
                if (is_number(left) && is_number(right)) left = left.Get<double>() + right.Get<double>();
                else left = left.Get<String>() + right.Get<String>();
            } else if (Accept("-")) {
                left = left.Get<double>() - Multiplicative().Get<double>();
            } else {
                return left;
            }
        }
    }
    // Operands are converted to double, so 7 / 2 gives 3.5 rather than 3.
    Variant Multiplicative() {
        Variant left = Unary();
        for (;;) {
            if (Accept("*")) left = left.Get<double>() * Unary().Get<double>();
            else if (Accept("/")) left = left.Get<double>() / Unary().Get<double>();
            else return left;
        }
    }
    // Prefixes chain by recursion ("!!x", "- -x"). Each prefix takes a Level, so a long run of
    // them counts toward the nesting bound.
    Variant Unary() {
        bool negate = Accept("!");
        if (negate || Accept("-")) {
            Level level(*this);
            if (!level) return {};
            return negate ? Variant(!truthy(Unary())) : Variant(-Unary().Get<double>());
        }
        return Primary();
    }
    // Picks the kind of operand by its first character: parenthesis, quote, digit or dot, and
    // otherwise an identifier.
    Variant Primary() {
        SkipSpace();
        if (pos_ >= text_.size()) {
            ok_ = false;
            return {};
        }
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            Variant v = Expression();
            if (!Accept(")")) ok_ = false;
            return v;
        }
        // A string runs to the next identical quote, with no escapes. A quote of the other kind
        // may appear inside, as in "it's".
        if (c == '\'' || c == '"') {
            size_t end = text_.find(c, pos_ + 1);
            if (end == String::npos) {
                ok_ = false;
                return {};
            }
            String s = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return s;
        }
        // strtod reads as far as it can. A value that fits an int exactly becomes an int, so "3.0"
        // gives 3 while "2.5" stays a double.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            char* end = nullptr;
            double v = std::strtod(text_.c_str() + pos_, &end);
            pos_ = size_t(end - text_.c_str());
            int whole = 0;
            if (Variant(v).GetInto(whole) && double(whole) == v) return whole;
            return v;
        }
        String name = Identifier();
        if (name.empty()) {
            ok_ = false;
            return {};
        }
        if (name == "true") return true;
        if (name == "false") return false;
        // An alias whose value starts with a digit is a data-for index, for example it_index
        // mapped to "4". It is returned as an int without looking at the model.
        if (aliases_) {
            auto alias = aliases_->find(name);
            if (alias != aliases_->end() && !alias->second.empty() &&
                std::isdigit(static_cast<unsigned char>(alias->second[0])))
                return std::atoi(alias->second.c_str());
        }
        // A path that ends in ".size" gives the item count instead of the value. An unresolved
        // path gives an empty Variant, which truthy treats as false.
        VariableRef ref = Path(name);
        Variant out;
        if (ref && size_request_) {
            out = ref.definition->Size(ref.ptr);
        } else if (ref) {
            ref.definition->Get(ref.ptr, out);
        }
        // Cleared here so that a later path in the same expression does not inherit the request.
        size_request_ = false;
        return out;
    }

    // name followed by .member, [index] and .size; resolves it against the model.
    VariableRef Path(const String& first) {
        // Path aliases are parsed again by an inner parser that has no aliases, so an alias cannot
        // point at another alias. In collecting mode aliased names are not recorded, and since
        // model_ is null there the model is never asked.
        VariableRef ref;
        size_request_ = false;
        bool collecting = names_ != nullptr;
        const std::map<String, String>* aliases = aliases_;
        auto alias = aliases ? aliases->find(first) : std::map<String, String>::const_iterator();
        if (aliases && alias != aliases->end()) {
            if (!collecting) {
                ExpressionParser inner(alias->second, model_, nullptr, nullptr);
                inner.ParseReference(ref);
            }
        } else if (collecting) {
            names_->variables.push_back(first);
        } else if (const DataModel::Variable* variable = model_->GetVariable(first)) {
            ref = {variable->ptr, variable->definition};
        } else {
            Log::Message(Log::LT_WARNING, "Data model '%s' has no variable '%s'.", model_->GetName().c_str(), first.c_str());
        }
        for (;;) {
            if (Accept(".")) {
                String member = Identifier();
                if (member.empty()) ok_ = false;
                // After a failed step the rest of the path is still read, so the position reaches
                // its end, but it no longer resolves.
                if (!ref) continue;
                const VariableDefinition* definition = nullptr;
                void* ptr = ref.definition->Member(ref.ptr, member, definition);
                // ".size" applies only when the definition has no member of that name. The flag is
                // read by Primary, and ref keeps pointing at the container.
                if (!ptr && member == "size") {
                    size_request_ = true;
                    continue;
                }
                ref = {ptr, definition};
            } else if (Accept("[")) {
                // The index is a full expression, so items[i + 1] works. A value that is not an
                // int becomes -1 before it reaches Item.
                Variant index = Expression();
                if (!Accept("]")) ok_ = false;
                if (!ref) continue;
                const VariableDefinition* definition = nullptr;
                void* ptr = ref.definition->Item(ref.ptr, index.Get<int>(-1), definition);
                ref = {ptr, definition};
            } else {
                return ref;
            }
        }
    }

    // Held by reference, so the string must outlive the parser. Every caller here passes a
    // parameter or member that does.
    const String& text_;
    size_t pos_ = 0;
    int depth_ = 0;
    bool too_deep_ = false;
    bool ok_ = true;
    // Set by Path and read, then cleared, by Primary.
    bool size_request_ = false;
    DataModel* model_;
    const std::map<String, String>* aliases_;
    ExpressionNames* names_;
};

}  // namespace

namespace {

// The start of an expression for a message, which has room for a line or two.
String expression_start(const String& expression) {
    return expression.size() <= 80 ? expression : expression.substr(0, 80) + "...";
}

// A refused deep expression gets this message instead of the generic one, so the log shows why
// nothing was evaluated.
void log_too_deep(const char* what, const String& expression) {
    Log::Message(Log::LT_WARNING, "The data %s '%s' is nested more than %d deep; it is not evaluated.", what,
                 expression_start(expression).c_str(), ExpressionMaxNesting);
}

}  // namespace

// Any failure is logged and yields an empty Variant, so a broken binding reads as false or empty
// rather than as a partial result.
Variant EvaluateExpression(const String& expression, DataModel& model, const std::map<String, String>& aliases) {
    ExpressionParser parser(expression, &model, &aliases, nullptr);
    Variant out;
    if (!parser.ParseWhole(out)) {
        if (parser.too_deep()) log_too_deep("expression", expression);
        else Log::Message(Log::LT_WARNING, "Could not evaluate the data expression '%s'.", expression_start(expression).c_str());
        return {};
    }
    return out;
}

// Arguments are evaluated when the event fires. In a data-for copy, "select(it_index)" therefore
// passes that copy's own index.
bool RunEventExpression(const String& expression, DataModel& model, const std::map<String, String>& aliases,
                        Event& event) {
    ExpressionParser parser(expression, &model, &aliases, nullptr);
    String name;
    VariantList arguments;
    if (!parser.ParseEventCall(name, arguments)) {
        if (parser.too_deep()) log_too_deep("event expression", expression);
        else Log::Message(Log::LT_WARNING, "The data event expression '%s' is not an event call.", expression_start(expression).c_str());
        return false;
    }
    const DataEventFunc* function = model.GetEvent(name);
    if (!function) {
        Log::Message(Log::LT_WARNING, "Data model '%s' has no event '%s'.", model.GetName().c_str(), name.c_str());
        return false;
    }
    (*function)(DataModelHandle(&model), event, arguments);
    return true;
}

// Runs with no model and records the root names of variables (not aliases), plus the event name
// for an event call. Names met before a parse failure stay in names even when false is returned.
bool CollectExpressionNames(const String& expression, bool event_expression, ExpressionNames& names) {
    ExpressionParser parser(expression, nullptr, nullptr, &names);
    if (event_expression) {
        String name;
        VariantList arguments;
        if (!parser.ParseEventCall(name, arguments)) return false;
        names.events.push_back(name);
        return true;
    }
    Variant ignored;
    return parser.ParseWhole(ignored);
}

// Pairs are found left to right without nesting, and an unmatched "{{" ends the search. For
// example "a {{x}} b {{y" gives just "x".
std::vector<String> FindInterpolations(const String& text) {
    std::vector<String> found;
    size_t pos = 0;
    while ((pos = text.find("{{", pos)) != String::npos) {
        size_t end = text.find("}}", pos + 2);
        if (end == String::npos) break;
        found.push_back(text.substr(pos + 2, end - pos - 2));
        pos = end + 2;
    }
    return found;
}

// Text outside the pairs is copied as it is, including everything after an unmatched "{{". For
// example "Hi {{name}}!" with name set to "Ann" gives "Hi Ann!".
String InterpolateText(const String& text, DataModel& model, const std::map<String, String>& aliases) {
    String out;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find("{{", pos);
        size_t close = open == String::npos ? String::npos : text.find("}}", open + 2);
        if (close == String::npos) {
            out += text.substr(pos);
            return out;
        }
        out += text.substr(pos, open - pos);
        out += EvaluateExpression(text.substr(open + 2, close - open - 2), model, aliases).Get<String>();
        pos = close + 2;
    }
}

// ---- Controllers ----------------------------------------------------------------------------------

namespace {

// data-event-TYPE="name(arguments)": calls the model's event.
class DataEventListener final : public EventListener {
public:
    // Keeps its own copy of the aliases, so a data-for copy's item and index stay fixed for this
    // listener. The model is not owned.
    DataEventListener(DataModel* model, String expression, std::map<String, String> aliases)
        : model_(model), expression_(std::move(expression)), aliases_(std::move(aliases)) {}
    void ProcessEvent(Event& event) override { RunEventExpression(expression_, *model_, aliases_, event); }

private:
    DataModel* model_;
    String expression_;
    std::map<String, String> aliases_;
};

// data-value="variable": what the user types goes into the variable.
class DataValueListener final : public EventListener {
public:
    DataValueListener(DataModel* model, String path, std::map<String, String> aliases)
        : model_(model), path_(std::move(path)), aliases_(std::move(aliases)) {}
    // Acts only when the event's target is this control itself, so change events bubbling up from
    // nested controls are ignored. The path is parsed again on every change.
    void ProcessEvent(Event& event) override {
        auto* control = dynamic_cast<ElementFormControl*>(event.GetTargetElement());
        if (!control || event.GetCurrentElement() != control) return;
        ExpressionParser parser(path_, model_, &aliases_, nullptr);
        VariableRef ref;
        if (!parser.ParseReference(ref)) return;
        ref.definition->Set(ref.ptr, Variant(control->GetValue()));
        // Only the root name is marked dirty. For example " user.name" writes the member and then
        // dirties "user" once the leading space is stripped.
        size_t end = path_.find_first_of(".[");
        String root = path_.substr(0, end);
        size_t start = root.find_first_not_of(" \t");
        model_->DirtyVariable(start == String::npos ? root : root.substr(start));
    }

private:
    DataModel* model_;
    String path_;
    std::map<String, String> aliases_;
};

// Each listener's ownership is stored in owned, which decides how long it lives. A
// data-event-click attribute listens for "click".
void attach(Element* element, DataModel* model, const std::map<String, String>& aliases,
            std::vector<std::unique_ptr<EventListener>>& owned) {
    (void)owned;
    for (const auto& [name, value] : element->GetAttributes()) {
        if (name.compare(0, 11, "data-event-") == 0) {
            auto listener = std::make_unique<DataEventListener>(model, value, aliases);
            element->AddEventListener(name.substr(11), listener.get());
            owned.push_back(std::move(listener));
        } else if (name == "data-value") {
            auto listener = std::make_unique<DataValueListener>(model, value, aliases);
            element->AddEventListener("change", listener.get());
            owned.push_back(std::move(listener));
        }
    }
}

}  // namespace

// What the bindings may still add to the document in the update under way: the elements of
// data-for's copies, and the bytes of the copies' markup and of the texts and values made from
// the model.
struct BindingsBudget {
    // Lowered by the element count of each data-for copy that is made.
    int elements_left = DataForMaxElements;
    // Lowered by the markup size of each copy that is made.
    size_t copy_bytes_left = BindingsMaxBytes;
    // Lowered by the kept length of every text that Take returns.
    size_t text_bytes_left = BindingsMaxBytes;
    bool copies_spent = false;    // and said so
    bool text_spent = false;      // and said so
    bool long_text_said = false;  // a text cut at BindingsMaxTextBytes was told of

    // The text made from the model for one text, attribute or value, cut (between whole
    // characters) to its own bound and to the bytes left.
    String Take(String text) {
        // The smaller bound decides the cut and which message is logged. For example, with 100
        // bytes left and a larger per-text bound, room is 100 and the global limit is the one
        // reported, once per update.
        size_t room = std::min(text_bytes_left, BindingsMaxTextBytes);
        if (text.size() > room) {
            if (room < text_bytes_left && !long_text_said)
                Log::Message(Log::LT_ERROR, "A text made from the data model is longer than %zu bytes; the rest of it is cut.",
                             BindingsMaxTextBytes);
            else if (room == text_bytes_left && !text_spent)
                Log::Message(Log::LT_ERROR, "The data bindings make more than %zu bytes of text; the text past them is cut.",
                             BindingsMaxBytes);
            long_text_said |= room < text_bytes_left;
            text_spent |= room == text_bytes_left;
            size_t end = room;
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
            text.resize(end);
        }
        // Only the kept part is charged, so an empty text costs nothing.
        text_bytes_left -= text.size();
        return text;
    }
};

// Counts the subtree root and all its descendants with an explicit stack, without recursion. For
// example a div holding two spans counts 3.
int count_elements(const Element* subtree) {
    int count = 0;
    std::vector<const Element*> stack{subtree};
    while (!stack.empty()) {
        const Element* e = stack.back();
        stack.pop_back();
        ++count;
        for (int i = 0; i < e->GetNumChildren(); ++i) stack.push_back(e->GetChild(i));
    }
    return count;
}

class DataViews {
public:
    // A data-for template gets no listeners, and neither do its children. Only its copies, which
    // have for_clone_of_ set, are attached, each with its own aliases.
    static void Attach(Element* subtree, DataModel* model, const std::map<String, String>& aliases) {
        if (subtree->HasAttribute("data-for") && !subtree->for_clone_of_) return;  // attached per clone
        attach(subtree, model, aliases, subtree->owned_listeners_);
        for (auto& child : subtree->children_) Attach(child.get(), model, aliases);
    }

    // Returns whether anything shown changed, so the caller knows whether the layout must be
    // marked dirty. Texts and values are charged to the budget shared by the whole pass.
    static bool Update(Element* element, DataModel& model, const std::map<String, String>& aliases, BindingsBudget& budget) {
        bool changed = false;
        // SetAttribute and RemoveAttribute would change attributes_ while it is being looped over,
        // so the changes are gathered here and made after the loop.
        std::vector<std::pair<String, bool>> attribute_changes;  // made after the loop over the attributes
        for (const auto& [name, value] : element->attributes_) {
            if (name == "data-if") {
                bool none = !truthy(EvaluateExpression(value, model, aliases));
                changed |= none != element->data_display_none_;
                element->data_display_none_ = none;
            } else if (name == "data-visible") {
                bool hidden = !truthy(EvaluateExpression(value, model, aliases));
                changed |= hidden != element->data_hidden_;
                element->data_hidden_ = hidden;
            } else if (name.compare(0, 11, "data-class-") == 0) {
                bool on = truthy(EvaluateExpression(value, model, aliases));
                String class_name = name.substr(11);
                changed |= on != element->IsClassSet(class_name);
                element->SetClass(class_name, on);
            } else if (name.compare(0, 12, "data-attrif-") == 0) {
                // The attribute is there while the expression holds (disabled="" and the like).
                bool on = truthy(EvaluateExpression(value, model, aliases));
                String attribute = name.substr(12);
                if (on != element->HasAttribute(attribute)) {
                    changed = true;
                    attribute_changes.emplace_back(attribute, on);
                }
            } else if (name == "data-value") {
                if (auto* input = dynamic_cast<ElementFormControlInput*>(element)) {
                    String text = budget.Take(EvaluateExpression(value, model, aliases).Get<String>());
                    changed |= text != input->GetValue();
                    input->SetValue(text);
                }
            } else if (name.compare(0, 5, "data-") != 0 && value.find("{{") != String::npos) {
                String text = budget.Take(InterpolateText(value, model, aliases));
                changed |= element->data_attributes_[name] != text;
                element->data_attributes_[name] = text;
            }
        }
        for (const auto& [attribute, on] : attribute_changes) {
            if (on) element->SetAttribute(attribute, "");
            else element->RemoveAttribute(attribute);
        }
        // The evaluated text is made from template_text_, which keeps the "{{...}}" source, and is
        // written into text_.
        if (auto* text = dynamic_cast<ElementText*>(element)) {
            if (text->template_text_.find("{{") != String::npos) {
                String evaluated = budget.Take(InterpolateText(text->template_text_, model, aliases));
                changed |= evaluated != text->text_;
                text->text_ = evaluated;
            }
        }
        // Loops by index because Repeat inserts and erases children after position i. The copies
        // that Repeat inserts are then met here and skipped.
        for (size_t i = 0; i < element->children_.size(); ++i) {
            Element* child = element->children_[i].get();
            if (child->for_clone_of_) continue;  // made again by its template below
            if (child->HasAttribute("data-for")) {
                changed |= Repeat(element, i, model, aliases, budget);
                continue;
            }
            changed |= Update(child, model, aliases, budget);
        }
        return changed;
    }

    // Each pass starts a fresh budget, so the limits hold per update. The root is evaluated with
    // no aliases.
    static bool UpdateDocument(ElementDocument* document) {
        if (!document->data_model_ || !document->data_model_root_) return false;
        BindingsBudget budget;
        bool changed = Update(document->data_model_root_, *document->data_model_, {}, budget);
        if (changed) document->layout_->MarkDirty();
        return changed;
    }

private:
    // Makes the clones of the data-for template at children_[index] anew, one per item.
    static bool Repeat(Element* parent, size_t index, DataModel& model, const std::map<String, String>& aliases,
                       BindingsBudget& budget) {
        // The copies of the last update sit right after their template, found through their
        // for_clone_of_ pointer.
        Element* templ = parent->children_[index].get();
        templ->for_template_ = true;
        // The copies of the last update follow their template; they go all at once, since taken
        // out one by one each would shift all the siblings after it.
        auto first_copy = parent->children_.begin() + std::ptrdiff_t(index + 1);
        auto end_of_copies = std::find_if(first_copy, parent->children_.end(),
                                          [templ](const ElementPtr& child) { return child->for_clone_of_ != templ; });
        size_t removed = size_t(end_of_copies - first_copy);
        if (removed != 0) {
            // The context is told of each copy before the erase, while the element still exists.
            Context* context = parent->GetContext();
            for (auto it = first_copy; it != end_of_copies; ++it)
                if (context) context->OnElementRemoved(it->get());
            parent->children_.erase(first_copy, end_of_copies);
            parent->DirtyLayout();
        }
        // "item : array" or "item, index : array".
        String spec = templ->GetAttribute("data-for");
        size_t colon = spec.find(':');
        String names = colon == String::npos ? "it" : spec.substr(0, colon);
        String array = colon == String::npos ? spec : spec.substr(colon + 1);
        auto strip = [](String s) {
            size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
            return a == String::npos ? String() : s.substr(a, b - a + 1);
        };
        size_t comma = names.find(',');
        String item_name = strip(names.substr(0, comma));
        String index_name = comma == String::npos ? "it_index" : strip(names.substr(comma + 1));
        array = strip(array);
        // The count comes from "<array>.size". Anything that does not convert to an int gives 0,
        // and then no copies are made.
        int count = EvaluateExpression(array + ".size", model, aliases).Get<int>(0);

        // The template's own markup without data-for is what each clone is made from.
        String markup = "<" + templ->tag_;
        for (const auto& [name, value] : templ->attributes_) {
            if (name == "data-for") continue;
            String escaped;
            for (char c : value) escaped += c == '"' ? String("&quot;") : c == '&' ? String("&amp;") : String(1, c);
            markup += " " + name + "=\"" + escaped + "\"";
        }
        markup += ">" + templ->GetInnerRML() + "</" + templ->tag_ + ">";

        // The array's root alias is replaced by its path because inner parsers do not follow
        // aliases. For example "cell : row.cells" inside a row aliased to "rows[1]" makes each
        // cell alias "rows[1].cells[k]".
        String resolved_array = array;
        size_t first_end = array.find_first_of(".[");
        String first = array.substr(0, first_end);
        auto alias = aliases.find(first);
        if (alias != aliases.end()) resolved_array = alias->second + array.substr(first.size());

        size_t made = 0;
        for (int k = 0; k < count; ++k) {
            Element scratch("#scratch");
            String error;
            // Each copy is parsed afresh. A parse that fails or gives other than one element skips
            // that item, leaving no copy for it.
            if (!MarkupParser::ParseInto(&scratch, markup, error) || scratch.GetNumChildren() != 1) continue;
            int elements = count_elements(scratch.GetChild(0));
            // Checked before anything is charged. Once either budget runs out the loop stops, and
            // copies_spent keeps the message to one per update.
            if (elements > budget.elements_left || markup.size() > budget.copy_bytes_left) {
                if (!budget.copies_spent && elements > budget.elements_left)
                    Log::Message(Log::LT_ERROR, "data-for '%s' makes more than %d elements; the copies past them are not made.",
                                 spec.c_str(), DataForMaxElements);
                else if (!budget.copies_spent)
                    Log::Message(Log::LT_ERROR, "data-for '%s' makes more than %zu bytes of markup; the copies past them are not made.",
                                 spec.c_str(), BindingsMaxBytes);
                budget.copies_spent = true;
                break;
            }
            budget.elements_left -= elements;
            budget.copy_bytes_left -= markup.size();
            ElementPtr clone = scratch.RemoveChild(scratch.GetChild(0));
            clone->for_clone_of_ = templ;
            std::map<String, String> clone_aliases = aliases;
            // Each copy gets the aliases of its enclosing copies plus its own item path and index.
            clone_aliases[item_name] = resolved_array + "[" + std::to_string(k) + "]";
            clone_aliases[index_name] = std::to_string(k);
            // Put in place by its position among the copies, not looked for among the siblings.
            Element* added = clone.get();
            clone->parent_ = parent;
            // Inserting at index + 1 + made keeps the copies in item order right after the
            // template.
            parent->children_.insert(parent->children_.begin() + std::ptrdiff_t(index + 1 + made), std::move(clone));
            parent->DirtyLayout();
            ++made;
            // Attached with the copy's aliases so its listeners see its item. It is then updated
            // at once, which also expands any data-for nested inside it.
            Attach(added, &model, clone_aliases);
            Update(added, model, clone_aliases, budget);
        }
        // Reports a change whenever copies existed or now exist, so a non-empty list counts as
        // changed on every update.
        return removed != 0 || count != 0;
    }
};

// Starts with no aliases; only data-for copies add them.
void AttachDataControllers(Element* subtree, DataModel* model) { DataViews::Attach(subtree, model, {}); }

// Returns false when the document has no model or no root for it.
bool UpdateDataViews(ElementDocument* document) { return DataViews::UpdateDocument(document); }

}  // namespace Rml
