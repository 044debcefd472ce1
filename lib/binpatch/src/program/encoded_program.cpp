#include "encoded_program.h"

#include <algorithm>
#include <new>

#include "arm_branch.h"

namespace binpatch {

namespace {

const uint32_t kUnsetRva = 0xFFFFFFFFu;

// Stream numbers of the serialised form.
enum StreamIndex {
    kStreamMisc = 0,
    kStreamOps = 1,
    kStreamCopyBytes = 2,
    kStreamAbs32Ix = 3,
    kStreamRel32Ix = 4,
    kStreamAbs32Rvas = 5,
    kStreamRel32Rvas = 6,
    kStreamCopyCounts = 7,
    kStreamsChecked = 9,
};

bool Push(EncodedProgram::U32Table& table, uint32_t value)
{
    return table.Append(&value, 1);
}

bool WriteU32(ByteSink* sink, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 24)};
    return sink->Write(bytes, 4);
}

bool WriteU16(ByteSink* sink, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return sink->Write(bytes, 2);
}

bool WriteU32Table(ByteSink* sink, const EncodedProgram::U32Table& table)
{
    if (!sink || !sink->WriteBoundedSizeVarint32(table.size()))
        return false;
    for (uint64_t i = 0; i < table.size(); ++i) {
        if (!sink->WriteVarint32(table.data()[i]))
            return false;
    }
    return true;
}

bool WriteRvaTable(ByteSink* sink, const EncodedProgram::U32Table& table)
{
    if (!sink || !sink->WriteBoundedSizeVarint32(table.size()))
        return false;
    uint32_t previous = 0;
    for (uint64_t i = 0; i < table.size(); ++i) {
        const uint32_t rva = table.data()[i];
        if (!sink->WriteVarint32(rva - previous))
            return false;
        previous = rva;
    }
    return true;
}

bool WriteByteTable(ByteSink* sink, const EncodedProgram::ByteTable& table)
{
    return sink && sink->WriteBoundedSizeVarint32(table.size())
        && sink->Write(table.data(), table.size());
}

// Reads a table count and makes room for it. Every entry takes at least one
// byte, so a count beyond the bytes left is refused before anything is
// reserved.
bool ReadCount(ByteSource* source, uint32_t* count)
{
    return source && source->ReadVarint32(count) && *count <= source->remaining();
}

template <typename T>
bool ResetTable(CheckedBuffer<T>& table, uint32_t count)
{
    table.Release();
    return table.Reserve(count);
}

// Reads a u32 table; with a limit, an entry above it is refused.
bool ReadU32Table(ByteSource* source, EncodedProgram::U32Table& table, bool deltas,
                  uint32_t limit = 0xFFFFFFFFu)
{
    uint32_t count = 0;
    if (!ReadCount(source, &count) || !ResetTable(table, count))
        return false;
    uint32_t running = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!source->ReadVarint32(&value))
            return false;
        if (deltas) {
            running += value;
            value = running;
        }
        if (value > limit || !Push(table, value))
            return false;
    }
    return true;
}

bool ReadByteTable(ByteSource* source, EncodedProgram::ByteTable& table)
{
    uint32_t count = 0;
    if (!ReadCount(source, &count) || !ResetTable(table, count))
        return false;
    if (count == 0)
        return true;
    if (!table.Resize(count, 0))
        return false;
    return source->Read(table.data(), count);
}

bool SetLabelRva(EncodedProgram::U32Table& table, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    const uint64_t needed = static_cast<uint64_t>(index) + 1;
    // Labels arrive one index after another: grow the table geometrically,
    // not one entry at a time.
    if (table.size() < needed && table.capacity() < needed
        && !table.Reserve(std::max(needed, 2 * table.capacity())))
        return false;
    if (table.size() < needed && !table.Resize(needed, kUnsetRva))
        return false;
    table.data()[index] = rva;
    return true;
}

void FillHoles(EncodedProgram::U32Table& table)
{
    uint32_t previous = 0;
    for (uint64_t i = 0; i < table.size(); ++i) {
        if (table.data()[i] == kUnsetRva)
            table.data()[i] = previous;
        previous = table.data()[i];
    }
}

// A cursor over one operand table during assembly.
template <typename T>
struct Cursor {
    const CheckedBuffer<T>& table;
    uint64_t next = 0;

    explicit Cursor(const CheckedBuffer<T>& t) : table(t) {}
    bool Take(T* value)
    {
        if (next >= table.size())
            return false;
        *value = table.data()[next++];
        return true;
    }
    bool AtEnd() const { return next == table.size(); }
};

} // namespace

