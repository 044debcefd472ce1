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

    // From now on, copied bytes that lie in [image, image + size) are not
    // copied but referred to (the image must outlive the program); any other
    // copied byte first turns the references back into copies. Call before
    // the first PutCopy. copy_bytes() then holds the copied bytes only once
    // Materialize has run; WriteTo and AssembleTo take either form.
    void ReferToImageBytes(const uint8_t* image, uint64_t size);
    // Makes room in the tables for what an image of this size usually needs.
    void ReserveForImage(uint64_t imageLength);
    // Turns referred image bytes into copied ones; false when memory runs out.
    bool MaterializeCopyBytes();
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
    // For references put with their target RVA instead of a label index:
    // makes the label tables the distinct targets in ascending order and
    // gives each reference its target's index there. The label tables must
    // be empty. False when memory runs out.
    bool NumberReferencedLabels();
    // Fills the entries that no label set (the holes that trimming leaves)
    // with the entry before them, 0 for the first.
    void FinishLabels();

    // A cursor over a table of varint32 entries left in its stream.
    struct VarintCursor {
        const uint8_t* p = nullptr;
        const uint8_t* end = nullptr;
        uint64_t left = 0;

        bool Take(uint32_t* value)
        {
            if (left == 0)
                return false;
            // Most entries take one byte.
            if (p != end && *p < 0x80) {
                *value = *p++;
            } else {
                p = ParseVarint32(p, end, value);
                if (!p) {
                    left = 0;
                    return false;
                }
            }
            --left;
            return true;
        }
        bool AtEnd() const { return left == 0; }
    };

    bool WriteTo(ByteSinkSet* streams);
    // Writes the same streams, releasing each table as soon as it is
    // written: for a program that is only written; it is empty afterwards.
    bool WriteToReleasing(ByteSinkSet* streams);
    bool ReadFrom(ByteSourceSet* streams);
    // Accepts exactly what ReadFrom accepts and moves the streams as far, but
    // reads only the label tables: every other table stays in its stream,
    // whose bytes must then outlive the program. Such a program can only be
    // assembled; of its tables, the accessors show the label tables alone.
    bool ReadFromInPlace(ByteSourceSet* streams);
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
    bool AppendCopyBytes(const uint8_t* bytes, uint32_t count);
    bool WriteStreams(ByteSinkSet* streams, bool release);
    template <class Operands>
    bool Assemble(ByteSink* output, Operands& ops, Operands& origins, Operands& copyCounts,
                  Operands& rel32Ix, Operands& abs32Ix, const uint8_t* copyBytes,
                  uint64_t copyBytesCount);
    static uint64_t SizeBound(uint64_t copyBytes, uint64_t references, uint64_t sites,
                              uint64_t origins, bool pe, bool elf);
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
    // Referred image bytes: runs of (offset in the image, length), in order.
    const uint8_t* m_image = nullptr;
    uint64_t m_imageSize = 0;
    CheckedBuffer<uint64_t> m_imageRuns;
    uint64_t m_imageRunBytes = 0;
    U32Table m_rel32Ix;
    U32Table m_abs32Ix;
    U32Table m_abs32Relocs;
    // A program read in place: where its tables are in the streams.
    bool m_inPlace = false;
    VarintCursor m_viewOps;
    VarintCursor m_viewOrigins;
    VarintCursor m_viewCopyCounts;
    VarintCursor m_viewRel32Ix;
    VarintCursor m_viewAbs32Ix;
    const uint8_t* m_viewCopyBytes = nullptr;
    uint64_t m_viewCopyBytesCount = 0;
    bool m_viewPe = false;
    bool m_viewElf = false;
};

// PATCH_OK, or PATCH_STREAM_ERROR when writing fails.
PatchStatus WriteEncodedProgram(EncodedProgram* program, ByteSinkSet* streams);
// The same, for a program that is only written: its tables go as soon as
// they are written, and it is empty afterwards.
PatchStatus WriteAndReleaseEncodedProgram(EncodedProgram* program, ByteSinkSet* streams);
// PATCH_OK with a new program owned by the caller in *output, or
// PATCH_READ_PROGRAM_FAILED with *output null.
PatchStatus ReadEncodedProgram(ByteSourceSet* streams, EncodedProgram** output);
// The same with the program read in place (EncodedProgram::ReadFromInPlace):
// the streams' bytes must outlive it.
PatchStatus ReadEncodedProgramInPlace(ByteSourceSet* streams, EncodedProgram** output);
// PATCH_OK, or PATCH_ASSEMBLY_FAILED.
PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output);
// The same for a program read from outside: one that could assemble to more
// than maxBytes fails before anything is appended.
PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output, uint64_t maxBytes);
// Destroys a program; null is allowed.
void DeleteEncodedProgram(EncodedProgram* program);

} // namespace binpatch

#endif
