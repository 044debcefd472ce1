// ensemble_seeds ENSEMBLE_DIR CONTAINER_DIR EXECUTABLE...
// Writes seeds for ensemble_patch_fuzzer (for every EXECUTABLE with a next
// version EXECUTABLE_next beside it, and for a pair of texts: the old bytes and
// an ensemble patch to the new ones, with and without its elements) and for
// preprocessed_unpack_fuzzer (the preprocessed container of every EXECUTABLE,
// as it is and as its decoded body). Each is written once more with its diffs
// stored in the other compressed method (three blocks become one and one
// becomes three), so that nested compressed diffs are seeded as well.
#include "binarydiff.h"
#include "ensemble_patch_maker.h"
#include "lzmaioout.h"
#include "packfile.h"
#include "streams.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(file);
}

// The diff at the source's cursor stored with the other compressed method
// (method 0 and 1 become 2, method 2 becomes 1); empty when it cannot be read.
Bytes OtherMethod(ByteSource* diff)
{
    uint8_t method = 0;
    uint32_t newSize = 0;
    if (!diff->Read(&method, 1) || !diff->ReadVarint32(&newSize) || method >= kDiffMethodCount)
        return Bytes();
    ByteSink areas[3];
    ByteSink body;
    ByteSource plain;
    if (method == kDiffThreeLzma2Blocks) {
        for (ByteSink& area : areas) {
            if (!ReadLzma2Block(diff, &area))
                return Bytes();
        }
    } else {
        if (method == kDiffOneLzma2Block && !ReadLzma2Block(diff, &body))
            return Bytes();
        plain = method == kDiffOneLzma2Block ? ByteSource(body) : *diff;
        uint32_t lengths[3] = {};
        for (uint32_t& length : lengths) {
            if (!plain.ReadVarint32(&length))
                return Bytes();
        }
        for (int i = 0; i < 3; ++i) {
            ByteSource area;
            if (!plain.ShareSubstream(lengths[i], &area) || !areas[i].Write(area.current(), area.remaining()))
                return Bytes();
        }
    }
    ByteSink out;
    const uint8_t other = method == kDiffOneLzma2Block ? uint8_t(kDiffThreeLzma2Blocks) : uint8_t(kDiffOneLzma2Block);
    if (!out.Write(&other, 1) || !out.WriteVarint32(newSize))
        return Bytes();
    if (other == kDiffThreeLzma2Blocks) {
        for (ByteSink& area : areas) {
            if (!WriteLzma2Block(area.data(), area.size(), &out))
                return Bytes();
        }
    } else {
        ByteSink inner;
        for (ByteSink& area : areas) {
            if (!inner.WriteVarint32(uint32_t(area.size())))
                return Bytes();
        }
        for (ByteSink& area : areas) {
            if (!inner.Write(area.data(), area.size()))
                return Bytes();
        }
        if (!WriteLzma2Block(inner.data(), inner.size(), &out))
            return Bytes();
    }
    return Bytes(out.begin(), out.end());
}

// The decoded stream set with the diffs of the streams from first on stored
// in the other compressed method; empty when a stream is no diff.
Bytes WithOtherDiffMethods(const ByteSink& set, uint64_t first)
{
    ByteSourceSet streams;
    if (!streams.Init(set.data(), set.size()))
        return Bytes();
    ByteSinkSet out;
    out.SetCount(streams.count());
    for (uint64_t i = 0; i < streams.count(); ++i) {
        ByteSource stream = *streams.stream(i);
        const Bytes bytes = i >= first ? OtherMethod(&stream) : Bytes(stream.current(), stream.end());
        if (i >= first && bytes.empty())
            return Bytes();
        if (!out.stream(i)->Write(bytes.data(), bytes.size()))
            return Bytes();
    }
    ByteSink serialised;
    if (!out.SerializeTo(&serialised))
        return Bytes();
    return Bytes(serialised.begin(), serialised.end());
}