EncodedProgram::EncodedProgram() = default;

EncodedProgram::~EncodedProgram()
{
    m_rel32Rvas.Release();
    m_abs32Rvas.Release();
    m_ops.Release();
    m_origins.Release();
    m_copyCounts.Release();
    m_copyBytes.Release();
    m_rel32Ix.Release();
    m_abs32Ix.Release();
    m_abs32Relocs.Release();
}

bool EncodedProgram::PutOrigin(uint32_t rva)
{
    return Push(m_ops, OP_ORIGIN) && Push(m_origins, rva);
}

bool EncodedProgram::PutCopy(uint32_t count, const uint8_t* bytes)
{
    // Neighbouring copies merge into one copy op.
    if (m_ops.size() > 0) {
        uint32_t& last = m_ops.data()[m_ops.size() - 1];
        if (last == OP_COPY1) {
            last = OP_COPY;
            if (!Push(m_copyCounts, 1))
                return false;
        }
        if (last == OP_COPY) {
            // A merged count that no longer fits in 32 bits would assemble
            // wrong bytes: refuse it.
            if (m_copyCounts.size() == 0)
                return false;
            uint32_t& merged = m_copyCounts.data()[m_copyCounts.size() - 1];
            if (count > 0xFFFFFFFFu - merged)
                return false;
            merged += count;
            return m_copyBytes.Append(bytes, count);
        }
    }
    if (count == 1)
        return Push(m_ops, OP_COPY1) && m_copyBytes.Append(bytes, 1);
    return Push(m_ops, OP_COPY) && Push(m_copyCounts, count) && m_copyBytes.Append(bytes, count);
}

bool EncodedProgram::PutRel32(uint32_t labelIndex)
{
    return Push(m_ops, OP_REL32) && Push(m_rel32Ix, labelIndex);
}

bool EncodedProgram::PutAbs32(uint32_t labelIndex)
{
    return Push(m_ops, OP_ABS32) && Push(m_abs32Ix, labelIndex);
}

bool EncodedProgram::PutRel32Arm(uint16_t op, uint32_t labelIndex)
{
    return Push(m_ops, op) && Push(m_rel32Ix, labelIndex);
}

bool EncodedProgram::PutPeRelocTable(ExecutableKind kind)
{
    return Push(m_ops, kind == WIN_32_X86 ? OP_PE_RELOCS32 : OP_PE_RELOCS64);
}

bool EncodedProgram::PutElfRelocTable()
{
    return Push(m_ops, OP_ELF_RELOCS);
}

bool EncodedProgram::PutElfArmRelocTable()
{
    return Push(m_ops, OP_ELF_ARM_RELOCS);
}

bool EncodedProgram::SetRel32LabelRva(int32_t index, uint32_t rva)
{
    return SetLabelRva(m_rel32Rvas, index, rva);
}

bool EncodedProgram::SetAbs32LabelRva(int32_t index, uint32_t rva)
{
    return SetLabelRva(m_abs32Rvas, index, rva);
}

void EncodedProgram::FinishLabels()
{
    FillHoles(m_abs32Rvas);
    FillHoles(m_rel32Rvas);
}

bool EncodedProgram::WriteTo(ByteSinkSet* streams)
{
    ByteSink* misc = streams->stream(kStreamMisc);
    // Only the low 32 bits of the image base are stored.
    if (!misc || !misc->WriteVarint32(static_cast<uint32_t>(m_imageBase)))
        return false;

    bool ok = WriteRvaTable(streams->stream(kStreamAbs32Rvas), m_abs32Rvas);
    ok &= WriteRvaTable(streams->stream(kStreamRel32Rvas), m_rel32Rvas);
    ok &= WriteU32Table(misc, m_origins);
    ByteSink* ops = streams->stream(kStreamOps);
    if (ops && ops->Reserve(ops->size() + m_ops.size() + 5))
        ok &= WriteU32Table(ops, m_ops);
    else
        ok = false;
    ok &= WriteU32Table(streams->stream(kStreamCopyCounts), m_copyCounts);
    ok &= WriteByteTable(streams->stream(kStreamCopyBytes), m_copyBytes);
    ok &= WriteU32Table(streams->stream(kStreamAbs32Ix), m_abs32Ix);
    ok &= WriteU32Table(streams->stream(kStreamRel32Ix), m_rel32Ix);
    return ok;
}

