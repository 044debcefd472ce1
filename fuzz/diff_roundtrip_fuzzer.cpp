// Creates a binary diff between two arbitrary byte strings and applies it:
// the result must be the new string, in every method, with or without
// header. A diff without header, stored uncompressed (directly or after
// being stored for an enclosing block), must be the method-0 diff of the
// same strings byte for byte.
//
// Input: one flag byte (bits 0-1: method modulo 3, bit 2: header), the old
// length as two bytes (little-endian, cut to what follows), the old bytes,
// then the new bytes.
//
// With bit 3 of the flags set, the new bytes are also encoded as one LZMA2
// block in parts, cut where pairs of old bytes say (as offsets into the new
// bytes) and with the first part running ahead while it is given the bytes
// up to the first cut in steps; the block must decode to the new bytes and
// equal the block made from the complete area.
//
// With DIFF_ROUNDTRIP_FUZZER_SEEDS set to a directory, the program writes
// seeds there instead (a few edited pairs in every method) and exits.
#include "binarydiff.h"
#include "fuzzinput.h"
#include "lzma2partedencoder.h"
#include "lzmaioout.h"
#include "streams.h"
#include "writewholefile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

void WriteSeeds(const std::string& dir)
{
    std::vector<uint8_t> text;
    for (int i = 0; i < 900; ++i)
        text.push_back(static_cast<uint8_t>("code, tables and strings "[i % 25] + (i / 131)));
    std::vector<uint8_t> edited = text;
    edited[70] ^= 0x11;
    edited.insert(edited.begin() + 400, {9, 8, 7, 6});
    edited.erase(edited.begin() + 600, edited.begin() + 640);
    const std::vector<uint8_t> zeros(700, 0);
    std::vector<uint8_t> sparse = zeros;
    sparse[5] = 1;
    sparse[300] = 4;
    const std::vector<uint8_t> pairs[][2] = {{text, edited}, {zeros, sparse}, {{}, text}, {text, {}}};
    int written = 0;
    for (const auto& pair : pairs) {
        for (uint8_t flags = 0; flags < 16; ++flags) {
            if ((flags & 3) == 3)
                continue;
            std::vector<uint8_t> input = {flags, uint8_t(pair[0].size() & 0xFF), uint8_t(pair[0].size() >> 8)};
            input.insert(input.end(), pair[0].begin(), pair[0].end());
            input.insert(input.end(), pair[1].begin(), pair[1].end());
            const std::string path = dir + "/" + std::to_string(written++) + ".seed";
            if (WriteWholeFile(path.c_str(), input.data(), input.size()) != input.size())
                std::abort();
        }
    }
}

// The new bytes as a block of parts; lead 0 starts every part at the end, else
// the first part runs ahead over the first lead bytes.
std::vector<uint8_t> PartedBlock(const std::vector<uint8_t>& area, const std::vector<uint64_t>& cuts, uint64_t lead,
                                 uint64_t step)
{
    const Lzma2EncoderTuning tuning = {1, 0, 0, 273, 4096, true};
    Lzma2PartedEncoder encoder(area.data(), area.size() + 1, tuning);
    if (lead != 0) {
        encoder.StartFirstPart();
        for (uint64_t size = 0; size < std::min<uint64_t>(lead, area.size());) {
            size = std::min<uint64_t>(std::min<uint64_t>(lead, area.size()), size + step);
            encoder.Grow(size);
        }
    }
    encoder.End(area.size(), cuts, static_cast<unsigned>(cuts.size() + 1));
    ByteSink block;
    if (!encoder.WriteBlock(&block))
        __builtin_trap();
    return std::vector<uint8_t>(block.begin(), block.end());
}

void CheckPartedBlock(const TwoStrings& input, const std::vector<uint8_t>& area)
{
    // Increasing cuts inside the area from pairs of old bytes.
    std::vector<uint64_t> cuts;
    for (size_t i = 0; i + 1 < input.firstSize && cuts.size() < 3 && area.size() > 1; i += 2) {
        const uint64_t cut = 1 + (uint64_t(input.first[i]) | uint64_t(input.first[i + 1]) << 8) % (area.size() - 1);
        if (cuts.empty() || cut > cuts.back())
            cuts.push_back(cut);
    }
    const uint64_t lead = cuts.empty() ? area.size() + 1 : cuts[0];
    const std::vector<uint8_t> complete = PartedBlock(area, cuts, 0, 0);
    if (PartedBlock(area, cuts, lead, 1 + input.flags / 16 * 97) != complete)
        __builtin_trap();
    ByteSource in(complete.data(), complete.size());
    ByteSink out;
    if (!ReadLzma2Block(&in, &out) || !in.empty() || out.size() != area.size() ||
        (out.size() != 0 && std::memcmp(out.data(), area.data(), out.size()) != 0))
        __builtin_trap();
}

// The diff stored in the form, read back to its end.
ByteSink StoredAs(const ByteSink& diff, StoredDiffForm form)
{
    ByteSource source(diff);
    ByteSink stored;
    if (!StoreBinaryDiff(&source, &stored, UINT64_MAX, form) || !source.empty())
        __builtin_trap();
    return stored;
}

// Stored uncompressed, directly or after being stored for an enclosing
// block, the diff is the method-0 diff of the same strings.
void CheckStoredForms(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                      const ByteSink& diff)
{
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource fresh(newBytes.data(), newBytes.size());
    ByteSink uncompressed;
    if (!CreateBinaryDiff(&old, &fresh, &uncompressed, false, kDiffUncompressed))
        __builtin_trap();
    const ByteSink direct = StoredAs(diff, StoredDiffForm::kUncompressed);
    const ByteSink again = StoredAs(StoredAs(diff, StoredDiffForm::kForEnclosingBlock), StoredDiffForm::kUncompressed);
    for (const ByteSink* stored : {&direct, &again}) {
        if (stored->size() != uncompressed.size() ||
            (stored->size() != 0 && std::memcmp(stored->data(), uncompressed.data(), stored->size()) != 0))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    WriteSeedsIfAsked("DIFF_ROUNDTRIP_FUZZER_SEEDS", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TwoStrings input;
    if (!SplitTwoStrings(data, size, &input))
        return 0;
    const uint32_t method = (input.flags & 3) % kDiffMethodCount;
    const bool withHeader = (input.flags & 4) != 0;
    // Both inputs in copies of their own, so that reads past them are seen.
    const std::vector<uint8_t> oldBytes(input.first, input.first + input.firstSize);
    const std::vector<uint8_t> newBytes(input.second, input.second + input.secondSize);

    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource fresh(newBytes.data(), newBytes.size());
    ByteSink diff;
    if (!CreateBinaryDiff(&old, &fresh, &diff, withHeader, method) || !old.empty() || !fresh.empty())
        __builtin_trap();

    ByteSource oldAgain(oldBytes.data(), oldBytes.size());
    ByteSource diffSource(diff);
    ByteSink out;
    if (!ApplyBinaryDiff(&oldAgain, &diffSource, &out, withHeader, newBytes.size()) || out.size() != newBytes.size() ||
        (out.size() != 0 && std::memcmp(out.data(), newBytes.data(), out.size()) != 0) || !diffSource.empty())
        __builtin_trap();
    if (!withHeader)
        CheckStoredForms(oldBytes, newBytes, diff);
    if ((input.flags & 8) != 0)
        CheckPartedBlock(input, newBytes);
    return 0;
}
