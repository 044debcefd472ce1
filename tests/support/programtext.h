// A short text form of a disassembled program's instructions, for tests that
// compare what a disassembler produced.
#ifndef TESTS_SUPPORT_PROGRAMTEXT_H
#define TESTS_SUPPORT_PROGRAMTEXT_H

#include <string>

namespace binpatch {
class DisassembledProgram;
}

// One word per instruction, separated by blanks: "origin:0x100", "bytes:12"
// (a byte run), "byte*5" (five single bytes in a row; "byte" for one),
// "rel32:0x115#0" and "abs32:0x110#1" (label RVA and index), "arm:OP:RVA",
// "pe-relocs", "elf-relocs", "elf-arm-relocs".
std::string DescribeProgram(const binpatch::DisassembledProgram& program);

#endif
