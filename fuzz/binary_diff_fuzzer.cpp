// Applies arbitrary bytes as a binary diff to arbitrary old bytes.
//
// Input: one flag byte (bit 0: the diff has a header), the old length as two
// bytes (little-endian, cut to what follows), the old bytes, then the diff.
// A diff that applies must produce exactly the size it declares.
//
// With BINARY_DIFF_FUZZER_SEEDS set to a directory, the program writes seeds
// there instead (diffs of a few small pairs in every method, with and without
// header) and exits.
#include "binarydiff.h"
#include "fuzzinput.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

// Results above this are refused.
constexpr uint64_t kLimit = 1u << 20;

typedef std::vector<uint8_t> Bytes;

Bytes Input(bool withHeader, const Bytes& old, const uint8_t* diff, size_t diffSize)
{
    Bytes input = {uint8_t(withHeader ? 1 : 0), uint8_t(old.size() & 0xFF), uint8_t(old.size() >> 8)};
    input.insert(input.end(), old.begin(), old.end());
    input.insert(input.end(), diff, diff + diffSize);
    return input;
}

void WriteSeeds(const std::string& dir)
{
    Bytes text;
    for (int i = 0; i < 600; ++i)
        text.push_back(uint8_t("header, table and code bytes "[i % 29] + (i / 97)));
    Bytes edited = text;
    edited[40] ^= 0x20;
    edited.insert(edited.begin() + 300, {1, 2, 3, 4, 5});
    edited.erase(edited.begin() + 450, edited.begin() + 470);
    const Bytes pairs[][2] = {{text, edited}, {text, text}, {{}, Bytes(text.begin(), text.begin() + 50)}, {text, {}}};
    int written = 0;
    for (const auto& pair : pairs) {
        for (uint32_t method = 0; method < kDiffMethodCount; ++method) {
            for (bool withHeader : {false, true}) {
                ByteSource old(pair[0].data(), pair[0].size());
                ByteSource fresh(pair[1].data(), pair[1].size());
                ByteSink diff;
                if (!CreateBinaryDiff(&old, &fresh, &diff, withHeader, method))
                    std::abort();
                const Bytes input = Input(withHeader, pair[0], diff.data(), diff.size());
                const std::string path = dir + "/" + std::to_string(written++) + ".seed";
                FILE* file = std::fopen(path.c_str(), "wb");
                if (!file || std::fwrite(input.data(), 1, input.size(), file) != input.size() || std::fclose(file))
                    std::abort();
            }
        }
    }
}

// The new size that a diff declares, behind its optional header.
bool DeclaredSize(const uint8_t* data, size_t size, bool withHeader, uint32_t* newSize)
{
    ByteSource diff(data, size);
    uint32_t crc = 0;
    uint8_t method = 0;
    return (!withHeader || (diff.Skip(kBinaryDiffMagicLength) && diff.ReadVarint32(&crc))) &&
           diff.Read(&method, 1) && diff.ReadVarint32(newSize);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    WriteSeedsIfAsked("BINARY_DIFF_FUZZER_SEEDS", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TwoStrings input;
    if (!SplitTwoStrings(data, size, &input))
        return 0;
    const bool withHeader = (input.flags & 1) != 0;
    // The old bytes in a copy of their own, so that reads past them are seen.
    const Bytes oldBytes(input.first, input.first + input.firstSize);
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource diff(input.second, input.secondSize);
    ByteSink out;
    if (ApplyBinaryDiff(&old, &diff, &out, withHeader, kLimit)) {
        uint32_t newSize = 0;
        if (!DeclaredSize(input.second, input.secondSize, withHeader, &newSize) || out.size() != newSize ||
            old.remaining() != oldBytes.size())
            std::abort();
    }
    return 0;
}
