/*
 * Holds the image bounds and the outcome of the header check for the format-specific
 * disassemblers, and gives them small helpers that append bytes and relative references.
 */
#include "disassembler.h"

#include "disassembled_program.h"
#include "littleendian.h"

namespace binpatch {

Disassembler::Disassembler(const void* start, size_t length)
    : failure_reason_("uninitialized"),
      length_(length),
      start_(static_cast<const uint8_t*>(start)),
      end_(static_cast<const uint8_t*>(start) + length)
{
}

Disassembler::~Disassembler() = default;

ExecutableKind Disassembler::Kind() const
{
    return UNKNOWN;
}

bool Disassembler::AppendBytesOneByOne(uint64_t from, uint64_t to, DisassembledProgram* program) const
{
    for (uint64_t offset = from; offset < to; ++offset) {
        if (!program->AppendByte(start_[offset]))
            return false;
    }
    return true;
}

bool Disassembler::AppendRel32Operand(uint32_t rva, const uint8_t* operand, DisassembledProgram* program)
{
    // The sum wraps at 32 bits, so backward references work: rva 0x1000 with operand 0xFFFFFFF0
    // gives 0xFF4.
    return program->AppendRel32To(rva + 4 + ReadLittleEndian32(operand));
}

bool Disassembler::MarkGood()
{
    failure_reason_ = nullptr;
    return true;
}

bool Disassembler::MarkBad(const char* reason)
{
    // Only the pointer is kept, so the text must outlive this object.
    failure_reason_ = reason;
    return false;
}

void Disassembler::LimitLength(size_t length)
{
    if (length < length_)
        length_ = length;
}

} // namespace binpatch
