#include "encoded_program.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "arm_branch.h"
#include "freedmemory.h"
#include "rva_numbering.h"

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

// Appends n bytes, copied in place when the sink has room for them (the
// rebuilt elements' sink is reserved for all of them).
inline bool Put(ByteSink* sink, const uint8_t* bytes, uint64_t n)
{
    // As a write of nothing: no copy, which the bytes may not even point to.
    if (n == 0)
        return !sink->IsFailed();
    if (!sink->IsFailed() && sink->capacity() - sink->size() >= n) {
        std::memcpy(sink->data() + sink->size(), bytes, static_cast<size_t>(n));
        return sink->CommitReserved(n);
    }
    return sink->Write(bytes, n);
}

inline bool WriteU32(ByteSink* sink, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 24)};
    return Put(sink, bytes, 4);
}

inline bool WriteU16(ByteSink* sink, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return Put(sink, bytes, 2);
}

inline uint64_t Varint32Size(uint32_t value)
{
    return 1 + (value >= (1u << 7)) + (value >= (1u << 14)) + (value >= (1u << 21))
        + (value >= (1u << 28));
}

inline uint8_t* PutVarint32(uint32_t value, uint8_t* out)
{
    while (value >= 0x80u) {
        *out++ = static_cast<uint8_t>(value | 0x80u);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

// A u32 table as its count and its entries, each a varint32; with deltas,
// each entry as its difference to the one before (the first to 0), in 32-bit
// wrapping arithmetic. The bytes are counted first and encoded in place, so
// the sink grows once and by exactly what it needs.
bool WriteVarintTable(ByteSink* sink, const EncodedProgram::U32Table& table, bool deltas)
{
    if (!sink || table.size() > kMaxVarint32Size)
        return false;
    const uint32_t* entries = table.data();
    const uint64_t count = table.size();
    uint64_t bytes = Varint32Size(static_cast<uint32_t>(count));
    uint32_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        bytes += Varint32Size(entries[i] - previous);
        previous = deltas ? entries[i] : 0;
    }
    if (!sink->Reserve(sink->size() + bytes))
        return false;
    uint8_t* out = PutVarint32(static_cast<uint32_t>(count), sink->data() + sink->size());
    previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        out = PutVarint32(entries[i] - previous, out);
        previous = deltas ? entries[i] : 0;
    }
    return sink->CommitReserved(bytes);
}

bool WriteU32Table(ByteSink* sink, const EncodedProgram::U32Table& table)
{
    return WriteVarintTable(sink, table, false);
}

// The next varint32 in [p, end), the one-byte form taken inline; null as
// ParseVarint32.
inline const uint8_t* NextVarint32(const uint8_t* p, const uint8_t* end, uint32_t* value)
{
    if (p != end && *p < 0x80) {
        *value = *p;
        return p + 1;
    }
    return ParseVarint32(p, end, value);
}

bool WriteRvaTable(ByteSink* sink, const EncodedProgram::U32Table& table)
{
    return WriteVarintTable(sink, table, true);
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
    // The table has room for count entries: they are parsed straight into it.
    const uint8_t* p = source->current();
    const uint8_t* const end = source->end();
    uint32_t* out = table.data();
    uint32_t running = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        p = NextVarint32(p, end, &value);
        if (!p)
            return false;
        if (deltas) {
            running += value;
            value = running;
        }
        if (value > limit)
            return false;
        out[i] = value;
    }
    return table.CommitReserved(count) && source->Skip(static_cast<uint64_t>(p - source->current()));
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

using VarintCursor = EncodedProgram::VarintCursor;

// Checks a u32 table as ReadU32Table reads it, without keeping it: the
// source moves behind it, and *view tells where its entries are.
bool CheckU32Table(ByteSource* source, VarintCursor* view, uint32_t limit = 0xFFFFFFFFu,
                   bool* pe = nullptr, bool* elf = nullptr)
{
    uint32_t count = 0;
    if (!ReadCount(source, &count))
        return false;
    const uint8_t* const first = source->current();
    const uint8_t* p = first;
    const uint8_t* const end = source->end();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        p = NextVarint32(p, end, &value);
        if (!p || value > limit)
            return false;
        if (pe && (value == EncodedProgram::OP_PE_RELOCS32 || value == EncodedProgram::OP_PE_RELOCS64))
            *pe = true;
        if (elf && (value == EncodedProgram::OP_ELF_RELOCS || value == EncodedProgram::OP_ELF_ARM_RELOCS))
            *elf = true;
    }
    view->p = first;
    view->end = p;
    view->left = count;
    return source->Skip(static_cast<uint64_t>(p - first));
}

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
    m_imageRuns.Release();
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
            return AppendCopyBytes(bytes, count);
        }
    }
    if (count == 1)
        return Push(m_ops, OP_COPY1) && AppendCopyBytes(bytes, 1);
    return Push(m_ops, OP_COPY) && Push(m_copyCounts, count) && AppendCopyBytes(bytes, count);
}

