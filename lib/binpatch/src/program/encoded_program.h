#ifndef BINPATCH_ENCODED_PROGRAM_H
#define BINPATCH_ENCODED_PROGRAM_H

#include <cstdint>

#include "executablekind.h"
#include "patchstatus.h"
#include "streams.h"

namespace binpatch {

// An executable image in a form that diffs well: one op per instruction, the
// operands in tables of their own, and the label addresses once per label.
// Serialised as a ten-stream set; assembled back into the image's bytes.
class EncodedProgram {
public:
    enum Op : uint32_t {
        OP_ORIGIN = 0,
        OP_COPY = 1,
        OP_COPY1 = 2,
        OP_REL32 = 3,
        OP_ABS32 = 4,
        OP_PE_RELOCS32 = 5,
        OP_ELF_RELOCS = 6,
        OP_ELF_ARM_RELOCS = 7,
        OP_PE_RELOCS64 = 8,
    };

    EncodedProgram();
    ~EncodedProgram();
    EncodedProgram(const EncodedProgram&) = delete;
    EncodedProgram& operator=(const EncodedProgram&) = delete;

    uint64_t image_base() const { return m_imageBase; }
    void set_image_base(uint64_t base) { m_imageBase = base; }

    bool PutOrigin(uint32_t rva);
    bool PutCopy(uint32_t count, const uint8_t* bytes);
    bool PutRel32(uint32_t labelIndex);
    bool PutAbs32(uint32_t labelIndex);
    bool PutRel32Arm(uint16_t op, uint32_t labelIndex);
    bool PutPeRelocTable(ExecutableKind kind);
    bool PutElfRelocTable();
    bool PutElfArmRelocTable();

    bool SetRel32LabelRva(int32_t index, uint32_t rva);
    bool SetAbs32LabelRva(int32_t index, uint32_t rva);
    // Fills the entries that no label set (the holes that trimming leaves)
    // with the entry before them, 0 for the first.
    void FinishLabels();

    bool WriteTo(ByteSinkSet* streams);
    bool ReadFrom(ByteSourceSet* streams);
    // Appends the image's bytes; a program is assembled once.
    bool AssembleTo(ByteSink* output);
    // The most bytes AssembleTo can append, from the tables alone: every copy
    // byte, four bytes per reference, and the relocation tables the ops ask
    // for.
    uint64_t AssembledSizeBound() const;

    using U32Table = CheckedBuffer<uint32_t>;
    using ByteTable = CheckedBuffer<uint8_t>;

    const U32Table& rel32_rvas() const { return m_rel32Rvas; }
    const U32Table& abs32_rvas() const { return m_abs32Rvas; }
    const U32Table& ops() const { return m_ops; }
    const U32Table& origins() const { return m_origins; }
    const U32Table& copy_counts() const { return m_copyCounts; }
    const ByteTable& copy_bytes() const { return m_copyBytes; }
    const U32Table& rel32_ix() const { return m_rel32Ix; }
    const U32Table& abs32_ix() const { return m_abs32Ix; }
    const U32Table& abs32_relocs() const { return m_abs32Relocs; }

    // Most entries one PE relocation block may hold.
    static const uint32_t kMaxPeBlockEntries = 4092;

private:
    bool WritePeRelocs(ByteSink* output, uint32_t type);
    bool WriteElfRelocs(ByteSink* output, uint32_t type);
    void SortAbs32Relocs();

    uint64_t m_imageBase = 0;
    U32Table m_rel32Rvas;
    U32Table m_abs32Rvas;
    U32Table m_ops;
    U32Table m_origins;
    U32Table m_copyCounts;
    ByteTable m_copyBytes;
    U32Table m_rel32Ix;
    U32Table m_abs32Ix;
    U32Table m_abs32Relocs;
};

// PATCH_OK, or PATCH_STREAM_ERROR when writing fails.
PatchStatus WriteEncodedProgram(EncodedProgram* program, ByteSinkSet* streams);
// PATCH_OK with a new program owned by the caller in *output, or
// PATCH_READ_PROGRAM_FAILED with *output null.
PatchStatus ReadEncodedProgram(ByteSourceSet* streams, EncodedProgram** output);
// PATCH_OK, or PATCH_ASSEMBLY_FAILED.
PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output);
// The same for a program read from outside: one that could assemble to more
// than maxBytes fails before anything is appended.
PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output, uint64_t maxBytes);
// Destroys a program; null is allowed.
void DeleteEncodedProgram(EncodedProgram* program);

} // namespace binpatch

#endif
