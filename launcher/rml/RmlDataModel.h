// Data models: named sets of program variables and event callbacks that a document binds to
// with {{ }} in text and attributes, data-if, data-visible, data-class-*, data-value, data-for
// and data-event-*. A variable marked dirty makes the context re-evaluate the bindings at its
// next update.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "RmlTypes.h"

namespace Rml {

class DataModel;
class Event;

// A copyable, non-owning pointer to a model; the constructor is implicit, so a DataModel* converts
// to it directly, and a default one tests false.
class DataModelHandle {
public:
    DataModelHandle(DataModel* model = nullptr) : model_(model) {}
    bool IsVariableDirty(const String& name) const;
    void DirtyVariable(const String& name);
    void DirtyAllVariables();
    explicit operator bool() const { return model_ != nullptr; }

private:
    DataModel* model_;
};

using DataEventFunc = std::function<void(DataModelHandle, Event&, const VariantList&)>;

// How a bound type is read, written and walked: scalars give and take a variant, structures
// have named members, arrays have a size and items.
class VariableDefinition {
public:
    // The base of every binding type; each subclass overrides only the operations that fit its
    // shape, and the model walks a bound path through Member and Item to reach a scalar's Get or
    // Set.
    virtual ~VariableDefinition() = default;
    virtual bool Get(void* ptr, Variant& out) const;
    virtual bool Set(void* ptr, const Variant& value) const;
    virtual int Size(void* ptr) const;
    virtual void* Member(void* ptr, const String& name, const VariableDefinition*& definition) const;
    virtual void* Item(void* ptr, int index, const VariableDefinition*& definition) const;
};

template <typename T>
class ScalarDefinition final : public VariableDefinition {
public:
    bool Get(void* ptr, Variant& out) const override {
        // Copies the current value into the variant, so the variant no longer reflects later
        // changes to the variable.
        out = Variant(*static_cast<T*>(ptr));
        return true;
    }
    // Whether the write succeeded is whatever the variant's conversion into T reports.
    bool Set(void* ptr, const Variant& value) const override { return value.GetInto(*static_cast<T*>(ptr)); }
};

template <typename T>
class StructDefinition final : public VariableDefinition {
public:
    // address turns a pointer to the whole structure into a pointer to this member; definition
    // describes how that member is read or walked further.
    struct MemberEntry {
        std::function<void*(void*)> address;
        const VariableDefinition* definition;
    };
    // A second member of the same name replaces the first.
    void AddMember(const String& name, MemberEntry entry) { members_[name] = std::move(entry); }
    void* Member(void* ptr, const String& name, const VariableDefinition*& definition) const override {
        auto it = members_.find(name);
        // An unknown name gives null and leaves the caller's definition as it was.
        if (it == members_.end()) return nullptr;
        definition = it->second.definition;
        return it->second.address(ptr);
    }

private:
    std::unordered_map<String, MemberEntry> members_;
};

template <typename Container>
class ArrayDefinition final : public VariableDefinition {
public:
    // The item definition is not owned; it stays owned by the type register that supplied it.
    explicit ArrayDefinition(const VariableDefinition* item) : item_(item) {}
    int Size(void* ptr) const override { return int(static_cast<Container*>(ptr)->size()); }
    void* Item(void* ptr, int index, const VariableDefinition*& definition) const override {
        auto& container = *static_cast<Container*>(ptr);
        // Out-of-range indices give null without touching definition: for three items, index 3 or
        // -1 both fail.
        if (index < 0 || index >= int(container.size())) return nullptr;
        definition = item_;
        // The address points into the container's storage, so for a std::vector it is only good
        // until the vector next grows.
        return &container[size_t(index)];
    }

private:
    const VariableDefinition* item_;
};

// The definitions of the types a model can bind: the scalars are known from the start,
// structures and arrays once registered.
class DataTypeRegister {
public:
    template <typename T>
    const VariableDefinition* Get() {
        // Definitions are keyed by the exact type, so std::string and std::vector<SrcOption> each
        // get their own entry.
        auto it = definitions_.find(std::type_index(typeid(T)));
        if (it != definitions_.end()) return it->second.get();
        // Scalars are made on first request and cached, so a second Get<int>() returns the same
        // object; the if constexpr keeps ScalarDefinition from being instantiated for structures
        // and containers, which return null until Add has registered them.
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, String>) {
            auto* definition = new ScalarDefinition<T>();
            definitions_[std::type_index(typeid(T))].reset(definition);
            return definition;
        }
        return nullptr;
    }
    template <typename T>
    void Add(std::unique_ptr<VariableDefinition> definition) {
        // Replaces and destroys any definition already held for T.
        definitions_[std::type_index(typeid(T))] = std::move(definition);
    }

private:
    std::unordered_map<std::type_index, std::unique_ptr<VariableDefinition>> definitions_;
};

