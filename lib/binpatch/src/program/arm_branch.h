#ifndef BINPATCH_ARM_BRANCH_H
#define BINPATCH_ARM_BRANCH_H

#include <cstdint>

namespace binpatch {

// Packing of ARM and Thumb branch instructions into a 16-bit op and a
// relative target, and back. Forms: 0 Thumb conditional (16 bit), 1 Thumb
// unconditional (16 bit), 2 ARM branch (32 bit), 3 Thumb branch with link
// (and exchange) (32 bit), 4 Thumb conditional (32 bit). For forms 3 and 4
// the instruction is the first halfword times 65536 plus the second.
// Both fail for a form above 4.
bool PackArmBranch(uint32_t form, uint32_t instruction, uint32_t rva, uint16_t* op,
                   uint32_t* target);
bool UnpackArmBranch(uint32_t form, uint16_t op, uint32_t target, uint32_t* instruction);

// Byte size of a branch of the form: 2, 2, 4, 4, 4; 65535 above 4.
uint16_t ArmOpSize(uint32_t form);

} // namespace binpatch

#endif
