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

// Reads one whole line, however long, without its line end ("\n" or "\r\n"). False at the end
// of the file.
inline bool read_text_line(FILE* file, std::string& line) {
    line.clear();
    int ch;
    bool any = false;
    while ((ch = std::getc(file)) != EOF) {
        any = true;
        if (ch == '\n') break;
        line += char(ch);
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Cuts leading and trailing white space off a line in place and returns its first character.
inline char* trim(char* text) {
    while (std::isspace((unsigned char)*text)) ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace((unsigned char)end[-1])) --end;
    *end = '\0';
    return text;
}