template <typename T>
class StructHandle {
public:
    // Both pointers are borrowed from the constructor's register; the handle owns neither.
    StructHandle(DataTypeRegister* type_register, StructDefinition<T>* definition)
        : type_register_(type_register), definition_(definition) {}
    // A member of a type the register knows (a scalar, or a structure or array registered
    // before); other members are refused with a message.
    template <typename M>
    StructHandle& RegisterMember(const String& name, M T::*member);
    explicit operator bool() const { return definition_ != nullptr; }

private:
    DataTypeRegister* type_register_;
    StructDefinition<T>* definition_;
};

class DataModel {
public:
    explicit DataModel(String name) : name_(std::move(name)) {}
    const String& GetName() const { return name_; }

    struct Variable {
        void* ptr;
        const VariableDefinition* definition;
    };
    bool BindVariable(const String& name, Variable variable);
    bool BindEvent(const String& name, DataEventFunc function);
    const Variable* GetVariable(const String& name) const;
    const DataEventFunc* GetEvent(const String& name) const;
    std::vector<String> GetVariableNames() const;
    std::vector<String> GetEventNames() const;

    // After DirtyAllVariables every name counts as dirty, bound or not.
    bool IsVariableDirty(const String& name) const { return all_dirty_ || dirty_.count(name) != 0; }
    void DirtyVariable(const String& name) { dirty_.insert(name); }
    void DirtyAllVariables() { all_dirty_ = true; }
    bool IsDirty() const { return all_dirty_ || !dirty_.empty(); }
    // Both the per-name set and the all-variables flag are cleared, so the next update evaluates
    // nothing until something is dirtied again.
    void ClearDirty() {
        all_dirty_ = false;
        dirty_.clear();
    }

    DataTypeRegister& GetTypeRegister() { return type_register_; }

private:
    String name_;
    std::unordered_map<String, Variable> variables_;
    std::vector<String> variable_order_;
    std::unordered_map<String, DataEventFunc> events_;
    std::vector<String> event_order_;
    std::set<String> dirty_;
    bool all_dirty_ = true;  // a new model is evaluated at the first update
    DataTypeRegister type_register_;
};

class DataModelConstructor {
public:
    // A default constructor tests false, as does one missing either pointer.
    DataModelConstructor() = default;
    DataModelConstructor(DataModel* model, DataTypeRegister* type_register)
        : model_(model), type_register_(type_register) {}
    explicit operator bool() const { return model_ && type_register_; }

    // Binds a variable by address; its type must be a scalar or a registered structure or
    // array. The variable must stay where it is while the model exists.
    template <typename T>
    bool Bind(const String& name, T* ptr);
    bool BindEventCallback(const String& name, DataEventFunc function);
    template <typename T>
    StructHandle<T> RegisterStruct();
    template <typename Container>
    bool RegisterArray();
    DataModelHandle GetModelHandle() const { return DataModelHandle(model_); }
    DataModel* GetModel() const { return model_; }

private:
    DataModel* model_ = nullptr;
    DataTypeRegister* type_register_ = nullptr;
};

void LogUnknownDataType(const char* what, const String& name);

template <typename T>
template <typename M>
StructHandle<T>& StructHandle<T>::RegisterMember(const String& name, M T::*member) {
    // The member's type must be known already, so a structure's member structures and arrays have
    // to be registered before it; a refused member is skipped and the chain goes on.
    const VariableDefinition* member_definition = type_register_->Get<M>();
    if (!member_definition) {
        LogUnknownDataType("member", name);
        return *this;
    }
    // The lambda keeps the member pointer and applies it to the untyped address after casting it
    // back to T*.
    definition_->AddMember(name, {[member](void* ptr) -> void* { return &(static_cast<T*>(ptr)->*member); },
                                  member_definition});
    return *this;
}

template <typename T>
bool DataModelConstructor::Bind(const String& name, T* ptr) {
    // A null address is refused before any definition is looked up.
    if (!model_ || !ptr) return false;
    const VariableDefinition* definition = type_register_->Get<T>();
    if (!definition) {
        LogUnknownDataType("variable", name);
        return false;
    }
    return model_->BindVariable(name, {ptr, definition});
}

template <typename T>
StructHandle<T> DataModelConstructor::RegisterStruct() {
    // The register takes ownership; the raw pointer given to the handle stays valid as long as the
    // register keeps this definition.
    auto definition = std::make_unique<StructDefinition<T>>();
    StructDefinition<T>* raw = definition.get();
    type_register_->Add<T>(std::move(definition));
    return StructHandle<T>(type_register_, raw);
}

template <typename Container>
bool DataModelConstructor::RegisterArray() {
    // The item type must be registered first: for std::vector<SrcOption>,
    // RegisterStruct<SrcOption> and its members come before RegisterArray, and both before the
    // Bind that names the vector.
    const VariableDefinition* item = type_register_->Get<typename Container::value_type>();
    if (!item) {
        // Only the compiler's type name is available here, so that is what the message shows.
        LogUnknownDataType("array item", typeid(typename Container::value_type).name());
        return false;
    }
    type_register_->Add<Container>(std::make_unique<ArrayDefinition<Container>>(item));
    return true;
}

}  // namespace Rml
