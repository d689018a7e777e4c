// Captures what the user-interface layer logs, for checks of its messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Rml.h"

// Sets itself as the library's system interface when built and sets the interface to null when
// destroyed, so every message logged in between lands in messages.
class LogCapture : public Rml::SystemInterface {
public:
    LogCapture() { Rml::SetSystemInterface(this); }
    ~LogCapture() override { Rml::SetSystemInterface(nullptr); }
    bool LogMessage(Rml::Log::Type type, const Rml::String& message) override {
        messages.emplace_back(type, message);
        return true;
    }
    // True only when one message has exactly this type and this whole text.
    bool Has(Rml::Log::Type type, const std::string& text) const {
        for (const auto& [t, m] : messages)
            if (t == type && m == text) return true;
        return false;
    }
    std::string All() const {
        std::string out;
        // One line per message, with the type shown as its integer value.
        for (const auto& [t, m] : messages) out += std::to_string(int(t)) + ": " + m + "\n";
        return out;
    }
    std::vector<std::pair<Rml::Log::Type, std::string>> messages;
};