void EncodedProgram::ReferToImageBytes(const uint8_t* image, uint64_t size)
{
    // Offsets and lengths share one 64-bit entry, 32 bits each.
    if (size > 0xFFFFFFFFu)
        return;
    m_image = image;
    m_imageSize = size;
}

void EncodedProgram::ReserveForImage(uint64_t imageLength)
{
    // What executables usually need, judged by the image's size: one op per
    // 16 bytes, one reference and one copy per 32. A program that needs more
    // grows as usual; one that needs less leaves the rest of its room
    // untouched, and so never resident. A reservation that fails is no error.
    const auto reserve = [](auto& table, uint64_t entries) {
        if (table.empty() && table.capacity() == 0 && entries > table.kMinCapacity) {
            typename std::remove_reference<decltype(table)>::type room;
            if (room.Reserve(entries))
                table = std::move(room);
        }
    };
    reserve(m_ops, imageLength / 16);
    reserve(m_rel32Ix, imageLength / 32);
    reserve(m_copyCounts, imageLength / 32);
    reserve(m_imageRuns, imageLength / 32);
}

bool EncodedProgram::AppendCopyBytes(const uint8_t* bytes, uint32_t count)
{
    if (!m_image)
        return m_copyBytes.Append(bytes, count);
    if (count == 0)
        return true;
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t image = reinterpret_cast<uintptr_t>(m_image);
    if (at < image || at - image > m_imageSize || count > m_imageSize - (at - image))
        return MaterializeCopyBytes() && m_copyBytes.Append(bytes, count);
    const uint64_t offset = at - image;
    if (m_imageRuns.size() > 0) {
        uint64_t& last = m_imageRuns.data()[m_imageRuns.size() - 1];
        // A run that goes on where the last one stopped extends it.
        if ((last >> 32) + (last & 0xFFFFFFFFu) == offset && (last & 0xFFFFFFFFu) + count <= 0xFFFFFFFFu) {
            last += count;
            m_imageRunBytes += count;
            return true;
        }
    }
    if (!m_imageRuns.Append(offset << 32 | count))
        return false;
    m_imageRunBytes += count;
    return true;
}