bool EncodedProgram::ReadFrom(ByteSourceSet* streams)
{
    ByteSource* misc = streams->stream(kStreamMisc);
    uint32_t base = 0;
    if (!misc || !misc->ReadVarint32(&base))
        return false;
    m_imageBase = base;

    // Packed ARM ops are 16 bits wide: a wider op is refused.
    if (!ReadU32Table(streams->stream(kStreamAbs32Rvas), m_abs32Rvas, true)
        || !ReadU32Table(streams->stream(kStreamRel32Rvas), m_rel32Rvas, true)
        || !ReadU32Table(misc, m_origins, false)
        || !ReadU32Table(streams->stream(kStreamOps), m_ops, false, 0xFFFFu)
        || !ReadU32Table(streams->stream(kStreamCopyCounts), m_copyCounts, false)
        || !ReadByteTable(streams->stream(kStreamCopyBytes), m_copyBytes)
        || !ReadU32Table(streams->stream(kStreamAbs32Ix), m_abs32Ix, false)
        || !ReadU32Table(streams->stream(kStreamRel32Ix), m_rel32Ix, false))
        return false;

    for (int i = 0; i < kStreamsChecked; ++i) {
        const ByteSource* source = streams->stream(i);
        if (source && source->remaining() != 0)
            return false;
    }
    return true;
}

void EncodedProgram::SortAbs32Relocs()
{
    // The last entry keeps its place: only the entries before it are sorted.
    if (m_abs32Relocs.size() > 1)
        std::sort(m_abs32Relocs.data(), m_abs32Relocs.data() + m_abs32Relocs.size() - 1);
}

bool EncodedProgram::WritePeRelocs(ByteSink* output, uint32_t type)
{
    SortAbs32Relocs();

    uint16_t entries[kMaxPeBlockEntries + 1];
    uint32_t entryCount = 0;
    uint32_t page = 0;
    auto flush = [&]() {
        if (entryCount == 0)
            return true;
        if (entryCount % 2 != 0)
            entries[entryCount++] = 0;
        if (!WriteU32(output, page) || !WriteU32(output, 8 + 2 * entryCount))
            return false;
        for (uint32_t i = 0; i < entryCount; ++i) {
            if (!WriteU16(output, entries[i]))
                return false;
        }
        entryCount = 0;
        return true;
    };

    for (uint64_t i = 0; i < m_abs32Relocs.size(); ++i) {
        const uint32_t rva = m_abs32Relocs.data()[i];
        const uint32_t entryPage = rva & ~0xFFFu;
        if (entryPage != page) {
            if (!flush())
                return false;
            page = entryPage;
        }
        if (entryCount == kMaxPeBlockEntries)
            return false;
        entries[entryCount++] = static_cast<uint16_t>((rva & 0xFFFu) | (type << 12));
    }
    return flush();
}

bool EncodedProgram::WriteElfRelocs(ByteSink* output, uint32_t type)
{
    SortAbs32Relocs();
    for (uint64_t i = 0; i < m_abs32Relocs.size(); ++i) {
        if (!WriteU32(output, m_abs32Relocs.data()[i]) || !WriteU32(output, type))
            return false;
    }
    return true;
}

uint64_t EncodedProgram::AssembledSizeBound() const
{
    // Each table entry is a u32 at most, and there are fewer than 2^62 of
    // them: no sum below can wrap.
    const uint64_t references = m_rel32Ix.size() + m_abs32Ix.size();
    const uint64_t image = m_copyBytes.size() + 4 * references;
    bool pe = false;
    bool elf = false;
    for (uint64_t n = 0; n < m_ops.size(); ++n) {
        const uint32_t op = m_ops.data()[n];
        pe = pe || op == OP_PE_RELOCS32 || op == OP_PE_RELOCS64;
        elf = elf || op == OP_ELF_RELOCS || op == OP_ELF_ARM_RELOCS;
    }
    const uint64_t sites = m_abs32Ix.size();
    uint64_t tables = 0;
    if (pe) {
        // Two bytes per site; a block starts where the sorted sites change
        // page, so there are no more blocks than pages with sites: one per
        // 4 KiB of the image, three more per stretch between origins (its
        // ends and a wrap past 2^32), and one for the site that is not
        // sorted. A block adds its 8-byte header and may be padded by one
        // entry.
        const uint64_t blocks = std::min(sites, image / 4096 + 3 * (m_origins.size() + 1) + 1);
        tables += 2 * sites + 10 * blocks;
    }
    if (elf)
        tables += 8 * sites;
    return image + tables;
}

