// Emission: the C++ text of the analysed units, one small emit_* step per kind of statement.
#pragma once

#include <string>
#include <vector>

#include "analysis.h"

// The body of one unit's native function (and, for a shared body, its entry stubs).
std::string emit_unit(const Context& ctx, const Unit& unit);
// The prototype of a unit's function: "void func_E484()" or "void body_FF50(int entry)".
std::string unit_prototype(const Unit& unit);
// An entry stub of a shared body.
std::string emit_stub(const TranslationRecord& stub, const Unit& body, int index);
