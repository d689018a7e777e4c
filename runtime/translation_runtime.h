// Everything the generated translations use: the CPU state and stack page, the cycle counter,
// the bus, the trace stack and BRK policy, the dispatcher, and the reset code's TXS hook.
#pragma once

#include <cstdint>

#include "coroutine.h"
#include "cpu_ops.h"
#include "cycles.h"
#include "dispatch.h"
#include "machine.h"
#include "trace.h"
