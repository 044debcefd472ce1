// The x86 and x86-64 instruction forms whose 4-byte operand is relative to
// the end of the operand, as the disassemblers look for them.
#ifndef BINPATCH_X86_OPERAND_H
#define BINPATCH_X86_OPERAND_H

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace binpatch {

struct X86Operand {
    // Distance from the instruction's first byte to its operand; 0 for none.
    uint32_t distance = 0;
    // A call or jump (E8, E9, 0F 8x); otherwise an x86-64 memory operand
    // (FF 15, FF 25, or REX.W 8B/8D with a RIP-relative ModRM).
    bool is_branch = false;
};

// The operand of an instruction starting at p with left bytes left, the
// x86-64 forms included when x64. Later forms win over earlier ones at the
// same byte; every form's operand ends inside the left bytes.
inline X86Operand FindX86RelativeOperand(const uint8_t* p, uint64_t left, bool x64)
{
    X86Operand found;
    if (left >= 5 && (p[0] == 0xE8 || p[0] == 0xE9))
        found = {1, true};
    if (left >= 6) {
        if (x64 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25))
            found = {2, false};
        else if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B)
            found = {2, true};
    }
    if (x64 && left >= 7 && (p[0] == 0x48 || p[0] == 0x49) && (p[1] == 0x8B || p[1] == 0x8D) &&
        (p[2] & 0xC7) == 0x05)
        found = {3, false};
    return found;
}

// Whether an instruction starting with this byte may have such an operand:
// every other byte can be passed over at once.
inline bool MayStartX86RelativeOperand(uint8_t first, bool x64)
{
    return first == 0xE8 || first == 0xE9 || first == 0x0F
        || (x64 && (first == 0xFF || first == 0x48 || first == 0x49));
}

#if defined(__SSE2__)
// Bit i set for each of the sixteen positions p[i] that may start such an
// operand, judged by its first three bytes (p[16] and p[17] are read too): at
// least every position where FindX86RelativeOperand finds one.
inline unsigned X86OperandCandidates16(const uint8_t* p, bool x64)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const auto is = [](__m128i bytes, int value) {
        return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    };
    // E8, E9: call, jmp; 0F 8x: conditional jumps.
    __m128i found = _mm_or_si128(is(first, 0xE8), is(first, 0xE9));
    const __m128i high = _mm_and_si128(second, _mm_set1_epi8(static_cast<char>(0xF0)));
    found = _mm_or_si128(found, _mm_and_si128(is(first, 0x0F), is(high, 0x80)));
    if (x64) {
        // FF 15, FF 25: indirect call, jmp; REX.W 8B, 8D with a RIP-relative
        // ModRM: mov, lea.
        found = _mm_or_si128(found, _mm_and_si128(is(first, 0xFF),
                                                  _mm_or_si128(is(second, 0x15), is(second, 0x25))));
        const __m128i ripRelative = is(_mm_and_si128(third, _mm_set1_epi8(static_cast<char>(0xC7))), 0x05);
        found = _mm_or_si128(found, _mm_and_si128(_mm_and_si128(_mm_or_si128(is(first, 0x48), is(first, 0x49)),
                                                                _mm_or_si128(is(second, 0x8B), is(second, 0x8D))),
                                                  ripRelative));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

} // namespace binpatch

#endif
