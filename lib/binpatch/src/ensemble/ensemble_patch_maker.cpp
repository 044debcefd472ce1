#include "ensemble_patch_maker.h"

#include "binarydiff.h"
#include "crc.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "ensemble_patch.h"
#include "executable_detection.h"
#include "executable_elements.h"
#include "freedmemory.h"
#include "label_matcher.h"
#include "lzmaioout.h"
#include "patcher_x86_32.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace binpatch {

namespace {

struct ProgramDeleter {
    void operator()(DisassembledProgram* program) const { DeleteDisassembledProgram(program); }
    void operator()(EncodedProgram* program) const { DeleteEncodedProgram(program); }
};
using Disassembled = std::unique_ptr<DisassembledProgram, ProgramDeleter>;
using Encoded = std::unique_ptr<EncodedProgram, ProgramDeleter>;

// A disassembled and trimmed image, or null.
Disassembled Disassemble(const uint8_t* image, uint64_t length)
{
    DisassembledProgram* program = nullptr;
    if (DisassembleExecutable(image, static_cast<size_t>(length), &program) != PATCH_OK)
        return nullptr;
    Disassembled owned(program);
    if (TrimProgramLabels(owned.get()) != PATCH_OK)
        return nullptr;
    return owned;
}

// How the element and final diffs store their areas. Though the body is
// compressed as a whole, areas compressed each with settings for its kind of
// data make smaller patches, and the applier then holds them compressed.
constexpr uint32_t kBodyDiffMethod = kDiffThreeLzma2Blocks;

// A patch whose diffs compress to very little (a few changed bytes in a
// large file) is smaller in its compact form, made for small bodies only
// whose diffs make a bounded number of bytes, and kept when it is smaller:
// each block of a diff costs its own framing and a coder that starts cold,
// and the body's block cannot compress a block further. The compact form
// stores a diff that makes few bytes uncompressed, the body's block
// compressing it with the rest (zero runs in the longest matches, changed
// bytes as literals without context), and keeps a large diff's areas in
// blocks whose zero runs come out as equal chunks, which the body's block
// takes in matches: a long zero run then costs little more than the coder's
// start on it. Where the second way wins depends on the data: on a whole
// file with a few changed bytes from about 700 KB on, on an unchanged one
// from about 350 KB.
constexpr uint64_t kCompactBodyLimit = 4u << 10;
constexpr uint64_t kCompactNewBytesLimit = 16u << 20;
constexpr uint64_t kEnclosedNewBytes = 768u << 10;
constexpr Lzma2EncoderTuning kCompactBodyTuning = {0, 0, 0, 273, 1u << 20, true};

bool Diff(const ByteSink& from, const ByteSink& to, ByteSink* diff, uint32_t method)
{
    ByteSource old(from);
    ByteSource target(to);
    return CreateBinaryDiff(&old, &target, diff, false, method);
}

// True when the patch turns old into exactly target.
bool Rebuilds(const uint8_t* old, uint64_t oldLength, const uint8_t* target, uint64_t targetLength,
              const ByteSink& patch)
{
    ByteSource oldSource(old, oldLength);
    ByteSource patchSource(patch);
    ByteSink output;
    return ApplyEnsemblePatchStreams(&oldSource, &patchSource, &output, targetLength) == PATCH_OK
        && output.size() == targetLength && (targetLength == 0 || std::memcmp(output.data(), target, targetLength) == 0);
}

// Runs when the element diff is about to start (the elements are added and
// their streams put together) and when it is done (before the final diff).
struct MakerSteps {
    std::function<void()> beforeElementDiff = [] {};
    std::function<void()> beforeFinalDiff = [] {};
};

// The parts of a patch before they are put together.
class PatchParts {
public:
    PatchParts(const uint8_t* old, uint64_t oldLength, const uint8_t* target, uint64_t targetLength)
        : m_old(old)
        , m_oldLength(oldLength)
        , m_target(target)
        , m_targetLength(targetLength)
    {
    }