bool EncodedProgram::AssembleTo(ByteSink* output)
{
    uint32_t rva = 0;
    Cursor<uint32_t> origins(m_origins);
    Cursor<uint32_t> copyCounts(m_copyCounts);
    Cursor<uint32_t> rel32Ix(m_rel32Ix);
    Cursor<uint32_t> abs32Ix(m_abs32Ix);
    uint64_t nextCopyByte = 0;
    bool peTable = false;
    uint32_t peType = 3;
    uint32_t elfType = 0;
    ByteSink tail;
    ByteSink* out = output;

    auto copy = [&](uint32_t count) {
        const uint64_t left = m_copyBytes.size() - nextCopyByte;
        if (count > left || !out->Write(m_copyBytes.data() + nextCopyByte, count))
            return false;
        nextCopyByte += count;
        rva += count;
        return true;
    };

    bool ok = true;
    for (uint64_t n = 0; ok && n < m_ops.size(); ++n) {
        const uint32_t op = m_ops.data()[n];
        uint32_t value = 0;
        switch (op) {
        case OP_ORIGIN:
            ok = origins.Take(&rva);
            break;
        case OP_COPY:
            ok = copyCounts.Take(&value) && copy(value);
            break;
        case OP_COPY1:
            ok = copy(1);
            break;
        case OP_REL32:
            ok = rel32Ix.Take(&value) && value < m_rel32Rvas.size()
                && WriteU32(out, m_rel32Rvas.data()[value] - 4u - rva);
            rva += 4;
            break;
        case OP_ABS32:
            ok = abs32Ix.Take(&value) && value < m_abs32Rvas.size() && Push(m_abs32Relocs, rva)
                && WriteU32(out, m_abs32Rvas.data()[value] + static_cast<uint32_t>(m_imageBase));
            rva += 4;
            break;
        case OP_PE_RELOCS32:
        case OP_PE_RELOCS64:
            ok = !peTable;
            peTable = true;
            if (op == OP_PE_RELOCS64)
                peType = 10;
            out = &tail;
            break;
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
            ok = elfType == 0;
            elfType = op == OP_ELF_RELOCS ? 8 : 23;
            out = &tail;
            break;
        default: {
            const uint32_t tag = op & 0xF000u;
            if (op > 0xFFFFu || tag < 0x1000u || tag > 0x5000u) {
                ok = false;
                break;
            }
            const uint32_t form = (tag >> 12) - 1;
            uint32_t insn = 0;
            ok = rel32Ix.Take(&value) && value < m_rel32Rvas.size()
                && UnpackArmBranch(form, static_cast<uint16_t>(op), m_rel32Rvas.data()[value] - rva,
                                   &insn);
            if (!ok)
                break;
            if (form <= 1) {
                ok = WriteU16(out, static_cast<uint16_t>(insn));
                rva += 2;
            } else {
                // Thumb-2 forms store the first halfword first.
                ok = WriteU32(out, form == 2 ? insn : (insn >> 16) | (insn << 16));
                rva += 4;
            }
            break;
        }
        }
    }

    if (ok && peTable) {
        ok = WritePeRelocs(output, peType) && output->AppendAndRelease(&tail);
    }
    if (ok && elfType != 0) {
        ok = WriteElfRelocs(output, elfType) && output->AppendAndRelease(&tail);
    }
    tail.Release();
    return ok && copyCounts.AtEnd() && nextCopyByte == m_copyBytes.size() && abs32Ix.AtEnd()
        && rel32Ix.AtEnd();
}

PatchStatus WriteEncodedProgram(EncodedProgram* program, ByteSinkSet* streams)
{
    try {
        return program && streams && program->WriteTo(streams) ? PATCH_OK : PATCH_STREAM_ERROR;
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

PatchStatus ReadEncodedProgram(ByteSourceSet* streams, EncodedProgram** output)
{
    *output = nullptr;
    EncodedProgram* program = new (std::nothrow) EncodedProgram;
    if (!program)
        return PATCH_READ_PROGRAM_FAILED;
    bool ok = false;
    try {
        ok = streams && program->ReadFrom(streams);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        delete program;
        return PATCH_READ_PROGRAM_FAILED;
    }
    *output = program;
    return PATCH_OK;
}

PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output)
{
    try {
        return program && output && program->AssembleTo(output) ? PATCH_OK
                                                                : PATCH_ASSEMBLY_FAILED;
    } catch (const std::bad_alloc&) {
        return PATCH_ASSEMBLY_FAILED;
    }
}

PatchStatus AssembleEncodedProgram(EncodedProgram* program, ByteSink* output, uint64_t maxBytes)
{
    if (program && program->AssembledSizeBound() > maxBytes)
        return PATCH_ASSEMBLY_FAILED;
    return AssembleEncodedProgram(program, output);
}

void DeleteEncodedProgram(EncodedProgram* program)
{
    delete program;
}

} // namespace binpatch
