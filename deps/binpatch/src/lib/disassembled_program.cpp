/*
 * Builds an in-memory list of instructions for one executable and turns it into an EncodedProgram.
 * Callers first obtain labels by address, then append raw bytes, markers and label references in
 * output order. TrimLabels may then drop rarely used labels, NumberLabelsInOrder gives the
 * remaining ones their indexes, and BuildEncodedProgram writes label tables and instructions out.
 * Numbering has to follow trimming, or the removed labels leave gaps in the indexes. The program
 * owns its labels and instructions, and the free functions at the end wrap these steps with status
 * codes.
 */
#include "disassembled_program.h"

#include <new>
#include <set>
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

// Tells the shared instructions of the byte cache from those allocated one by one; only the latter
// may be deleted through the list.
bool IsSingleByte(const ProgramInstruction* insn)
{
    return insn->kind() == ProgramInstruction::SINGLE_BYTE;
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableKind kind)
    : m_kind(kind)
{
}

DisassembledProgram::~DisassembledProgram()
{
    // This walk reads the kind of every instruction, cached ones included, so it has to come
    // before the cache is freed. A byte value appended many times puts the same pointer in the
    // list many times, hence the skip here and the single delete below.
    for (uint64_t i = 0; i < m_instructions.size(); ++i) {
        ProgramInstruction* insn = m_instructions.data()[i];
        if (!IsSingleByte(insn))
            delete insn;
    }
    if (m_byteCache) {
        for (int i = 0; i < 256; ++i)
            delete m_byteCache[i];
        delete[] m_byteCache;
    }
    for (auto& entry : m_rel32Labels)
        delete entry.second;
    for (auto& entry : m_abs32Labels)
        delete entry.second;
    m_instructions.Release();
}

// Takes ownership of insn even on failure: an instruction the list could not store is deleted
// here, unless it belongs to the byte cache.
bool DisassembledProgram::AppendInstruction(ProgramInstruction* insn)
{
    if (m_instructions.Append(&insn, 1))
        return true;
    if (!IsSingleByte(insn))
        delete insn;
    return false;
}