bool EncodedProgram::MaterializeCopyBytes()
{
    if (!m_image)
        return true;
    if (!m_copyBytes.Reserve(m_copyBytes.size() + m_imageRunBytes))
        return false;
    for (uint64_t run : m_imageRuns) {
        if (!m_copyBytes.Append(m_image + (run >> 32), run & 0xFFFFFFFFu))
            return false;
    }
    m_imageRuns.Release();
    m_imageRunBytes = 0;
    m_image = nullptr;
    m_imageSize = 0;
    return true;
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

bool EncodedProgram::NumberReferencedLabels()
{
    if (!m_rel32Rvas.empty() || !m_abs32Rvas.empty())
        return false;
    return NumberReferencedRvas(&m_abs32Ix, &m_abs32Rvas) && NumberReferencedRvas(&m_rel32Ix, &m_rel32Rvas);
}

void EncodedProgram::FinishLabels()
{
    FillHoles(m_abs32Rvas);
    FillHoles(m_rel32Rvas);
}

bool EncodedProgram::WriteTo(ByteSinkSet* streams)
{
    return WriteStreams(streams, false);
}

bool EncodedProgram::WriteToReleasing(ByteSinkSet* streams)
{
    return WriteStreams(streams, true);
}

bool EncodedProgram::WriteStreams(ByteSinkSet* streams, bool release)
{
    ByteSink* misc = streams->stream(kStreamMisc);
    // Only the low 32 bits of the image base are stored.
    if (!misc || !misc->WriteVarint32(static_cast<uint32_t>(m_imageBase)))
        return false;

    // Every table goes to a stream of its own (the origins after the image
    // base), so the order in which they are written does not change a byte.
    // The tables that shrink most when written go first and, when asked,
    // each goes as soon as it is written: the copied bytes, which grow from
    // their runs, come last, when little else is held.
    const auto done = [release](U32Table& table) {
        if (release)
            table.Release();
    };
    bool ok = WriteU32Table(streams->stream(kStreamOps), m_ops);
    done(m_ops);
    ok &= WriteU32Table(streams->stream(kStreamRel32Ix), m_rel32Ix);
    done(m_rel32Ix);
    ok &= WriteU32Table(streams->stream(kStreamAbs32Ix), m_abs32Ix);
    done(m_abs32Ix);
    ok &= WriteU32Table(streams->stream(kStreamCopyCounts), m_copyCounts);
    done(m_copyCounts);
    ok &= WriteRvaTable(streams->stream(kStreamAbs32Rvas), m_abs32Rvas);
    done(m_abs32Rvas);
    ok &= WriteRvaTable(streams->stream(kStreamRel32Rvas), m_rel32Rvas);
    done(m_rel32Rvas);
    ok &= WriteU32Table(misc, m_origins);
    done(m_origins);
    // The released tables' pages must not stay under the copied bytes.
    if (release)
        ReturnFreedMemory();
    if (m_image) {
        // The referred image bytes, written as the table they stand for.
        ByteSink* copyBytes = streams->stream(kStreamCopyBytes);
        const bool room = copyBytes && copyBytes->WriteBoundedSizeVarint32(m_imageRunBytes)
            && copyBytes->Reserve(copyBytes->size() + m_imageRunBytes);
        if (room) {
            uint8_t* out = copyBytes->data() + copyBytes->size();
            for (uint64_t run : m_imageRuns) {
                std::memcpy(out, m_image + (run >> 32), run & 0xFFFFFFFFu);
                out += run & 0xFFFFFFFFu;
            }
        }
        ok &= room && copyBytes->CommitReserved(m_imageRunBytes);
        if (release) {
            m_imageRuns.Release();
            m_imageRunBytes = 0;
            m_image = nullptr;
            m_imageSize = 0;
        }
    } else {
        ok &= WriteByteTable(streams->stream(kStreamCopyBytes), m_copyBytes);
        if (release)
            m_copyBytes.Release();
    }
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
    if (m_inPlace)
        return SizeBound(m_viewCopyBytesCount, m_viewRel32Ix.left + m_viewAbs32Ix.left,
                         m_viewAbs32Ix.left, m_viewOrigins.left, m_viewPe, m_viewElf);
    bool pe = false;
    bool elf = false;
    for (uint64_t n = 0; n < m_ops.size(); ++n) {
        const uint32_t op = m_ops.data()[n];
        pe = pe || op == OP_PE_RELOCS32 || op == OP_PE_RELOCS64;
        elf = elf || op == OP_ELF_RELOCS || op == OP_ELF_ARM_RELOCS;
    }
    return SizeBound(m_copyBytes.size() + m_imageRunBytes, m_rel32Ix.size() + m_abs32Ix.size(),
                     m_abs32Ix.size(), m_origins.size(), pe, elf);
}

uint64_t EncodedProgram::SizeBound(uint64_t copyBytes, uint64_t references, uint64_t sites,
                                   uint64_t origins, bool pe, bool elf)
{
    // Each table entry is a u32 at most, and there are fewer than 2^62 of
    // them: no sum below can wrap.
    const uint64_t image = copyBytes + 4 * references;
    uint64_t tables = 0;
    if (pe) {
        // Two bytes per site; a block starts where the sorted sites change
        // page, so there are no more blocks than pages with sites: one per
        // 4 KiB of the image, three more per stretch between origins (its
        // ends and a wrap past 2^32), and one for the site that is not
        // sorted. A block adds its 8-byte header and may be padded by one
        // entry.
        const uint64_t blocks = std::min(sites, image / 4096 + 3 * (origins + 1) + 1);
        tables += 2 * sites + 10 * blocks;
    }
    if (elf)
        tables += 8 * sites;
    return image + tables;
}

bool EncodedProgram::ReadFromInPlace(ByteSourceSet* streams)
{
    ByteSource* misc = streams->stream(kStreamMisc);
    uint32_t base = 0;
    if (!misc || !misc->ReadVarint32(&base))
        return false;
    m_imageBase = base;

    // The label addresses are looked up by index: they are read into their
    // tables. Everything else stays where it is, checked as ReadFrom reads it.
    ByteSource* copyBytes = streams->stream(kStreamCopyBytes);
    uint32_t copyCount = 0;
    m_viewPe = false;
    m_viewElf = false;
    if (!ReadU32Table(streams->stream(kStreamAbs32Rvas), m_abs32Rvas, true)
        || !ReadU32Table(streams->stream(kStreamRel32Rvas), m_rel32Rvas, true)
        || !CheckU32Table(misc, &m_viewOrigins)
        || !CheckU32Table(streams->stream(kStreamOps), &m_viewOps, 0xFFFFu, &m_viewPe, &m_viewElf)
        || !CheckU32Table(streams->stream(kStreamCopyCounts), &m_viewCopyCounts)
        || !ReadCount(copyBytes, &copyCount))
        return false;
    m_viewCopyBytes = copyBytes->current();
    m_viewCopyBytesCount = copyCount;
    if (!copyBytes->Skip(copyCount) || !CheckU32Table(streams->stream(kStreamAbs32Ix), &m_viewAbs32Ix)
        || !CheckU32Table(streams->stream(kStreamRel32Ix), &m_viewRel32Ix))
        return false;

    for (int i = 0; i < kStreamsChecked; ++i) {
        const ByteSource* source = streams->stream(i);
        if (source && source->remaining() != 0)
            return false;
    }
    m_inPlace = true;
    return true;
}

bool EncodedProgram::AssembleTo(ByteSink* output)
{
    if (m_inPlace) {
        VarintCursor ops = m_viewOps;
        VarintCursor origins = m_viewOrigins;
        VarintCursor copyCounts = m_viewCopyCounts;
        VarintCursor rel32Ix = m_viewRel32Ix;
        VarintCursor abs32Ix = m_viewAbs32Ix;
        return Assemble(output, ops, origins, copyCounts, rel32Ix, abs32Ix, m_viewCopyBytes,
                        m_viewCopyBytesCount);
    }
    if (!MaterializeCopyBytes())
        return false;
    Cursor<uint32_t> ops(m_ops);
    Cursor<uint32_t> origins(m_origins);
    Cursor<uint32_t> copyCounts(m_copyCounts);
    Cursor<uint32_t> rel32Ix(m_rel32Ix);
    Cursor<uint32_t> abs32Ix(m_abs32Ix);
    return Assemble(output, ops, origins, copyCounts, rel32Ix, abs32Ix, m_copyBytes.data(),
                    m_copyBytes.size());
}

template <class Operands>
bool EncodedProgram::Assemble(ByteSink* output, Operands& ops, Operands& origins,
                              Operands& copyCounts, Operands& rel32Ix, Operands& abs32Ix,
                              const uint8_t* copyBytes, uint64_t copyBytesCount)
{
    uint32_t rva = 0;
    uint64_t nextCopyByte = 0;
    bool peTable = false;
    uint32_t peType = 3;
    uint32_t elfType = 0;
    ByteSink tail;
    ByteSink* out = output;

    auto copy = [&](uint32_t count) {
        const uint64_t left = copyBytesCount - nextCopyByte;
        if (count > left || !Put(out, copyBytes + nextCopyByte, count))
            return false;
        nextCopyByte += count;
        rva += count;
        return true;
    };

    bool ok = true;
    uint32_t op = 0;
    while (ok && ops.Take(&op)) {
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
    return ok && ops.AtEnd() && copyCounts.AtEnd() && nextCopyByte == copyBytesCount && abs32Ix.AtEnd()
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

PatchStatus WriteAndReleaseEncodedProgram(EncodedProgram* program, ByteSinkSet* streams)
{
    try {
        return program && streams && program->WriteToReleasing(streams) ? PATCH_OK : PATCH_STREAM_ERROR;
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

namespace {

PatchStatus ReadProgram(ByteSourceSet* streams, EncodedProgram** output, bool inPlace)
{
    *output = nullptr;
    EncodedProgram* program = new (std::nothrow) EncodedProgram;
    if (!program)
        return PATCH_READ_PROGRAM_FAILED;
    bool ok = false;
    try {
        ok = streams && (inPlace ? program->ReadFromInPlace(streams) : program->ReadFrom(streams));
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

} // namespace

PatchStatus ReadEncodedProgram(ByteSourceSet* streams, EncodedProgram** output)
{
    return ReadProgram(streams, output, false);
}

PatchStatus ReadEncodedProgramInPlace(ByteSourceSet* streams, EncodedProgram** output)
{
    return ReadProgram(streams, output, true);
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
