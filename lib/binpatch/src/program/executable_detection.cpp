/*
 * Picks the disassembler for an image by trying a fixed list of classes, then uses it either to
 * report the image's kind and length or to fill a new program. Each entry point goes through one
 * search, which yields an owned disassembler, or null plus a flag that separates lack of memory
 * from an unrecognised image. The disassembler lives only as long as the call, except where
 * FindDisassembler gives it away.
 */
#include "executable_detection.h"

#include <memory>
#include <new>

#include "disassembled_program.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf32_x86.h"
#include "disassembler_elf64_x64.h"
#include "disassembler_macho.h"
#include "disassembler_win32_x64.h"
#include "disassembler_win32_x86.h"

namespace binpatch {

namespace {

using DisassemblerFactory = Disassembler* (*)(const void* start, size_t length);

template <class D>
Disassembler* Make(const void* start, size_t length)
{
    // Yields null when the object's own storage can't be had; a bad_alloc thrown by the
    // constructor still gets through and is caught in Find.
    return new (std::nothrow) D(start, length);
}

// The order of detection: the first class that accepts an image wins.
const DisassemblerFactory kDisassemblers[] = {
    &Make<DisassemblerWin32X86>,
    &Make<DisassemblerWin32X64>,
    &Make<DisassemblerElf32X86>,
    &Make<DisassemblerElf64X64>,
    &Make<DisassemblerElf32ARM>,
    &Make<DisassemblerMacho>,
};

// As FindDisassembler; *out_of_memory tells a failed allocation (of a
// disassembler, or of what a header check records) from an image that no
// class accepts.
std::unique_ptr<Disassembler> Find(const void* start, size_t length, bool* out_of_memory)
{
    *out_of_memory = false;
    try {
        for (DisassemblerFactory make : kDisassemblers) {
            std::unique_ptr<Disassembler> disassembler(make(start, length));
            if (!disassembler) {
                *out_of_memory = true;
                return nullptr;
            }
            // A rejected candidate is destroyed at the end of its round, so the search holds at
            // most one disassembler at a time.
            if (disassembler->CheckHeader())
                return disassembler;
        }
    } catch (const std::bad_alloc&) {
        *out_of_memory = true;
    }
    return nullptr;
}

} // namespace

Disassembler* FindDisassembler(const void* start, size_t length)
{
    bool out_of_memory = false;
    // The flag is dropped here, so null means either no match or no memory.
    return Find(start, length, &out_of_memory).release();
}

PatchStatus DetectExecutableKind(const void* start, size_t length, ExecutableKind* kind,
                                 size_t* detected_length)
{
    *kind = UNKNOWN;
    *detected_length = 0;
    bool out_of_memory = false;
    std::unique_ptr<Disassembler> disassembler = Find(start, length, &out_of_memory);
    if (!disassembler)
        return out_of_memory ? PATCH_FAILED : PATCH_UNKNOWN_EXECUTABLE;
    *kind = disassembler->Kind();
    *detected_length = disassembler->length();
    return PATCH_OK;
}

namespace {

PatchStatus Disassemble(const void* start, size_t length, bool forEncoding, DisassembledProgram** program)
{
    *program = nullptr;
    // Find catches bad_alloc itself; this block is for one thrown while the program is built or
    // filled.
    try {
        bool out_of_memory = false;
        std::unique_ptr<Disassembler> disassembler = Find(start, length, &out_of_memory);
        if (!disassembler)
            return out_of_memory ? PATCH_DISASSEMBLY_FAILED : PATCH_UNKNOWN_EXECUTABLE;
        std::unique_ptr<DisassembledProgram> result(
            new (std::nothrow) DisassembledProgram(disassembler->Kind()));
        if (!result)
            return PATCH_DISASSEMBLY_FAILED;
        // ARM programs have their labels trimmed, which needs the instructions.
        if (forEncoding && disassembler->Kind() != ELF_32_ARM && !result->EncodeDirectly(static_cast<const uint8_t*>(start), length))
            return PATCH_DISASSEMBLY_FAILED;
        // Direct encoding has to be switched on before this call, which fills the program. On
        // failure result frees the partly filled program and *program stays null.
        if (!disassembler->DisassembleInto(result.get()))
            return PATCH_DISASSEMBLY_FAILED;
        *program = result.release();
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_DISASSEMBLY_FAILED;
    }
}

} // namespace

PatchStatus DisassembleExecutable(const void* start, size_t length, DisassembledProgram** program)
{
    return Disassemble(start, length, false, program);
}

PatchStatus DisassembleForEncoding(const void* start, size_t length, DisassembledProgram** program)
{
    return Disassemble(start, length, true, program);
}

} // namespace binpatch
