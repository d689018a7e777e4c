// Checks a decode table (tests/rom/decode/README.md) against a translation: every line's keys
// against the summary of that translation's decode, every table line against the switch the
// translator made. Returns one message per difference, each naming file:line.
#pragma once

#include <string>
#include <vector>

#include "manifest.h"
#include "translate.h"

std::vector<std::string> check_decode_table(const Manifest& manifest, const TranslationResult& result,
                                            const std::string& text, const std::string& file);
