/*
 * Splits a branch instruction into a 16-bit op, holding the form number in its top nibble and the
 * bits that are not offset, and a displacement counted from the instruction's own address; rva is
 * never added. UnpackArmBranch reverses this for the same form, which the caller passes again
 * because op's top nibble is ignored.
 */
#include "arm_branch.h"

namespace binpatch {

// All arithmetic below is unsigned 32-bit; every right shift is logical.

namespace {

// The branch offset x with its sign bit spread over the high bits, or cut to
// its offset bits when positive.
uint32_t SignExtend(uint32_t x, uint32_t signBit, uint32_t highBits, uint32_t offsetBits)
{
    // Either way, instruction bits left above the offset are overwritten or cleared.
    return (x & signBit) ? (x | highBits) : (x & offsetBits);
}

} // namespace

bool PackArmBranch(uint32_t form, uint32_t i, uint32_t rva, uint16_t* op, uint32_t* target)
{
    uint32_t x = 0;
    uint32_t t = 0;
    uint32_t p = 0;
    switch (form) {
    case 0:
        t = SignExtend(i * 2u, 0x100u, 0xFFFFFE00u, 0x1FEu) + 4u;
        p = (i >> 8) | 0x1000u;
        break;
    case 1:
        t = SignExtend(i * 2u, 0x800u, 0xFFFFF000u, 0xFFEu) + 4u;
        p = (i >> 11) | 0x2000u;
        break;
    case 2:
        t = SignExtend(i * 4u, 0x2000000u, 0xFC000000u, 0x3FFFFFCu) + 8u;
        p = (i >> 24) | 0x3000u;
        break;
    case 3: {
        const uint32_t s = (i >> 26) & 1u;
        x = (((i >> 4) & 0x3FF000u) + (i & 0x7FFu) * 2u) | s << 24
            | (((i >> 13) ^ s) & 1u) << 23 | (((i >> 11) ^ s) & 1u) << 22;
        // Offset bits 23 and 22 are the inverted XOR of the sign with instruction bits 13 and 11;
        // this flip does the inverting.
        x ^= 0xC00000u;
        if (s)
            x |= 0xFE000000u;
        // Bit 14 set with bit 12 clear counts from the address plus 4 rounded down to a multiple
        // of 4: at rva 0x1002, a is 2. Keeping it in op spares unpacking the rva.
        uint32_t a = 4;
        if ((i & 0x4000u) && !(i & 0x1000u))
            a = (rva % 4u) ? 2u : 4u;
        t = x + a;
        p = ((i >> 24) & 0xF8u) | ((i >> 13) & 4u) | a << 8 | ((i & 0x4000u) >> 13)
            | ((i >> 12) & 1u) | 0x4000u;
        break;
    }
    case 4:
        x = ((i >> 6) & 0x100000u) | ((i << 7) & 0x40000u)
            | (((i >> 4) & 0x3F000u) + (i & 0x7FFu) * 2u) | ((i << 6) & 0x80000u);
        if ((i >> 26) & 1u)
            x |= 0xFFE00000u;
        t = x + 4u;
        p = ((i >> 22) & 0xFu) | 0x5000u;
        break;
    default:
        return false;
    }
    *op = static_cast<uint16_t>(p);
    *target = t;
    return true;
}

// An out-of-range displacement is cut to the field without an error.
bool UnpackArmBranch(uint32_t form, uint16_t op, uint32_t t, uint32_t* instruction)
{
    const uint32_t p = op;
    uint32_t i = 0;
    switch (form) {
    case 0:
        // Adding 508 subtracts 4 modulo 512: 0xD0FE packs to op 0x10D0 and target 0, and 508 >> 1
        // restores 0xFE.
        i = (((t + 508u) >> 1) & 0xFFu) | ((p << 8) & 0xFFF00u);
        break;
    case 1:
        i = (((t + 4092u) >> 1) & 0x7FFu) | ((p << 11) & 0x7FF800u);
        break;
    case 2:
        i = (((t + 0x3FFFFF8u) >> 2) & 0xFFFFFFu) | (p << 24);
        break;
    case 3: {
        const uint32_t d = t - ((p >> 8) & 0xFu);
        i = ((d >> 1) & 0x7FFu) | (p & 0xF8u) << 24 | ((p << 13) & 0x8000u)
            | ((p << 13) & 0x4000u) | (p & 1u) << 12 | ((d << 4) & 0x3FF0000u)
            | ((d * 4u) & 0x4000000u) | (~((d >> 22) ^ (d >> 24)) & 1u) << 11
            | (~((d >> 23) ^ (d >> 24)) & 1u) << 13;
        break;
    }
    case 4: {
        const uint32_t e = t + 0x1FFFFCu;
        // Op kept only four bits, so the fixed ones return as a constant.
        i = ((e << 6) & 0x4000000u) | (p & 0xFu) << 22 | ((e >> 7) & 0x800u)
            | ((e >> 6) & 0x2000u) | ((e >> 1) & 0x7FFu) | ((e << 4) & 0x3F0000u) | 0xF0008000u;
        break;
    }
    default:
        return false;
    }
    *instruction = i;
    return true;
}

uint16_t ArmOpSize(uint32_t form)
{
    switch (form) {
    case 0:
    case 1:
        return 2;
    case 2:
    case 3:
    case 4:
        return 4;
    default:
        // Not a length; test for it before advancing.
        return 65535;
    }
}

} // namespace binpatch