    // Adds the pair as an element when the new element rebuilds byte for
    // byte; false leaves the parts as they were.
    bool AddElement(const ExecutableElement& oldElement, const ExecutableElement& newElement)
    {
        if (oldElement.offset > UINT32_MAX || oldElement.length > UINT32_MAX)
            return false;
        // The old element's transformed form, made the way the applier makes it.
        PatcherX86_32 patcher(m_old, m_oldLength);
        ByteSink description;
        if (!description.WriteVarint32(static_cast<uint32_t>(oldElement.offset))
            || !description.WriteVarint32(static_cast<uint32_t>(oldElement.length)))
            return false;
        ByteSource descriptionSource(description);
        ByteSourceSet noParameters;
        ByteSinkSet transformed;
        if (patcher.ReadElementParameters(&descriptionSource) != PATCH_OK
            || patcher.TransformElement(&noParameters, &transformed) != PATCH_OK)
            return false;

        // The new element's program, numbered after the old one's.
        Disassembled oldProgram = Disassemble(m_old + oldElement.offset, oldElement.length);
        Disassembled newProgram = Disassemble(m_target + newElement.offset, newElement.length);
        if (!oldProgram || !newProgram || !LabelMatcher::Match(*oldProgram, newProgram.get()))
            return false;
        oldProgram.reset();
        EncodedProgram* encodedRaw = nullptr;
        if (EncodeDisassembledProgram(newProgram.get(), &encodedRaw) != PATCH_OK)
            return false;
        Encoded encoded(encodedRaw);
        newProgram.reset();
        ByteSinkSet corrected;
        if (WriteEncodedProgram(encoded.get(), &corrected) != PATCH_OK)
            return false;
        encoded.reset();

        // What the applier will rebuild from it: the program read back from
        // its streams and assembled.
        ByteSink rebuilt;
        if (!Rebuild(&corrected, &rebuilt) || rebuilt.size() != newElement.length
            || std::memcmp(rebuilt.data(), m_target + newElement.offset, rebuilt.size()) != 0)
            return false;

        if (!m_elements.Append(oldElement) || !m_predicted.WriteNestedSet(&m_empty)
            || !m_transformed.WriteNestedSet(&transformed) || !m_corrected.WriteNestedSet(&corrected)
            || !m_rebuilt.Append(newElement))
            return false;
        m_rebuiltLength += newElement.length;
        return true;
    }

    uint64_t element_count() const { return m_elements.size(); }

    // Puts the patch together, running the steps on the way.
    bool Finish(ByteSink* patch, const MakerSteps& steps)
    {
        const uint64_t finalInputSize = m_oldLength + m_rebuiltLength;
        if (finalInputSize > UINT32_MAX)
            return false;
        ByteSinkSet body;
        body.SetCount(kEnsembleBodyStreams);
        ByteSink* descriptions = body.stream(0);
        bool ok = descriptions->WriteBoundedSizeVarint32(m_elements.size());
        for (const ExecutableElement& element : m_elements)
            ok = ok && descriptions->WriteVarint32(static_cast<uint32_t>(element.kind));
        for (const ExecutableElement& element : m_elements) {
            ok = ok && descriptions->WriteVarint32(static_cast<uint32_t>(element.offset))
                && descriptions->WriteVarint32(static_cast<uint32_t>(element.length));
        }
        ByteSink predicted;
        ByteSink transformed;
        ByteSink corrected;
        ok = ok && m_predicted.SerializeTo(&predicted) && m_transformed.SerializeTo(&transformed)
            && m_corrected.SerializeTo(&corrected);
        // The parameters are predicted right: their diff changes nothing.
        ok = ok && Diff(predicted, predicted, body.stream(1), kDiffUncompressed);
        ReturnFreedMemory();
        steps.beforeElementDiff();
        ok = ok && Diff(transformed, corrected, body.stream(2), kBodyDiffMethod);
        if (!ok)
            return false;
        transformed.Release();
        corrected.Release();
        steps.beforeFinalDiff();
        ReturnFreedMemory();
        {
            // The final diff runs from the old file followed by the rebuilt
            // elements (the same bytes as the new elements), put together
            // only now that the element diff is done.
            ByteSink joined;
            bool joinedOk = joined.Reserve(finalInputSize) && joined.Write(m_old, m_oldLength);
            for (const ExecutableElement& element : m_rebuilt)
                joinedOk = joinedOk && joined.Write(m_target + element.offset, element.length);
            if (!joinedOk)
                return false;
            ByteSource finalInput(joined);
            ByteSource target(m_target, m_targetLength);
            if (!CreateBinaryDiff(&finalInput, &target, body.stream(3), false, kBodyDiffMethod))
                return false;
        }
        ByteSink serialised;
        ByteSink header;
        if (!body.SerializeTo(&serialised) || !header.WriteVarint32(kEnsemblePatchMagic)
            || !header.WriteVarint32(kEnsemblePatchVersion) || !header.WriteVarint32(ComputeCrc32(m_old, m_oldLength))
            || !header.WriteVarint32(ComputeCrc32(m_target, m_targetLength))
            || !header.WriteVarint32(static_cast<uint32_t>(finalInputSize)))
            return false;
        ByteSink made;
        if (!made.Write(header.data(), header.size())
            || !WriteLzma2Block(serialised.data(), serialised.size(), &made))
            return false;
        // Which diffs are better kept in blocks depends on their changed
        // bytes as much as on their size, so the compact form is made with
        // either bound and the smaller kept (once where both bounds give the
        // diffs the same forms). It is checked like the element form: it
        // must rebuild the new file.
        const ByteSink* kept = &made;
        ByteSink compact[2];
        std::vector<StoredDiffForm> forms[2];
        const uint64_t enclosedFrom[2] = {kEnclosedNewBytes, kEnclosedNewBytes / 4};
        for (int i = 0; i < 2; ++i) {
            if (!CompactForms(serialised, enclosedFrom[i], &forms[i]) || (i == 1 && forms[1] == forms[0]))
                break;
            if (compact[i].Write(header.data(), header.size()) && CompactBody(serialised, forms[i], &compact[i])
                && compact[i].size() < kept->size()
                && Rebuilds(m_old, m_oldLength, m_target, m_targetLength, compact[i]))
                kept = &compact[i];
        }
        return patch->Write(kept->data(), kept->size());
    }

private:
    // The new size in the header of the diff at the source's cursor.
    static bool DiffNewSize(ByteSource diff, uint32_t* newSize)
    {
        uint8_t method = 0;
        return diff.Read(&method, 1) && diff.ReadVarint32(newSize);
    }

