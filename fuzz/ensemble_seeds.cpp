// ensemble_seeds ENSEMBLE_DIR CONTAINER_DIR EXECUTABLE...
// Writes seeds for ensemble_patch_fuzzer (for every EXECUTABLE with a next
// version EXECUTABLE_next beside it, and for a pair of texts: the old bytes and
// an ensemble patch to the new ones, with and without its elements) and for
// preprocessed_unpack_fuzzer (the preprocessed container of every EXECUTABLE,
// as it is and as its decoded body).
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

// The fuzzer's input: the flag byte, the old length and the old bytes, then
// the patch; once as it is and once with its body decoded.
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
        for (bool raw : {false, true}) {
            Bytes input = {uint8_t(raw ? 3 : 1), uint8_t(old.size()), uint8_t(old.size() >> 8),
                           uint8_t(old.size() >> 16)};
            input.insert(input.end(), old.begin(), old.end());
            input.insert(input.end(), patch.begin(), patch.begin() + headerLength);
            if (raw)
                input.insert(input.end(), body.begin(), body.end());
            else
                input.insert(input.end(), patch.begin() + headerLength, patch.end());
            if (!WriteFile(dir + "/" + std::to_string((*written)++) + ".seed", input))
                return false;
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
        }
    }
    std::printf("%d ensemble seeds, %d container seeds\n", ensembles, containers);
    return 0;
}
