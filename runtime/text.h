// Small helpers for the runtime's line-based text files (config.ini, keybinds.ini, scripts).
#pragma once

#include <cctype>
#include <cstring>

// Cuts leading and trailing white space off a line in place and returns its first character.
inline char* trim(char* text) {
    while (std::isspace((unsigned char)*text)) ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace((unsigned char)end[-1])) --end;
    *end = '\0';
    return text;
}
