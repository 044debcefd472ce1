#ifndef BINPATCH_DISASSEMBLER_ELF32_ARM_H
#define BINPATCH_DISASSEMBLER_ELF32_ARM_H

#include "arm_branch.h"
#include "disassembler_elf32.h"

#include <vector>

namespace binpatch {

// ELF32 ARM executables and shared libraries, ARM and Thumb code alike.
//
// Branch forms:
//   0  16-bit Thumb conditional branch          (2 bytes)
//   1  16-bit Thumb unconditional branch        (2 bytes)
//   2  32-bit ARM branch                        (4 bytes)
//   3  32-bit Thumb branch with link (exchange) (4 bytes)
//   4  32-bit Thumb conditional branch          (4 bytes)
// A branch is stored as a packed op (the form's tag 0x1000 to 0x5000 and the
// instruction bits that are not the offset) plus its relative target; see
// PackArmBranch.
class DisassemblerElf32ARM : public DisassemblerElf32 {
public:
    DisassemblerElf32ARM(const void* start, size_t length);

    ExecutableKind Kind() const override { return ELF_32_ARM; }
    uint16_t MachineId() const override { return 40; }
    bool ConvertRelocation(const ElfRelocation& relocation, uint32_t* rva) const override;
    bool ReadRelocationSection(const ElfSection& section, DisassembledProgram* program) override;
    bool FindRel32InSection(const ElfSection& section) override;

    // The branch packing of arm_branch.h.
    static bool PackArmBranch(uint32_t form, uint32_t instruction, uint32_t rva, uint16_t* packed_op,
                              uint32_t* relative_target)
    {
        return binpatch::PackArmBranch(form, instruction, rva, packed_op, relative_target);
    }
    static bool UnpackArmBranch(uint32_t form, uint16_t packed_op, uint32_t relative_target,
                                uint32_t* instruction)
    {
        return binpatch::UnpackArmBranch(form, packed_op, relative_target, instruction);
    }
    static uint16_t ArmOpSize(uint32_t form) { return binpatch::ArmOpSize(form); }

protected:
    bool AppendRel32ToProgram(size_t index, uint32_t target_rva, DisassembledProgram* program) override;
    uint16_t Rel32OpSize(size_t index) const override;
    void ReorderRel32Extras(const std::vector<size_t>& order) override;

private:
    // What a branch of the list needs besides its target, entry for entry:
    // its instruction's bytes in the image, its packed op and its form.
    struct ArmBranch {
        const uint8_t* op;
        uint16_t packed_op;
        uint8_t form;
    };
    std::vector<ArmBranch> arm_branches_;
};

} // namespace binpatch

#endif
