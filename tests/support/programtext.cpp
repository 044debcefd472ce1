/*
 * Walks the instructions once and writes a word for each, except that neighbouring single bytes
 * share one. Addresses are written in hex, counts and label indices in decimal, which is why the
 * hex cases switch the stream back.
 */
#include "support/programtext.h"

#include "disassembled_program.h"

#include <sstream>

using namespace binpatch;

std::string DescribeProgram(const DisassembledProgram& program)
{
    std::ostringstream out;
    const uint64_t count = program.instruction_count();
    for (uint64_t i = 0; i < count; ++i) {
        const ProgramInstruction* insn = program.instruction(i);
        if (i)
            out << ' ';
        switch (insn->kind()) {
        case ProgramInstruction::ORIGIN:
            // std::hex stays in force on the stream; without std::dec a following run of 12 bytes
            // would read "bytes:c".
            out << "origin:0x" << std::hex << insn->value << std::dec;
            break;
        case ProgramInstruction::BYTE_RUN:
            out << "bytes:" << insn->value;
            break;
        case ProgramInstruction::SINGLE_BYTE: {
            uint64_t run = 1;
            // Looks one instruction ahead and leaves i on the last byte of the run, so that the
            // outer loop's increment moves to the first instruction behind it. Five in a row give
            // "byte*5".
            while (i + 1 < count && program.instruction(i + 1)->kind() == ProgramInstruction::SINGLE_BYTE) {
                ++run;
                ++i;
            }
            out << "byte";
            if (run > 1)
                out << '*' << run;
            break;
        }
        case ProgramInstruction::REL32:
            out << "rel32:0x" << std::hex << insn->label->rva << std::dec << '#' << insn->label->index;
            break;
        case ProgramInstruction::ABS32:
            out << "abs32:0x" << std::hex << insn->label->rva << std::dec << '#' << insn->label->index;
            break;
        case ProgramInstruction::REL32_ARM:
            // Unlike the other label forms, this one shows the op and leaves out the label's
            // index.
            out << "arm:0x" << std::hex << insn->armOp << ":0x" << insn->label->rva << std::dec;
            break;
        case ProgramInstruction::PE_RELOCS:
            out << "pe-relocs";
            break;
        case ProgramInstruction::ELF_RELOCS:
            out << "elf-relocs";
            break;
        case ProgramInstruction::ELF_ARM_RELOCS:
            out << "elf-arm-relocs";
            break;
        default:
            // A kind without a name here still shows up as its number, so it makes a comparison
            // differ instead of vanishing.
            out << "kind" << insn->kind();
        }
    }
    return out.str();
}
