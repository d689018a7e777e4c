// Stand-in translations for runtime tests: every generated stand-in reports its label here,
// and a test may give any label an action to run in its place.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

extern std::vector<std::string> stand_in_calls;
extern std::map<std::string, std::function<void()>> stand_in_actions;

void stand_in_called(const char* label);

// What a translated RTI does: pull P and the return address, keep the address for the
// runtime's interrupt entry.
void stand_in_rti();

// Puts every piece of runtime state the tests touch back to its program-start value and clears
// the stand-ins' record and actions.
void reset_runtime_for_test();
