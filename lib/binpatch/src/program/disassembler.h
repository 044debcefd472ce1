#ifndef BINPATCH_DISASSEMBLER_H
#define BINPATCH_DISASSEMBLER_H

#include <cstddef>
#include <cstdint>

#include <boost/noncopyable.hpp>

#include "executablekind.h"

namespace binpatch {

class DisassembledProgram;

// Base of every disassembler. A disassembler looks at memory it does not own:
// CheckHeader decides whether the image is of the class's format and collects
// what DisassembleInto needs; DisassembleInto then appends the image's
// instructions and labels to a program.
class Disassembler : private boost::noncopyable {
public:
    Disassembler(const void* start, size_t length);
    virtual ~Disassembler();

    virtual ExecutableKind Kind() const;
    virtual bool CheckHeader() = 0;
    virtual bool DisassembleInto(DisassembledProgram* program) = 0;

    // Null once the header was accepted, else why the image was refused.
    const char* failure_reason() const { return failure_reason_; }
    // The image length; after an accepted header, the length the headers describe.
    size_t length() const { return length_; }
    const uint8_t* start() const { return start_; }
    const uint8_t* end() const { return end_; }

protected:
    // The bytes [offset, offset + size) of the image, or null when they do not
    // lie wholly inside the current length.
    const uint8_t* PointerAt(uint64_t offset, uint64_t size) const
    {
        return IsInImage(offset, size) ? start_ + offset : nullptr;
    }
    // True when [offset, offset + size) lies inside the current length.
    bool IsInImage(uint64_t offset, uint64_t size) const
    {
        return offset <= length_ && size <= length_ - offset;
    }

    // Appends the image bytes [from, to) one by one, as shared single-byte
    // instructions; the caller has checked the range.
    bool AppendBytesOneByOne(uint64_t from, uint64_t to, DisassembledProgram* program) const;
    // Appends a relative reference for the 4-byte operand at rva whose
    // bytes are at operand: its target is rva + 4 + the operand.
    static bool AppendRel32Operand(uint32_t rva, const uint8_t* operand, DisassembledProgram* program);

    bool MarkGood();
    bool MarkBad(const char* reason);
    // Lowers the length (never raises it); the end pointer stays.
    void LimitLength(size_t length);

private:
    const char* failure_reason_;
    size_t length_;
    const uint8_t* start_;
    const uint8_t* end_;
};

} // namespace binpatch

#endif
