// What the generated translations include, in the differential test: the declarations of the
// runtime's entry points and state, with the cycle counter as a plain function that the test
// defines (the real one is inline and drives the frames). The test defines every entry point
// so that each call is recorded; the real runtime is not linked.
#pragma once

#include <cstdint>

#include "coroutine.h"
#include "cpu_ops.h"
#include "dispatch.h"
#include "machine.h"
#include "trace.h"

void cpu_add_cycles(int32_t n);