    // How the compact form stores each diff of the body (streams 1 on), from
    // what the diffs make as their headers say, before anything is decoded:
    // those that make enclosedFrom bytes or more in blocks of their own, the
    // others uncompressed. False when the body is not small enough to try.
    static bool CompactForms(const ByteSink& serialised, uint64_t enclosedFrom, std::vector<StoredDiffForm>* forms)
    {
        forms->clear();
        ByteSourceSet streams;
        if (serialised.size() > kCompactBodyLimit || !streams.Init(serialised.data(), serialised.size()))
            return false;
        uint64_t newBytes = 0;
        for (uint64_t i = 1; i < streams.count(); ++i) {
            uint32_t newSize = 0;
            if (!DiffNewSize(*streams.stream(i), &newSize))
                return false;
            newBytes += newSize;
            forms->push_back(newSize >= enclosedFrom ? StoredDiffForm::kForEnclosingBlock
                                                     : StoredDiffForm::kUncompressed);
        }
        return newBytes <= kCompactNewBytesLimit;
    }

    // Appends the body's block with its diffs stored in the given forms (from
    // CompactForms) and compressed in one go.
    static bool CompactBody(const ByteSink& serialised, const std::vector<StoredDiffForm>& forms, ByteSink* block)
    {
        ByteSourceSet streams;
        if (!streams.Init(serialised.data(), serialised.size()) || forms.size() + 1 != streams.count())
            return false;
        ByteSinkSet compact;
        compact.SetCount(streams.count());
        ByteSource* descriptions = streams.stream(0);
        if (!compact.stream(0)->Write(descriptions->current(), descriptions->remaining()))
            return false;
        for (uint64_t i = 1; i < streams.count(); ++i) {
            ByteSource* stream = streams.stream(i);
            // A diff's control area is far smaller than what it makes.
            if (!StoreBinaryDiff(stream, compact.stream(i), 2 * kCompactNewBytesLimit, forms[i - 1])
                || !stream->empty())
                return false;
        }
        ByteSink bytes;
        return compact.SerializeTo(&bytes) && WriteLzma2Block(bytes.data(), bytes.size(), block, kCompactBodyTuning);
    }

