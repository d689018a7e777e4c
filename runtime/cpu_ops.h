// The operations of translated 6502 instructions on the CPU state and the stack page. The
// generated code calls these helpers once per instruction (after charging its cycles), so the
// semantics live here and nowhere in the translator's output strings.
//
// There is no decimal mode: ADC and SBC ignore d. N and Z always come from the 8-bit result.
#pragma once

#include <cstdint>

#include "bus.h"
#include "machine.h"

// ---- Memory and effective addresses ----------------------------------------------------------

inline uint8_t read8(uint16_t addr) { return uint8_t(bus_read(addr)); }
inline void write8(uint16_t addr, uint8_t value) { bus_write(addr, value); }

inline uint8_t zp_x(uint8_t zp) { return uint8_t(zp + cpu.x); }
inline uint8_t zp_y(uint8_t zp) { return uint8_t(zp + cpu.y); }
inline uint16_t abs_x(uint16_t base) { return uint16_t(base + cpu.x); }
inline uint16_t abs_y(uint16_t base) { return uint16_t(base + cpu.y); }
inline uint16_t ind_x(uint8_t zp) { return zp_read16(uint8_t(zp + cpu.x)); }
inline uint16_t ind_y(uint8_t zp) { return uint16_t(zp_read16(zp) + cpu.y); }

// ---- Flags -------------------------------------------------------------------------------------

inline void set_nz(uint8_t value) {
    cpu.n = value >> 7;
    cpu.z = value == 0;
}

// P as PHP pushes it: bits 5 and 4 set.
inline uint8_t status_byte_pushed() {
    return uint8_t(cpu.n << 7 | cpu.v << 6 | 0x30 | cpu.d << 3 | cpu.i << 2 | cpu.z << 1 | cpu.c);
}

// P pulled by PLP or RTI: bits 5 and 4 are ignored.
inline void status_byte_pulled(uint8_t p) {
    cpu.n = (p >> 7) & 1;
    cpu.v = (p >> 6) & 1;
    cpu.d = (p >> 3) & 1;
    cpu.i = (p >> 2) & 1;
    cpu.z = (p >> 1) & 1;
    cpu.c = p & 1;
}

// ---- Loads, logic and arithmetic --------------------------------------------------------------

inline void op_lda(uint8_t v) { cpu.a = v; set_nz(v); }
inline void op_ldx(uint8_t v) { cpu.x = v; set_nz(v); }
inline void op_ldy(uint8_t v) { cpu.y = v; set_nz(v); }
inline void op_lax(uint8_t v) { cpu.a = cpu.x = v; set_nz(v); }
inline void op_and(uint8_t v) { cpu.a &= v; set_nz(cpu.a); }
inline void op_ora(uint8_t v) { cpu.a |= v; set_nz(cpu.a); }
inline void op_eor(uint8_t v) { cpu.a ^= v; set_nz(cpu.a); }

inline void op_adc(uint8_t v) {
    unsigned sum = cpu.a + v + cpu.c;
    uint8_t result = uint8_t(sum);
    cpu.c = sum > 0xFF;
    cpu.v = ((~(cpu.a ^ v) & (cpu.a ^ result)) >> 7) & 1;
    cpu.a = result;
    set_nz(result);
}

inline void op_sbc(uint8_t v) {
    int diff = int(cpu.a) - int(v) - (1 - cpu.c);
    uint8_t result = uint8_t(diff);
    cpu.c = diff >= 0;
    cpu.v = (((cpu.a ^ v) & (cpu.a ^ result)) >> 7) & 1;
    cpu.a = result;
    set_nz(result);
}

inline void op_compare(uint8_t reg, uint8_t v) {
    cpu.c = reg >= v;
    set_nz(uint8_t(reg - v));
}

inline void op_bit(uint8_t v) {
    cpu.z = (cpu.a & v) == 0;
    cpu.n = v >> 7;
    cpu.v = (v >> 6) & 1;
}

// ---- Shifts, rotations, increments: return the new value -----------------------------------------

inline uint8_t op_asl(uint8_t v) { cpu.c = v >> 7; v = uint8_t(v << 1); set_nz(v); return v; }
inline uint8_t op_lsr(uint8_t v) { cpu.c = v & 1; v = uint8_t(v >> 1); set_nz(v); return v; }
inline uint8_t op_rol(uint8_t v) {
    uint8_t result = uint8_t(v << 1 | cpu.c);
    cpu.c = v >> 7;
    set_nz(result);
    return result;
}
inline uint8_t op_ror(uint8_t v) {
    uint8_t result = uint8_t(v >> 1 | cpu.c << 7);
    cpu.c = v & 1;
    set_nz(result);
    return result;
}
inline uint8_t op_inc(uint8_t v) { v = uint8_t(v + 1); set_nz(v); return v; }
inline uint8_t op_dec(uint8_t v) { v = uint8_t(v - 1); set_nz(v); return v; }

// ---- Transfers and the stack page (reached without the bus) ---------------------------------------

inline void op_tax() { cpu.x = cpu.a; set_nz(cpu.x); }
inline void op_tay() { cpu.y = cpu.a; set_nz(cpu.y); }
inline void op_txa() { cpu.a = cpu.x; set_nz(cpu.a); }
inline void op_tya() { cpu.a = cpu.y; set_nz(cpu.a); }
inline void op_tsx() { cpu.x = cpu.s; set_nz(cpu.x); }
inline void op_txs() { cpu.s = cpu.x; }

inline void stack_push(uint8_t v) {
    work_ram[0x100 + cpu.s] = v;
    cpu.s = uint8_t(cpu.s - 1);
}
inline uint8_t stack_pull() {
    cpu.s = uint8_t(cpu.s + 1);
    return work_ram[0x100 + cpu.s];
}

inline void op_pha() { stack_push(cpu.a); }
inline void op_php() { stack_push(status_byte_pushed()); }
inline void op_pla() { cpu.a = stack_pull(); set_nz(cpu.a); }
inline void op_plp() { status_byte_pulled(stack_pull()); }

// RTI pulls P and the return address; the runtime's interrupt entry decides what to do with it.
inline void op_rti() {
    status_byte_pulled(work_ram[0x100 + uint8_t(cpu.s + 1)]);
    rti_resume_pc = uint16_t(work_ram[0x100 + uint8_t(cpu.s + 2)] |
                             work_ram[0x100 + uint8_t(cpu.s + 3)] << 8);
    cpu.s = uint8_t(cpu.s + 3);
}

// ---- The game's table-jump routine, done in line -------------------------------------------------

// What the routine leaves behind for case k of the word table after a JSR whose return address
// (the address it pops, JSR site + 2) is `return_address`: the pointers $00/$01 and $02/$03,
// A = the target's high byte, Y = 2k + 2, carry clear. X, V and S are unchanged.
inline void table_jump_state(uint16_t return_address, uint8_t k, uint16_t target) {
    bus_write(0x00, uint8_t(return_address));
    bus_write(0x01, uint8_t(return_address >> 8));
    bus_write(0x02, uint8_t(target));
    bus_write(0x03, uint8_t(target >> 8));
    cpu.a = uint8_t(target >> 8);
    cpu.y = uint8_t(2 * k + 2);
    cpu.c = 0;
    set_nz(cpu.a);
}
