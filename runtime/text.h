// Small helpers for the runtime's line-based text files (config.ini, keybinds.ini, scripts).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The longest line config.ini, keybinds.ini and scripts hold. A longer line is still one line:
// the settings readers skip it with a warning, a script refuses it.
constexpr size_t TEXT_LINE_MAX = 255;

// config.ini and keybinds.ini are a few hundred bytes; a larger file is not read.
constexpr int64_t SETTINGS_FILE_MAX_BYTES = 1 << 20;

// The lines of a text file read whole, one at a time.
class TextLines {
public:
    TextLines(const uint8_t* data, size_t size) : at_(reinterpret_cast<const char*>(data)), end_(at_ + size) {}
    // The next whole line, however long, without its line end ("\n" or "\r\n"). Only its
    // first keep characters are kept; the rest of the line is passed over. *ended (when given)
    // tells whether the line had a line end: the file's last line may have none. False at the
    // end of the text.
    bool next(std::string& line, size_t keep = SIZE_MAX, bool* ended = nullptr) {
        line.clear();
        if (at_ == end_) return false;
        const char* newline = static_cast<const char*>(std::memchr(at_, '\n', size_t(end_ - at_)));
        const char* stop = newline ? newline : end_;
        line.assign(at_, std::min(size_t(stop - at_), keep));
        at_ = newline ? newline + 1 : end_;
        if (ended) *ended = newline != nullptr;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    const char* at_;
    const char* end_;
};

// ASCII case changes in place; other bytes stay as they are.
inline void upper_case(char* text) {
    for (; *text; ++text) *text = char(std::toupper((unsigned char)*text));
}
inline void lower_case(char* text) {
    for (; *text; ++text) *text = char(std::tolower((unsigned char)*text));
}

// Cuts leading and trailing white space off a line in place and returns its first character.
inline char* trim(char* text) {
    while (std::isspace((unsigned char)*text)) ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace((unsigned char)end[-1])) --end;
    *end = '\0';
    return text;
}
