// Small helpers for the runtime's line-based text files (config.ini, keybinds.ini, scripts).
#pragma once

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

// Reads one whole line, however long, without its line end ("\n" or "\r\n"). Only its first
// keep characters are kept; the rest of the line is read past. False at the end of the file.
inline bool read_text_line(FILE* file, std::string& line, size_t keep = SIZE_MAX) {
    line.clear();
    int ch;
    bool any = false;
    while ((ch = std::getc(file)) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (line.size() < keep) line += char(ch);
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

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