// The fuzzer's input: the flag byte, the old length and the old bytes, then
// the patch; once as it is and once with its body decoded, and both again
// with the diffs in the other compressed method.
bool WriteEnsembleSeeds(const std::string& dir, const Bytes& old, const Bytes& target, int* written)
{
    for (bool elements : {true, false}) {
        EnsemblePatchOptions options;
        options.findElements = elements;
        options.preferSmaller = false;
        ByteSink patch;
        if (CreateEnsemblePatch(old.data(), old.size(), target.data(), target.size(), &patch, options) != PATCH_OK)
            return false;
        ByteSource in(patch.data(), patch.size());
        uint32_t field = 0;
        for (int i = 0; i < 5; ++i) {
            if (!in.ReadVarint32(&field))
                return false;
        }
        const size_t headerLength = size_t(in.current() - patch.data());
        ByteSink body;
        if (!ReadLzma2Block(&in, &body))
            return false;
        const Bytes decoded(body.begin(), body.end());
        const Bytes other = WithOtherDiffMethods(body, 1);
        if (other.empty())
            return false;
        ByteSink otherBlock;
        if (!WriteLzma2Block(other.data(), other.size(), &otherBlock))
            return false;
        const Bytes bodies[][2] = {{Bytes(patch.begin() + headerLength, patch.end()), decoded},
                                   {Bytes(otherBlock.begin(), otherBlock.end()), other}};
        for (const auto& form : bodies) {
            for (bool raw : {false, true}) {
                Bytes input = {uint8_t(raw ? 3 : 1), uint8_t(old.size()), uint8_t(old.size() >> 8),
                               uint8_t(old.size() >> 16)};
                input.insert(input.end(), old.begin(), old.end());
                input.insert(input.end(), patch.begin(), patch.begin() + headerLength);
                const Bytes& bodyBytes = form[raw ? 1 : 0];
                input.insert(input.end(), bodyBytes.begin(), bodyBytes.end());
                if (!WriteFile(dir + "/" + std::to_string((*written)++) + ".seed", input))
                    return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENSEMBLE_DIR CONTAINER_DIR EXECUTABLE...\n", argv[0]);
        return 2;
    }
    const std::string ensembleDir = argv[1];
    const std::string containerDir = argv[2];
    int ensembles = 0;
    Bytes text;
    for (int i = 0; i < 700; ++i)
        text.push_back(uint8_t("a line of some old text\n"[i % 24] + (i / 150)));
    Bytes edited = text;
    edited.insert(edited.begin() + 200, {'n', 'e', 'w'});
    if (!WriteEnsembleSeeds(ensembleDir, text, edited, &ensembles))
        return 1;
    int containers = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string path = argv[i];
        const Bytes old = ReadFile(path);
        const Bytes target = ReadFile(path + "_next");
        if (!old.empty() && !target.empty() && old.size() < (1u << 24)
            && !WriteEnsembleSeeds(ensembleDir, old, target, &ensembles))
            return 1;
        const std::string packedPath = containerDir + "/packed.tmp";
        if (!PackFile(path.c_str(), packedPath.c_str(), true))
            continue;
        const Bytes packed = ReadFile(packedPath);
        std::remove(packedPath.c_str());
        // The fuzzer's input: the flag byte, then the container, or (flag 1)
        // the container's decoded body.
        Bytes whole = {0};
        whole.insert(whole.end(), packed.begin(), packed.end());
        if (!WriteFile(containerDir + "/" + std::to_string(containers++) + ".seed", whole))
            return 1;
        ByteSource in(packed.data(), packed.size());
        uint32_t field = 0;
        ByteSink body;
        if (in.ReadVarint32(&field) && in.ReadVarint32(&field) && in.ReadVarint32(&field)
            && ReadLzma2Block(&in, &body)) {
            Bytes raw = {1};
            raw.insert(raw.end(), body.begin(), body.end());
            if (!WriteFile(containerDir + "/" + std::to_string(containers++) + ".seed", raw))
                return 1;
            // The same body with its diff compressed (streams before the
            // last are programs).
            ByteSourceSet set;
            const Bytes other = set.Init(body.data(), body.size()) ? WithOtherDiffMethods(body, set.count() - 1) : Bytes();
            if (!other.empty()) {
                Bytes compressed = {1};
                compressed.insert(compressed.end(), other.begin(), other.end());
                if (!WriteFile(containerDir + "/" + std::to_string(containers++) + ".seed", compressed))
                    return 1;
            }
        }
    }
    std::printf("%d ensemble seeds, %d container seeds\n", ensembles, containers);
    return 0;
}