    // Assembles the program the way the applier will: read back from its
    // serialised streams. The program's sinks hold the same bytes afterwards.
    static bool Rebuild(ByteSinkSet* program, ByteSink* rebuilt)
    {
        ByteSink bytes;
        ByteSourceSet streams;
        if (!program->SerializeTo(&bytes) || !streams.Init(bytes.data(), bytes.size()))
            return false;
        PatcherX86_32 patcher(nullptr, 0);
        // A program of our own making: no bound.
        if (patcher.RebuildElement(&streams, rebuilt, UINT64_MAX) != PATCH_OK || !streams.IsFullyConsumed())
            return false;
        for (uint64_t i = 0; i < program->count(); ++i) {
            const ByteSource* stream = streams.stream(i);
            if (!program->stream(i)->Write(stream->start(), stream->OriginalLength()))
                return false;
        }
        return true;
    }

    const uint8_t* m_old;
    uint64_t m_oldLength;
    const uint8_t* m_target;
    uint64_t m_targetLength;
    CheckedBuffer<ExecutableElement> m_elements;
    ByteSinkSet m_empty;
    ByteSinkSet m_predicted;
    ByteSinkSet m_transformed;
    ByteSinkSet m_corrected;
    // The new elements that were rebuilt byte for byte, in order.
    CheckedBuffer<ExecutableElement> m_rebuilt;
    uint64_t m_rebuiltLength = 0;
};

// Content samples of an element: hashes of the 16-byte windows whose hash
// has its low six bits clear, sorted. Alike elements share many of them,
// wherever their bytes moved.
std::vector<uint64_t> Samples(const uint8_t* data, const ExecutableElement& element)
{
    std::vector<uint64_t> samples;
    const uint8_t* p = data + element.offset;
    for (uint64_t i = 0; i + 16 <= element.length; ++i) {
        uint64_t hash = 1469598103934665603ull;
        for (int k = 0; k < 16; ++k)
            hash = (hash ^ p[i + k]) * 1099511628211ull;
        if ((hash & 63) == 0)
            samples.push_back(hash);
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

uint64_t SharedSamples(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b)
{
    uint64_t shared = 0;
    for (uint64_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    return shared;
}

// Each new element is paired with the old element of its kind that shares
// the most content with it (the closer length breaks ties); an old element
// may serve several new ones. New elements without an old one of their kind
// stay unpaired.
std::vector<std::pair<ExecutableElement, ExecutableElement>> PairElements(
    const uint8_t* oldData, const std::vector<ExecutableElement>& old, const uint8_t* targetData,
    const std::vector<ExecutableElement>& target)
{
    std::vector<std::vector<uint64_t>> oldSamples;
    for (const ExecutableElement& element : old)
        oldSamples.push_back(Samples(oldData, element));
    std::vector<std::pair<ExecutableElement, ExecutableElement>> pairs;
    for (const ExecutableElement& element : target) {
        const std::vector<uint64_t> samples = Samples(targetData, element);
        int64_t best = -1;
        uint64_t bestShared = 0;
        uint64_t bestDistance = 0;
        for (uint64_t i = 0; i < old.size(); ++i) {
            if (old[i].kind != element.kind)
                continue;
            const uint64_t shared = SharedSamples(oldSamples[i], samples);
            const uint64_t distance = old[i].length > element.length ? old[i].length - element.length
                                                                     : element.length - old[i].length;
            if (best < 0 || shared > bestShared || (shared == bestShared && distance < bestDistance)) {
                best = static_cast<int64_t>(i);
                bestShared = shared;
                bestDistance = distance;
            }
        }
        if (best >= 0)
            pairs.emplace_back(old[static_cast<uint64_t>(best)], element);
    }
    return pairs;
}

PatchStatus MakePatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target, uint64_t targetLength,
                      const std::vector<std::pair<ExecutableElement, ExecutableElement>>& pairs, ByteSink* patch,
                      uint64_t* used, const MakerSteps& steps = MakerSteps())
{
    if (oldLength > UINT32_MAX)
        return PATCH_FAILED;
    PatchParts parts(old, oldLength, target, targetLength);
    for (const auto& pair : pairs)
        parts.AddElement(pair.first, pair.second);
    *used = parts.element_count();
    // Pairs of which none could be added would make the plain form again.
    if (!pairs.empty() && *used == 0)
        return PATCH_FAILED;
    return parts.Finish(patch, steps) ? PATCH_OK : PATCH_STREAM_ERROR;
}

// The patch without elements, made on a thread of its own while the caller
// works on the elements (here and now when no thread can be had). Its bytes
// do not depend on when it runs.
class PlainPatch {
public:
    PlainPatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target, uint64_t targetLength)
        : m_old(old)
        , m_oldLength(oldLength)
        , m_target(target)
        , m_targetLength(targetLength)
    {
    }

    // Only waits for a patch that was started.
    ~PlainPatch()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    PlainPatch(const PlainPatch&) = delete;
    PlainPatch& operator=(const PlainPatch&) = delete;

    void Start()
    {
        if (m_started)
            return;
        m_started = true;
        try {
            m_thread = std::thread([this] { Make(); });
        } catch (const std::system_error&) {
            Make();
        }
    }

    // Waits until the patch is made (makes it when it was not started);
    // PATCH_OK when it was.
    PatchStatus Wait()
    {
        if (!m_started) {
            m_started = true;
            Make();
        }
        if (m_thread.joinable())
            m_thread.join();
        return m_status;
    }

    // The patch, once Wait returned PATCH_OK.
    const ByteSink& patch() const { return m_patch; }

private:
    void Make()
    {
        try {
            uint64_t used = 0;
            m_status = MakePatch(m_old, m_oldLength, m_target, m_targetLength, {}, &m_patch, &used);
        } catch (...) {
            // Nothing may leave the thread; out of memory is the failure
            // expected here.
            m_status = PATCH_STREAM_ERROR;
        }
    }

    const uint8_t* m_old;
    uint64_t m_oldLength;
    const uint8_t* m_target;
    uint64_t m_targetLength;
    ByteSink m_patch;
    PatchStatus m_status = PATCH_STREAM_ERROR;
    bool m_started = false;
    std::thread m_thread;
};

PatchStatus Create(const uint8_t* old, uint64_t oldLength, const uint8_t* target, uint64_t targetLength,
                   ByteSink* patch, const EnsemblePatchOptions& options, EnsemblePatchReport* report)
{
    // The patch without elements is made while the element diff is: the
    // label matching before and the final diff after it need the most
    // memory.
    PlainPatch plain(old, oldLength, target, targetLength);
    MakerSteps steps;
    steps.beforeElementDiff = [&plain] { plain.Start(); };
    steps.beforeFinalDiff = [&plain] { plain.Wait(); };

    ByteSink ensemble;
    bool chosen = false;
    if (options.findElements) {
        std::vector<ExecutableElement> oldElements;
        std::vector<ExecutableElement> newElements;
        if (FindExecutableElements(old, oldLength, &oldElements) != PATCH_OK
            || FindExecutableElements(target, targetLength, &newElements) != PATCH_OK) {
            const PatchStatus status = plain.Wait();
            return status != PATCH_OK ? status : PATCH_FAILED;
        }
        report->oldElements = oldElements.size();
        report->newElements = newElements.size();
        const auto pairs = PairElements(old, oldElements, target, newElements);
        uint64_t used = 0;
        if (!pairs.empty()
            && MakePatch(old, oldLength, target, targetLength, pairs, &ensemble, &used, steps) == PATCH_OK
            && used > 0 && plain.Wait() == PATCH_OK
            && (!options.preferSmaller || ensemble.size() < plain.patch().size())
            && Rebuilds(old, oldLength, target, targetLength, ensemble)) {
            chosen = true;
            report->usedElements = used;
        }
    }
    const PatchStatus status = plain.Wait();
    if (status != PATCH_OK)
        return status;
    const ByteSink& kept = chosen ? ensemble : plain.patch();
    return patch->Write(kept.data(), kept.size()) ? PATCH_OK : PATCH_STREAM_ERROR;
}

} // namespace

PatchStatus CreateEnsemblePatch(const uint8_t* old, uint64_t oldLength, const uint8_t* target,
                                uint64_t targetLength, ByteSink* patch, const EnsemblePatchOptions& options,
                                EnsemblePatchReport* report)
{
    EnsemblePatchReport ignored;
    try {
        return Create(old, oldLength, target, targetLength, patch, options, report ? report : &ignored);
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

} // namespace binpatch