// The label and bytes pointers are stored as given, without copying what they point to.
// BuildEncodedProgram reads the bytes again, so the caller's buffer has to stay alive until then.
bool DisassembledProgram::AppendNew(uint32_t header, uint32_t value, AddressLabel* label,
                                    const uint8_t* bytes, uint16_t armOp, uint16_t opSize)
{
    ProgramInstruction* insn = new (std::nothrow) ProgramInstruction;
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

// Creates one instruction for each of the 256 byte values, so that single bytes need no allocation
// of their own. m_byteCache is set only once all of them exist; a failure part way frees those
// already made and leaves it null, and the next AppendByte tries again.
bool DisassembledProgram::BuildByteCache()
{
    ProgramInstruction** cache = new (std::nothrow) ProgramInstruction*[256]();
    if (!cache)
        return false;
    for (uint32_t i = 0; i < 256; ++i) {
        cache[i] = new (std::nothrow) ProgramInstruction;
        if (!cache[i]) {
            for (uint32_t j = 0; j < i; ++j)
                delete cache[j];
            delete[] cache;
            return false;
        }
        // The byte value sits above the low four bits, which hold the kind: value 65 gives 1040 +
        // SINGLE_BYTE.
        cache[i]->header = i * 16 + ProgramInstruction::SINGLE_BYTE;
    }
    m_byteCache = cache;
    return true;
}

bool DisassembledProgram::AppendByte(uint8_t value)
{
    if (!m_byteCache && !BuildByteCache())
        return false;
    return AppendInstruction(m_byteCache[value]);
}

bool DisassembledProgram::AppendBytes(const uint8_t* data, uint32_t count)
{
    return AppendNew(ProgramInstruction::BYTE_RUN, count, nullptr, data);
}

bool DisassembledProgram::AppendLabelReference(uint32_t kind, AddressLabel* label)
{
    if (!label)
        LogLine(LogLevel_ERROR, kUnreachable);
    // A null label is still appended, and BuildEncodedProgram later fails on it. Once
    // m_labelsFailed is set by a failed label allocation, this returns false even for a good
    // label.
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

// opBytes and opSize keep the original encoding of the instruction, so that TrimLabels can put it
// back as plain bytes.
bool DisassembledProgram::AppendRel32Arm(uint16_t op, AddressLabel* label, const uint8_t* opBytes,
                                         uint16_t opSize)
{
    if (!label) {
        LogLine(LogLevel_ERROR, kUnreachable);
        LogLine(LogLevel_ERROR, kUnreachable);
    }
    return AppendNew(ProgramInstruction::REL32_ARM, 0, label, opBytes, op, opSize)
        && !m_labelsFailed;
}

// Returns the one label for rva in this map and raises its count on each call, so three calls with
// the same rva yield one label and add three to its count. TrimLabels compares that count with its
// threshold. The map's owner keeps the label; callers must not delete it.
AddressLabel* DisassembledProgram::GetOrAddLabel(LabelMap& map, uint32_t rva)
{
    auto it = map.find(rva);
    if (it == map.end()) {
        AddressLabel* label = new (std::nothrow) AddressLabel;
        if (!label) {
            m_labelsFailed = true;
            return nullptr;
        }
        label->rva = rva;
        try {
            it = map.emplace(rva, label).first;
        } catch (const std::bad_alloc&) {
            // The map did not take the label, so nothing else would free it.
            delete label;
            m_labelsFailed = true;
            return nullptr;
        }
    }
    ++it->second->count;
    return it->second;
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
    for (auto& entry : map) {
        // An index of -1 marks a label not yet numbered; numbering a map twice is logged.
        if (entry.second->index != -1)
            LogLine(LogLevel_ERROR, kUnreachable);
        entry.second->index = index++;
    }
}

void DisassembledProgram::NumberLabelsInOrder()
{
    NumberLabels(m_abs32Labels);
    NumberLabels(m_rel32Labels);
}

// Only ELF_32_ARM programs are trimmed, and only their rel32 labels; a count equal to the
// threshold still counts as seldom used.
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
        // A REL32 instruction carries no original bytes to fall back on, so its label has to
        // survive. ARM references to that same label are still turned into bytes.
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
        ProgramInstruction* run = new (std::nothrow) ProgramInstruction;
        if (!run)
            return false;
        run->header = ProgramInstruction::BYTE_RUN;
        run->bytes = insn->bytes;
        run->value = insn->opSize;
        // The replacement takes the same slot, so the order of the output is unchanged.
        list[i] = run;
        delete insn;
    }

    for (auto it = m_rel32Labels.begin(); it != m_rel32Labels.end();) {
        if (it->second->count <= kTrimThreshold && !stillUsed.count(it->second)) {
            delete it->second;
            // erase returns the next entry, since the iterator to the erased one is no longer
            // valid.
            it = m_rel32Labels.erase(it);
        } else {
            ++it;
        }
    }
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

// Returns a new object that the caller owns, or null when a step reports failure. The labels need
// their indexes from NumberLabelsInOrder beforehand, as both the tables and the references are
// written by index.
EncodedProgram* DisassembledProgram::BuildEncodedProgram() const
{
    EncodedProgram* encoded = new (std::nothrow) EncodedProgram;
    if (!encoded)
        return nullptr;
    encoded->set_image_base(m_imageBase);

    bool ok = true;
    for (const auto& entry : m_abs32Labels) {
        if (!encoded->SetAbs32LabelRva(entry.second->index, entry.second->rva)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        for (const auto& entry : m_rel32Labels) {
            if (!encoded->SetRel32LabelRva(entry.second->index, entry.second->rva)) {
                ok = false;
                break;
            }
        }
    }
    // The label tables are completed before the first instruction is put.
    if (ok)
        encoded->FinishLabels();

    const ProgramInstruction* const* list = m_instructions.data();
    // Testing ok in the condition ends the loop at the first instruction that fails.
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
    if (!ok) {
        delete encoded;
        return nullptr;
    }
    return encoded;
}

// Containers and strings used while trimming can throw std::bad_alloc; it becomes a status here,
// as does a null program.
PatchStatus TrimProgramLabels(DisassembledProgram* program)
{
    try {
        return program && program->TrimLabels() ? PATCH_OK : PATCH_TRIM_FAILED;
    } catch (const std::bad_alloc&) {
        return PATCH_TRIM_FAILED;
    }
}

// output must not be null. It receives the new program on PATCH_OK and null in every other case.
PatchStatus EncodeDisassembledProgram(DisassembledProgram* program, EncodedProgram** output)
{
    *output = nullptr;
    if (!program)
        return PATCH_FAILED;
    try {
        *output = program->BuildEncodedProgram();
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
