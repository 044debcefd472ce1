#ifndef BINPATCH_DISASSEMBLED_PROGRAM_H
#define BINPATCH_DISASSEMBLED_PROGRAM_H

#include <cstdint>

#include "address_label.h"
#include "executablekind.h"
#include "patchstatus.h"
#include "program_instruction.h"
#include "streams.h"

namespace binpatch {

class EncodedProgram;

// An executable image as a list of instructions in file order (origins,
// literal bytes, relocation-table markers and label references) plus the
// labels of its relative (rel32) and absolute (abs32) references. Byte runs
// and ARM instructions point into the disassembled image, which must outlive
// the program. Everything is allocated without exceptions: running out of
// memory shows as a false (or null) result.
class DisassembledProgram {
public:
    // The labels of one kind keyed by RVA: found through a hash table while
    // the disassembler adds them, walked in ascending RVA order afterwards
    // (entries read like those of an ordered map: first is the RVA, second
    // the label). The labels themselves live in blocks, so their addresses
    // never move.
    class LabelMap {
    public:
        struct Entry {
            uint32_t first;
            AddressLabel* second;
        };
        using const_iterator = const Entry*;

        LabelMap() = default;
        ~LabelMap();
        LabelMap(const LabelMap&) = delete;
        LabelMap& operator=(const LabelMap&) = delete;

        // The label of rva, created as {rva, -1, 0} when absent; null when
        // an allocation failed.
        AddressLabel* GetOrAdd(uint32_t rva);
        // Keeps only the labels for which keep(label) is true.
        template <class Keep>
        void Retain(Keep keep);

        uint64_t size() const { return m_entries.size(); }
        bool empty() const { return m_entries.empty(); }
        // The entries in ascending RVA order.
        const_iterator begin() const;
        const_iterator end() const { return begin() + m_entries.size(); }
        // The entry of rva, or end().
        const_iterator find(uint32_t rva) const;
        uint64_t count(uint32_t rva) const { return find(rva) != end() ? 1 : 0; }
        // The label of rva; throws std::out_of_range when there is none.
        AddressLabel* at(uint32_t rva) const;

    private:
        AddressLabel* NewLabel(uint32_t rva);
        bool Rehash(uint64_t slots);
        void FillSlots();
        void SortIfNeeded() const;

        static const uint64_t kBlockLabels = 4096;
        CheckedBuffer<AddressLabel*> m_blocks;
        uint64_t m_usedInBlock = kBlockLabels;
        // Every label, sorted by RVA whenever m_sorted is set.
        mutable CheckedBuffer<Entry> m_entries;
        mutable bool m_sorted = true;
        // Open addressing; a null slot is free, and at most half are taken.
        // The slot count is a power of two.
        AddressLabel** m_slots = nullptr;
        uint64_t m_slotMask = 0;
    };

    explicit DisassembledProgram(ExecutableKind kind);
    ~DisassembledProgram();
    DisassembledProgram(const DisassembledProgram&) = delete;
    DisassembledProgram& operator=(const DisassembledProgram&) = delete;

    ExecutableKind kind() const { return m_kind; }
    uint64_t image_base() const { return m_imageBase; }
    void set_image_base(uint64_t base) { m_imageBase = base; }

    bool AppendOrigin(uint32_t rva);
    bool AppendPeRelocs();
    bool AppendElfRelocs();
    bool AppendElfArmRelocs();
    bool AppendByte(uint8_t value);
    bool AppendBytes(const uint8_t* data, uint32_t count);
    bool AppendRel32(AddressLabel* label);
    bool AppendRel32Arm(uint16_t op, AddressLabel* label, const uint8_t* opBytes, uint16_t opSize);
    bool AppendAbs32(AddressLabel* label);

    // A reference to the label of the target RVA (GetOrAdd...Label, then
    // the matching append). A program that encodes directly keeps only the
    // reference's target: its labels are numbered once, when it is taken.
    bool AppendRel32To(uint32_t targetRva);
    bool AppendAbs32To(uint32_t targetRva);
    bool AppendRel32ArmTo(uint16_t op, uint32_t targetRva, const uint8_t* opBytes, uint16_t opSize);

