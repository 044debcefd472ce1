/*
 * Gathers the pieces of a disassembled executable in file order and turns them into an
 * EncodedProgram by one of two routes. On the first, appends store instructions, references share
 * labels looked up by RVA, the labels are numbered, ARM references to seldom-used labels may be
 * trimmed, and BuildEncodedProgram replays the list. On the second, EncodeDirectly comes before
 * the first append, appends go straight to m_direct with target RVAs, and TakeEncodedProgram
 * numbers the labels at the end. m_labelsFailed, set when a label could not be allocated, makes
 * later label appends fail and TakeEncodedProgram return null.
 */
#include "disassembled_program.h"

#include <algorithm>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "encoded_program.h"
#include "loglinestream.h"

namespace binpatch {

namespace {

const char kUnreachable[] = "REACHED UNREACHABLE";

void LogLine(int level, const std::string& text)
{
    LogLineStream(level) << text;
}

} // namespace

DisassembledProgram::LabelMap::~LabelMap()
{
    // Entries and slots only point at labels. The blocks own them, so this also frees labels that
    // Retain dropped from the entries.
    for (AddressLabel* block : m_blocks)
        delete[] block;
    delete[] m_slots;
}

namespace {

// The next unused element of the newest block, starting a block of
// blockSize elements when that one is full; null when an allocation failed.
template <class T>
T* NextInBlocks(CheckedBuffer<T*>* blocks, uint64_t* used, uint64_t blockSize)
{
    // The owners start their counter at blockSize, so the first call allocates without a special
    // case for an empty list. The counter is not raised here: the caller does that, and until then
    // a repeated call hands out the same element.
    if (*used == blockSize) {
        T* block = new (std::nothrow) T[blockSize];
        if (!block)
            return nullptr;
        // A block that cannot be listed would have no owner, so it is freed at once; *used stays
        // at blockSize and the next call tries again.
        if (!blocks->Append(block)) {
            delete[] block;
            return nullptr;
        }
        *used = 0;
    }
    return (*blocks)[blocks->size() - 1] + *used;
}

} // namespace

AddressLabel* DisassembledProgram::LabelMap::NewLabel(uint32_t rva)
{
    AddressLabel* label = NextInBlocks(&m_blocks, &m_usedInBlock, kBlockLabels);
    if (!label || !m_entries.Append(Entry{rva, label}))
        return nullptr;
    // Raised only after the entry was appended, so a failed append leaves the element to the next
    // label.
    ++m_usedInBlock;
    label->rva = rva;
    // Only the entry just before needs a look, since m_sorted vouches for the earlier ones. Adding
    // 0x1000, 0x3000, 0x2000 clears the flag at the third.
    if (m_sorted && m_entries.size() > 1 && m_entries[m_entries.size() - 2].first > rva)
        m_sorted = false;
    return label;
}

namespace {

inline uint64_t SlotOf(uint32_t rva, uint64_t mask)
{
    // The multiplication spreads neighbouring addresses over the table, and the bits from 32
    // upward are used because they depend on more of the input. The mask works as a remainder only
    // for a power-of-two slot count.
    return (uint64_t(rva) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

} // namespace

void DisassembledProgram::LabelMap::FillSlots()
{
    std::fill(m_slots, m_slots + m_slotMask + 1, nullptr);
    for (const Entry& entry : m_entries) {
        uint64_t slot = SlotOf(entry.first, m_slotMask);
        // Each RVA has one entry, so a taken slot is stepped over without comparing. Slots hold
        // label pointers, not entry positions, so sorting m_entries leaves the table valid.
        while (m_slots[slot])
            slot = (slot + 1) & m_slotMask;
        m_slots[slot] = entry.second;
    }
}

bool DisassembledProgram::LabelMap::Rehash(uint64_t slots)
{
    // Allocated before the old table is released, so a failure leaves the map as it was.
    AddressLabel** table = new (std::nothrow) AddressLabel*[slots];
    if (!table)
        return false;
    delete[] m_slots;
    m_slots = table;
    m_slotMask = slots - 1;
    FillSlots();
    return true;
}

AddressLabel* DisassembledProgram::LabelMap::GetOrAdd(uint32_t rva)
{
    // Counts the label about to be added, so at least half the slots stay free and the probe below
    // must meet a null one. The first call makes 1024 slots; with 512 labels present, 513 * 2 =
    // 1026 exceeds 1024 and the table doubles to 2048.
    if ((m_entries.size() + 1) * 2 > m_slotMask + 1
        && !Rehash(m_slots ? (m_slotMask + 1) * 2 : 1024))
        return nullptr;
    uint64_t slot = SlotOf(rva, m_slotMask);
    while (AddressLabel* label = m_slots[slot]) {
        if (label->rva == rva)
            return label;
        slot = (slot + 1) & m_slotMask;
    }
    AddressLabel* label = NewLabel(rva);
    // The probe ended on this free slot and NewLabel does not touch the table, so the label can go
    // straight in.
    if (label)
        m_slots[slot] = label;
    return label;
}

void DisassembledProgram::LabelMap::SortIfNeeded() const
{
    // Sorting waits until the entries are read in order, which keeps adding a plain append. It
    // reorders the entries in place, so an iterator taken before a later out-of-order add may then
    // mark another entry.
    if (m_sorted)
        return;
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    m_sorted = true;
}

DisassembledProgram::LabelMap::const_iterator DisassembledProgram::LabelMap::begin() const
{
    SortIfNeeded();
    return m_entries.begin();
}

DisassembledProgram::LabelMap::const_iterator DisassembledProgram::LabelMap::find(uint32_t rva) const
{
    SortIfNeeded();
    const const_iterator first = m_entries.begin();
    const const_iterator last = m_entries.end();
    // Finds the first entry not below rva, which is its own or the next higher one. With entries
    // 0x10, 0x20 and 0x30, a search for 0x25 lands on 0x30 and returns the end.
    const const_iterator it = std::lower_bound(
        first, last, rva, [](const Entry& entry, uint32_t key) { return entry.first < key; });
    return it != last && it->first == rva ? it : last;
}

AddressLabel* DisassembledProgram::LabelMap::at(uint32_t rva) const
{
    const const_iterator it = find(rva);
    if (it == end())
        throw std::out_of_range("no label at this address");
    return it->second;
}

template <class Keep>
void DisassembledProgram::LabelMap::Retain(Keep keep)
{
    SortIfNeeded();
    // Kept entries move down over dropped ones. kept never passes i, so no entry is overwritten
    // before it was looked at, and the order survives.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < m_entries.size(); ++i) {
        if (keep(m_entries[i].second))
            m_entries[kept++] = m_entries[i];
    }
    // Shrinking only lowers the size: nothing is allocated.
    m_entries.Resize(kept, Entry{0, nullptr});
    // Emptying single slots would cut the probe runs that pass over them, so the table is filled
    // anew at its old size.
    if (m_slots)
        FillSlots();
}

DisassembledProgram::DisassembledProgram(ExecutableKind kind)
    : m_kind(kind)
{
}

DisassembledProgram::~DisassembledProgram()
{
    // Frees by owner instead of walking m_instructions, because that list may hold the same cached
    // byte instruction many times.
    for (ProgramInstruction* block : m_instructionBlocks)
        delete[] block;
    if (m_byteCache) {
        for (int i = 0; i < 256; ++i)
            delete m_byteCache[i];
        delete[] m_byteCache;
    }
    m_instructions.Release();
    // Non-null only when the encoded program was never taken.
    delete m_direct;
}

ProgramInstruction* DisassembledProgram::NewInstruction()
{
    ProgramInstruction* insn =
        NextInBlocks(&m_instructionBlocks, &m_usedInBlock, kBlockInstructions);
    if (insn)
        ++m_usedInBlock;
    return insn;
}

bool DisassembledProgram::AppendInstruction(ProgramInstruction* insn)
{
    // An instruction whose append fails stays in its block until the
    // program goes; a shared single-byte one stays in the cache.
    return m_instructions.Append(&insn, 1);
}

bool DisassembledProgram::AppendNew(uint32_t header, uint32_t value, AddressLabel* label,
                                    const uint8_t* bytes, uint16_t armOp, uint16_t opSize)
{
    // opSize is left out on this route: here only TrimLabels reads it, and that works on stored
    // instructions.
    if (m_direct)
        return PutDirectly(header, value, label, bytes, armOp);
    ProgramInstruction* insn = NewInstruction();
    if (!insn)
        return false;
    insn->header = header;
    insn->value = value;
    insn->label = label;
    insn->bytes = bytes;
    insn->armOp = armOp;
    insn->opSize = opSize;
    return AppendInstruction(insn);
}

bool DisassembledProgram::AppendOrigin(uint32_t rva)
{
    return AppendNew(ProgramInstruction::ORIGIN, rva, nullptr);
}

bool DisassembledProgram::AppendPeRelocs()
{
    return AppendNew(ProgramInstruction::PE_RELOCS, 0, nullptr);
}

bool DisassembledProgram::AppendElfRelocs()
{
    return AppendNew(ProgramInstruction::ELF_RELOCS, 0, nullptr);
}

bool DisassembledProgram::AppendElfArmRelocs()
{
    return AppendNew(ProgramInstruction::ELF_ARM_RELOCS, 0, nullptr);
}

bool DisassembledProgram::BuildByteCache()
{
    ProgramInstruction** cache = new (std::nothrow) ProgramInstruction*[256]();
    if (!cache)
        return false;
    for (uint32_t i = 0; i < 256; ++i) {
        cache[i] = new (std::nothrow) ProgramInstruction;
        // Undoes a half-built cache, so m_byteCache is either null or has all 256 entries.
        if (!cache[i]) {
            for (uint32_t j = 0; j < i; ++j)
                delete cache[j];
            delete[] cache;
            return false;
        }
        // The byte sits above the four kind bits: 0x41 gives 0x410 plus SINGLE_BYTE. One
        // instruction serves every occurrence of its byte, so it must not be changed later.
        cache[i]->header = i * 16 + ProgramInstruction::SINGLE_BYTE;
    }
    m_byteCache = cache;
    return true;
}

bool DisassembledProgram::AppendByte(uint8_t value)
{
    if (m_direct)
        return m_direct->PutCopy(1, &value);
    if (!m_byteCache && !BuildByteCache())
        return false;
    return AppendInstruction(m_byteCache[value]);
}

bool DisassembledProgram::AppendBytes(const uint8_t* data, uint32_t count)
{
    if (m_direct)
        return m_direct->PutCopy(count, data);
    return AppendNew(ProgramInstruction::BYTE_RUN, count, nullptr, data);
}

bool DisassembledProgram::AppendLabelReference(uint32_t kind, AddressLabel* label)
{
    if (!label)
        LogLine(LogLevel_ERROR, kUnreachable);
    // Without direct encoding a null label is stored all the same, and BuildEncodedProgram fails
    // when it meets it. An earlier label failure makes the result false even though this
    // instruction was added.
    return AppendNew(kind, 0, label) && !m_labelsFailed;
}

bool DisassembledProgram::AppendRel32(AddressLabel* label)
{
    return AppendLabelReference(ProgramInstruction::REL32, label);
}

bool DisassembledProgram::AppendAbs32(AddressLabel* label)
{
    return AppendLabelReference(ProgramInstruction::ABS32, label);
}

bool DisassembledProgram::AppendRel32Arm(uint16_t op, AddressLabel* label, const uint8_t* opBytes,
                                         uint16_t opSize)
{
    if (!label) {
        LogLine(LogLevel_ERROR, kUnreachable);
        LogLine(LogLevel_ERROR, kUnreachable);
    }
    // The branch's own bytes and their size travel with the reference so that TrimLabels can turn
    // it back into a byte run.
    return AppendNew(ProgramInstruction::REL32_ARM, 0, label, opBytes, op, opSize)
        && !m_labelsFailed;
}

bool DisassembledProgram::AppendRel32To(uint32_t targetRva)
{
    if (m_direct)
        return m_direct->PutRel32(targetRva);
    AddressLabel* label = GetOrAddRel32Label(targetRva);
    return label && AppendRel32(label);
}

bool DisassembledProgram::AppendAbs32To(uint32_t targetRva)
{
    if (m_direct)
        return m_direct->PutAbs32(targetRva);
    AddressLabel* label = GetOrAddAbs32Label(targetRva);
    return label && AppendAbs32(label);
}

bool DisassembledProgram::AppendRel32ArmTo(uint16_t op, uint32_t targetRva, const uint8_t* opBytes,
                                           uint16_t opSize)
{
    if (m_direct)
        return m_direct->PutRel32Arm(op, targetRva);
    AddressLabel* label = GetOrAddRel32Label(targetRva);
    return label && AppendRel32Arm(op, label, opBytes, opSize);
}

AddressLabel* DisassembledProgram::GetOrAddLabel(LabelMap& map, uint32_t rva)
{
    AddressLabel* label = map.GetOrAdd(rva);
    if (!label) {
        // Never cleared again, so a caller that overlooks this null still sees its later label
        // appends fail.
        m_labelsFailed = true;
        return nullptr;
    }
    // Counts lookups, not appended instructions. TrimLabels compares this with its threshold, so a
    // label should be looked up once for each reference appended.
    ++label->count;
    return label;
}

AddressLabel* DisassembledProgram::GetOrAddRel32Label(uint32_t rva)
{
    return GetOrAddLabel(m_rel32Labels, rva);
}

AddressLabel* DisassembledProgram::GetOrAddAbs32Label(uint32_t rva)
{
    return GetOrAddLabel(m_abs32Labels, rva);
}

void DisassembledProgram::NumberLabels(LabelMap& map)
{
    int32_t index = 0;
    // Walking the map sorts it first: labels added as 0x3000, 0x1000, 0x2000 get the numbers 2, 0,
    // 1.
    for (const auto& entry : map) {
        if (entry.second->index != -1)
            LogLine(LogLevel_ERROR, kUnreachable);
        entry.second->index = index++;
    }
}

void DisassembledProgram::NumberLabelsInOrder()
{
    // Each map counts from 0 on its own, so an address referenced both ways has two labels,
    // possibly with different numbers.
    NumberLabels(m_abs32Labels);
    NumberLabels(m_rel32Labels);
}

bool DisassembledProgram::TrimLabels()
{
    if (m_kind != ELF_32_ARM)
        return true;
    LogLine(LogLevel_DEBUG, "TrimLabels: threshold " + std::to_string(kTrimThreshold));

    // Turn the ARM references to seldom-used labels back into their bytes
    // first, while every label is still alive; only then drop the labels.
    // A label that some other reference still uses is kept.
    std::set<const AddressLabel*> stillUsed;
    ProgramInstruction** list = m_instructions.data();
    for (uint64_t i = 0; i < m_instructions.size(); ++i) {
        ProgramInstruction* insn = list[i];
        // A REL32 instruction carries no bytes to return to, so its label has to stay even with a
        // low count. With the threshold at 5, a label counted five times is seldom used and one
        // counted six times is not.
        if (insn->kind() == ProgramInstruction::REL32 && insn->label
            && insn->label->count <= kTrimThreshold) {
            try {
                stillUsed.insert(insn->label);
            } catch (const std::bad_alloc&) {
                return false;
            }
            continue;
        }
        if (insn->kind() != ProgramInstruction::REL32_ARM || !insn->label
            || insn->label->count > kTrimThreshold)
            continue;
        if (insn->opSize == 0)
            return false;
        // The instruction is the program's own (never a shared single
        // byte), so it becomes the byte run in place.
        insn->header = ProgramInstruction::BYTE_RUN;
        // bytes already points at the branch, so the length completes the run: opSize 4 becomes a
        // run of four bytes.
        insn->value = insn->opSize;
        insn->label = nullptr;
        insn->armOp = 0;
        insn->opSize = 0;
    }

    // By now no ARM reference points at a label about to be dropped. The labels that stay keep
    // their index, so numbers given before trimming may have gaps.
    m_rel32Labels.Retain([&stillUsed](const AddressLabel* label) {
        return label->count > kTrimThreshold || stillUsed.count(label) != 0;
    });
    return true;
}

uint64_t DisassembledProgram::instruction_count() const
{
    return m_instructions.size();
}

const ProgramInstruction* DisassembledProgram::instruction(uint64_t i) const
{
    return i < m_instructions.size() ? m_instructions.data()[i] : nullptr;
}

EncodedProgram* DisassembledProgram::BuildEncodedProgram() const
{
    EncodedProgram* encoded = new (std::nothrow) EncodedProgram;
    if (!encoded)
        return nullptr;
    // The loop below names labels by index alone, so their addresses go in first.
    // NumberLabelsInOrder must have run, because an unnumbered label still has index -1.
    bool ok = PutLabelAddresses(encoded);

    const ProgramInstruction* const* list = m_instructions.data();
    for (uint64_t i = 0; ok && i < m_instructions.size(); ++i) {
        const ProgramInstruction* insn = list[i];
        switch (insn->kind()) {
        case ProgramInstruction::ORIGIN:
            ok = encoded->PutOrigin(insn->value);
            break;
        case ProgramInstruction::PE_RELOCS:
            ok = encoded->PutPeRelocTable(m_kind);
            break;
        case ProgramInstruction::ELF_RELOCS:
            ok = encoded->PutElfRelocTable();
            break;
        case ProgramInstruction::SINGLE_BYTE: {
            // The byte exists only inside the header, so a local gives PutCopy an address to read
            // from.
            const uint8_t value = insn->byteValue();
            ok = encoded->PutCopy(1, &value);
            break;
        }
        case ProgramInstruction::REL32:
            ok = insn->label && encoded->PutRel32(static_cast<uint32_t>(insn->label->index));
            break;
        case ProgramInstruction::ABS32:
            ok = insn->label && encoded->PutAbs32(static_cast<uint32_t>(insn->label->index));
            break;
        case ProgramInstruction::REL32_ARM:
            ok = insn->label
                && encoded->PutRel32Arm(insn->armOp, static_cast<uint32_t>(insn->label->index));
            break;
        case ProgramInstruction::ELF_ARM_RELOCS:
            ok = encoded->PutElfArmRelocTable();
            break;
        case ProgramInstruction::BYTE_RUN:
            ok = encoded->PutCopy(insn->value, insn->bytes);
            break;
        default:
            LogLine(LogLevel_ERROR, std::string(kUnreachable) + "Unknown Insn OP kind");
            break;
        }
    }
    // One failed put discards everything, so the caller gets a whole program or null.
    if (!ok) {
        delete encoded;
        return nullptr;
    }
    return encoded;
}

bool DisassembledProgram::PutLabelAddresses(EncodedProgram* encoded) const
{
    encoded->set_image_base(m_imageBase);
    for (const auto& entry : m_abs32Labels) {
        if (!encoded->SetAbs32LabelRva(entry.second->index, entry.second->rva))
            return false;
    }
    for (const auto& entry : m_rel32Labels) {
        if (!encoded->SetRel32LabelRva(entry.second->index, entry.second->rva))
            return false;
    }
    // Comes after the last address of both kinds has been set.
    encoded->FinishLabels();
    return true;
}

bool DisassembledProgram::EncodeDirectly(const uint8_t* image, uint64_t imageLength)
{
    // A second call keeps the program already begun and reports true.
    if (!m_direct) {
        m_direct = new (std::nothrow) EncodedProgram;
        if (m_direct) {
            m_direct->ReferToImageBytes(image, imageLength);
            m_direct->ReserveForImage(imageLength);
        }
    }
    return m_direct != nullptr;
}

// The same calls, in the same order, as BuildEncodedProgram makes for the
// instruction; a reference holds its target RVA until labels are numbered.
bool DisassembledProgram::PutDirectly(uint32_t header, uint32_t value, AddressLabel* label,
                                      const uint8_t* bytes, uint16_t armOp)
{
    switch (header & 0xF) {
    case ProgramInstruction::ORIGIN:
        return m_direct->PutOrigin(value);
    case ProgramInstruction::PE_RELOCS:
        return m_direct->PutPeRelocTable(m_kind);
    case ProgramInstruction::ELF_RELOCS:
        return m_direct->PutElfRelocTable();
    case ProgramInstruction::ELF_ARM_RELOCS:
        return m_direct->PutElfArmRelocTable();
    case ProgramInstruction::BYTE_RUN:
        return m_direct->PutCopy(value, bytes);
    case ProgramInstruction::REL32:
        return label && m_direct->PutRel32(label->rva);
    case ProgramInstruction::REL32_ARM:
        return label && m_direct->PutRel32Arm(armOp, label->rva);
    case ProgramInstruction::ABS32:
        return label && m_direct->PutAbs32(label->rva);
    default:
        LogLine(LogLevel_ERROR, std::string(kUnreachable) + "Unknown Insn OP kind");
        return true;
    }
}

EncodedProgram* DisassembledProgram::TakeEncodedProgram()
{
    EncodedProgram* encoded = m_direct;
    // Ownership leaves this object before anything can fail, so the destructor does not free the
    // program again and a second call returns null.
    m_direct = nullptr;
    if (!encoded)
        return nullptr;
    encoded->set_image_base(m_imageBase);
    // Numbering has to wait for the last reference, since one more low target would shift the
    // number of each label above it.
    if (m_labelsFailed || !encoded->NumberReferencedLabels()) {
        delete encoded;
        return nullptr;
    }
    return encoded;
}

PatchStatus TrimProgramLabels(DisassembledProgram* program)
{
    // A null program counts as a failed trim. The catch covers allocations outside the guard
    // inside TrimLabels, such as building its log text.
    try {
        return program && program->TrimLabels() ? PATCH_OK : PATCH_TRIM_FAILED;
    } catch (const std::bad_alloc&) {
        return PATCH_TRIM_FAILED;
    }
}

PatchStatus EncodeDisassembledProgram(DisassembledProgram* program, EncodedProgram** output)
{
    *output = nullptr;
    if (!program)
        return PATCH_FAILED;
    try {
        *output = program->encodes_directly() ? program->TakeEncodedProgram() : program->BuildEncodedProgram();
    } catch (const std::bad_alloc&) {
        *output = nullptr;
    }
    return *output ? PATCH_OK : PATCH_FAILED;
}

void DeleteDisassembledProgram(DisassembledProgram* program)
{
    delete program;
}

} // namespace binpatch
