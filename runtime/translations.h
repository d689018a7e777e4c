// The game's translations that the runtime calls directly. They are defined by the generated
// code of the cartridge the program is built for.
#pragma once

using Translation = void (*)();

void func_FF50();  // reset code (the RESET vector's target)
void func_E484();  // NMI handler (the NMI vector's target)
void func_FFF0();  // IRQ/BRK vector's target