    // The label of the RVA, created on first use; its count grows by one.
    // Null when the label could not be allocated (the program is then
    // failed: later appends report false).
    AddressLabel* GetOrAddRel32Label(uint32_t rva);
    AddressLabel* GetOrAddAbs32Label(uint32_t rva);

    // Numbers the abs32 labels, then the rel32 labels, 0, 1, 2, ... in
    // ascending RVA order.
    void NumberLabelsInOrder();

    // ARM programs only: drops rel32 labels referenced at most five times and
    // turns their references back into plain bytes.
    bool TrimLabels();

    // A new encoded program owned by the caller, or null.
    EncodedProgram* BuildEncodedProgram() const;

    // Sends every later append straight into an encoded program instead of
    // keeping the instructions, which then stay empty: for a program that is
    // only encoded (and never trimmed). The image's bytes that the program
    // copies are referred to, not copied, until the encoded program is
    // written (EncodedProgram::ReferToImageBytes). Call before the first
    // append; false when memory runs out.
    bool EncodeDirectly(const uint8_t* image, uint64_t imageLength);
    bool encodes_directly() const { return m_direct != nullptr; }
    // A program that encodes directly: its encoded program, finished with the
    // label addresses and the numbered label of every reference (labels
    // numbered in ascending RVA order, as NumberLabelsInOrder does), handed
    // to the caller; null when that fails or when it was taken already.
    EncodedProgram* TakeEncodedProgram();

    uint64_t instruction_count() const;
    const ProgramInstruction* instruction(uint64_t i) const;
    const LabelMap& rel32_labels() const { return m_rel32Labels; }
    const LabelMap& abs32_labels() const { return m_abs32Labels; }

    static const int32_t kTrimThreshold = 5;

private:
    bool AppendInstruction(ProgramInstruction* insn);
    bool AppendNew(uint32_t header, uint32_t value, AddressLabel* label,
                   const uint8_t* bytes = nullptr, uint16_t armOp = 0, uint16_t opSize = 0);
    bool AppendLabelReference(uint32_t kind, AddressLabel* label);
    AddressLabel* GetOrAddLabel(LabelMap& map, uint32_t rva);
    bool BuildByteCache();
    static void NumberLabels(LabelMap& map);
    bool PutLabelAddresses(EncodedProgram* encoded) const;
    bool PutDirectly(uint32_t header, uint32_t value, AddressLabel* label, const uint8_t* bytes,
                     uint16_t armOp);

    ExecutableKind m_kind;
    ProgramInstruction* NewInstruction();

    ProgramInstruction** m_byteCache = nullptr;
    // Instructions are carved from blocks instead of one allocation each.
    static const uint64_t kBlockInstructions = 2048;
    CheckedBuffer<ProgramInstruction*> m_instructionBlocks;
    uint64_t m_usedInBlock = kBlockInstructions;
    uint64_t m_imageBase = 0;
    CheckedBuffer<ProgramInstruction*> m_instructions;
    LabelMap m_rel32Labels;
    LabelMap m_abs32Labels;
    bool m_labelsFailed = false;
    // Direct encoding: the program being encoded; its references hold their
    // target RVAs until it is taken.
    EncodedProgram* m_direct = nullptr;
};

// PATCH_OK, or PATCH_TRIM_FAILED when TrimLabels fails.
PatchStatus TrimProgramLabels(DisassembledProgram* program);
// Sets *output to a new encoded program owned by the caller (PATCH_OK), or to
// null (PATCH_FAILED).
PatchStatus EncodeDisassembledProgram(DisassembledProgram* program, EncodedProgram** output);
// Destroys a program made by DisassembleExecutable; null is allowed.
void DeleteDisassembledProgram(DisassembledProgram* program);

} // namespace binpatch

#endif
