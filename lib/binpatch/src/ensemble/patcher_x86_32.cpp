/*
 * Turns one element of the old file into its encoded program, and a corrected encoded program back
 * into bytes. ReadElementParameters has to succeed first, because the offset and length it stores
 * choose the bytes that TransformElement disassembles. RebuildElement uses neither of them and
 * works from the corrected streams alone.
 */
#include "patcher_x86_32.h"

#include "disassembled_program.h"
#include "encoded_program.h"
#include "executable_detection.h"
#include "freedmemory.h"

namespace binpatch {

PatcherX86_32::PatcherX86_32(const uint8_t* base, uint64_t baseLength)
    : m_base(base)
    , m_baseLength(baseLength)
{
}

PatchStatus PatcherX86_32::ReadElementParameters(ByteSource* descriptions)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!descriptions->ReadVarint32(&offset) || !descriptions->ReadVarint32(&length))
        return PATCH_BAD_BASE_RANGE;
    // Subtracting from the base length cannot wrap; adding could.
    if (offset > m_baseLength || length > m_baseLength - offset)
        return PATCH_BAD_BASE_RANGE;
    // Reached only when the range fits: with a base of 100 bytes and offset 90, a length of 20 is
    // refused because only 10 bytes are left.
    m_offset = offset;
    m_length = length;
    return PATCH_OK;
}

PatchStatus PatcherX86_32::PredictElementParameters(ByteSinkSet*)
{
    return PATCH_OK;
}

PatchStatus PatcherX86_32::TransformElement(ByteSourceSet* parameters, ByteSinkSet* transformed)
{
    // Nothing is predicted for this element, so leftover parameter bytes mean the patch does not
    // match.
    if (!parameters->IsFullyConsumed())
        return PATCH_FAILED;
    DisassembledProgram* program = nullptr;
    PatchStatus status = DisassembleForEncoding(m_base + m_offset, m_length, &program);
    if (status != PATCH_OK)
        return status;
    status = TrimProgramLabels(program);
    if (status != PATCH_OK) {
        DeleteDisassembledProgram(program);
        return status;
    }
    EncodedProgram* encoded = nullptr;
    status = EncodeDisassembledProgram(program, &encoded);
    // Deleted before the status is looked at, so a failed encoding releases the disassembly too.
    DeleteDisassembledProgram(program);
    // The disassembly's pages must not stay under the transformed streams.
    ReturnFreedMemory();
    if (status != PATCH_OK)
        return status;
    status = WriteAndReleaseEncodedProgram(encoded, transformed);
    DeleteEncodedProgram(encoded);
    return status;
}

PatchStatus PatcherX86_32::RebuildElement(ByteSourceSet* corrected, ByteSink* output, uint64_t maxBytes)
{
    EncodedProgram* program = nullptr;
    PatchStatus status = ReadEncodedProgramInPlace(corrected, &program);
    if (status != PATCH_OK)
        return status;
    status = AssembleEncodedProgram(program, output, maxBytes);
    DeleteEncodedProgram(program);
    return status;
}

} // namespace binpatch
