#include "binarydiff.h"

#include "crc.h"
#include "log.h"
#include "logerror.h"
#include "lzma2partedencoder.h"
#include "lzmaioout.h"
#include "suffixarray.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace binpatch {
namespace {

constexpr uint64_t kMaxInputLength = uint64_t(1) << 31;

// Encoder settings of the three areas of a method-1 diff, measured on
// updates of shared libraries. The diff area is mostly long runs of zero
// bytes with sparse small values: the longest match length (273) lets a run
// be taken in few long matches, one bit of literal context and no position
// bits fit its unaligned values, and a 256 KiB dictionary compresses it as
// well as a larger one with a small fraction of the encoder's memory. The
// control area (varints) gains from the same literal settings; the extra
// area (new code and data) from literals without context.
constexpr Lzma2EncoderTuning kControlTuning = {1, 0, 0, 273, 1u << 20};
constexpr Lzma2EncoderTuning kDiffTuning = {1, 0, 0, 273, 256u << 10};
constexpr Lzma2EncoderTuning kExtraTuning = {0, 0, 0, 0, 0};

// The diff area is encoded in parts at once where it is large enough: the
// encoder at the longest match length spends most of its time on zero runs
// shorter than that length. Each cut costs a few hundred bytes (the next part
// starts with fresh coder state, though it keeps the bytes before it as its
// dictionary), so there are only as many parts as the time asks for: each
// part may take some 0.25 cost units (below) per new byte. Two-byte hashes
// save a quarter of a MiB of tables per encoder at no loss on this data.
constexpr uint64_t kMaxDiffParts = 4;
constexpr uint64_t kMinDiffPart = 128u << 10;
constexpr uint32_t kMinPartDictionary = 16u << 10;
constexpr uint64_t kPartMemoryAllowance = 2u << 20;
constexpr uint64_t kPartCostPerNewByteNum = 25;
constexpr uint64_t kPartCostPerNewByteDen = 100;
// The first part starts with the scan and follows it until the diff area's
// cost reaches a tenth of the new bytes' count, about what it encodes while
// the scan runs; the cuts are chosen when the scan is done.
constexpr uint64_t kFirstPartLeadShare = 10;

// The encoder's time on the diff area goes almost all into its zero runs: a
// run shorter than the longest match length has every length of it weighed
// at every position, a longer one costs no more than that length. Other bytes
// count one each.
constexpr uint64_t kRunCostLimit = 273;

// Calls visit(offset, length, cost before) for every zero run of the area and
// returns the area's cost.
template <typename Visit>
uint64_t WalkZeroRuns(const uint8_t* data, uint64_t size, Visit visit)
{
    uint64_t cost = 0;
    for (uint64_t i = 0; i < size;) {
        if (data[i] != 0) {
            ++cost;
            ++i;
            continue;
        }
        uint64_t j = i;
        while (j < size && data[j] == 0)
            ++j;
        visit(i, j - i, cost);
        cost += std::min(j - i, kRunCostLimit);
        i = j;
    }
    return cost;
}

// Hands the diff area to the first part's encoder as the scan writes it, up
// to its lead.
class DiffAreaLead {
public:
    DiffAreaLead(const uint8_t* area, uint64_t newLength, Lzma2PartedEncoder* encoder)
        : m_area(area), m_leadCost(newLength / kFirstPartLeadShare), m_encoder(encoder)
    {
    }

    // The first size bytes of the area are written.
    void Grow(uint64_t size)
    {
        if (m_done)
            return;
        // The same cost as WalkZeroRuns, counted byte by byte.
        for (; m_walked < size; ++m_walked) {
            m_run = m_area[m_walked] == 0 ? m_run + 1 : 0;
            if (m_run <= kRunCostLimit && ++m_cost >= m_leadCost) {
                m_done = true;
                ++m_walked;
                break;
            }
        }
        m_encoder->Grow(m_walked);
    }

    // How far the first part was given the area.
    uint64_t given() const { return m_walked; }

private:
    const uint8_t* m_area;
    uint64_t m_leadCost;
    Lzma2PartedEncoder* m_encoder;
    uint64_t m_walked = 0;
    uint64_t m_cost = 0;
    uint64_t m_run = 0;
    bool m_done = false;
};

// Cuts the diff area into parts of about equal encoding time, counting what
// the first part did while the scan ran (it was given the area up to lead).
// Each cut falls in the middle of the longest zero run within a sixteenth of a
// part of its even share (further off, the parts end too far apart); without
// a zero run there it falls where the share is reached.
std::vector<uint64_t> DiffAreaCuts(const uint8_t* data, uint64_t size, uint64_t newLength, uint64_t lead)
{
    uint64_t leadCost = 0;
    const uint64_t total = WalkZeroRuns(data, size, [&](uint64_t at, uint64_t length, uint64_t before) {
        if (at < lead)
            leadCost = before + std::min(std::min(length, lead - at), kRunCostLimit);
    });
    // The first part does about half its lead while the scan runs (it shares
    // the processor with the scan and starts cold); that much is credited.
    leadCost = std::min(leadCost, total) / 2;
    const uint64_t rest = total - leadCost;
    const uint64_t perPart = std::max<uint64_t>(1, newLength * kPartCostPerNewByteNum / kPartCostPerNewByteDen);
    const uint64_t parts = std::max<uint64_t>(
        1, std::min<uint64_t>({kMaxDiffParts, size / kMinDiffPart, (rest + perPart - 1) / perPart}));
    std::vector<uint64_t> cuts;
    if (parts == 1)
        return cuts;
    const uint64_t share = rest / parts;
    const uint64_t window = share / 16;
    uint64_t k = 1;
    uint64_t bestLength = 0;
    uint64_t bestCut = 0;
    const auto target = [&] { return leadCost + k * share; };
    const auto close = [&](uint64_t fallback) {
        cuts.push_back(bestLength != 0 ? bestCut : fallback);
        bestLength = 0;
        ++k;
    };
    WalkZeroRuns(data, size, [&](uint64_t at, uint64_t length, uint64_t before) {
        while (k < parts && before > target() + window)
            close(at);
        if (k < parts && before + window >= target() && length > bestLength) {
            bestLength = length;
            bestCut = at + length / 2;
        }
    });
    while (k < parts)
        close(size);
    // The first part may already have encoded up to lead.
    std::vector<uint64_t> ordered;
    for (const uint64_t cut : cuts) {
        const uint64_t from = ordered.empty() ? lead : ordered.back() + 1;
        if (cut >= from && cut > 0 && cut < size)
            ordered.push_back(cut);
    }
    return ordered;
}

// The parts' dictionary: the largest (up to the diff area's own) with which
// the encoders of all parts together take no more memory than the search
// array, which is released before most of them start, and a little more.
Lzma2EncoderTuning DiffPartTuning(uint64_t newLength, uint64_t oldLength, uint64_t parts)
{
    Lzma2EncoderTuning tuning = kDiffTuning;
    tuning.twoByteHashes = true;
    const uint64_t budget = 4 * (oldLength + 1) + kPartMemoryAllowance;
    for (uint32_t dictionary = kDiffTuning.maxDictionary; dictionary > kMinPartDictionary; dictionary /= 2) {
        tuning.maxDictionary = dictionary;
        if (parts * Lzma2EncoderMemory(newLength + 1, tuning) <= budget)
            return tuning;
    }
    tuning.maxDictionary = kMinPartDictionary;
    return tuning;
}

// Length of the common prefix of a and b, at most limit, when their first
// `from` bytes are known to be equal.
int64_t CommonPrefix(const uint8_t* a, const uint8_t* b, int64_t from, int64_t limit)
{
    int64_t i = from;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; limit - i >= 8; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + (__builtin_ctzll(x ^ y) >> 3);
    }
#endif
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// The old bytes with their sorted suffixes: I[0] is the empty suffix, I[1..n]
// the suffix array.
class SuffixSearch {
public:
    SuffixSearch(const uint8_t* old, int64_t n) : m_old(old), m_n(n) {}

    // Gives the search array's memory back once no more searches follow.
    void Release() { m_index.reset(); }

    bool Build()
    {
        m_index.reset(new (std::nothrow) int32_t[m_n + 1]);
        if (!m_index)
            return false;
        m_index[0] = static_cast<int32_t>(m_n);
        // Empty old bytes may come without any memory behind them, which the
        // sorter refuses; there is nothing to sort then.
        return m_n == 0 || BuildSuffixArray(m_old, m_index.get() + 1, static_cast<int32_t>(m_n)) == 0;
    }

    // Longest match of the bytes at newBytes (newLength of them) among the
    // old suffixes; its start goes to *pos. A binary search over the sorted
    // suffixes, comparing the old bytes with the new ones over the shorter
    // remainder. Every suffix between the two ends of the search shares with
    // the new bytes at least the shorter of the ends' common prefixes, so
    // each comparison starts behind those bytes; it decides as a full
    // comparison would, and the ends' match lengths come with it.
    int64_t Find(const uint8_t* newBytes, int64_t newLength, int64_t* pos) const
    {
        int64_t st = 0;
        int64_t en = m_n;
        int64_t lengthSt = CommonPrefix(m_old + m_index[st], newBytes, 0, std::min(m_n - m_index[st], newLength));
        int64_t lengthEn = CommonPrefix(m_old + m_index[en], newBytes, 0, std::min(m_n - m_index[en], newLength));
        while (en - st >= 2) {
            const int64_t x = st + (en - st) / 2;
            const int64_t at = m_index[x];
            const int64_t compared = std::min(m_n - at, newLength);
            const int64_t length = CommonPrefix(m_old + at, newBytes, std::min(lengthSt, lengthEn), compared);
            if (length < compared && m_old[at + length] < newBytes[length]) {
                st = x;
                lengthSt = length;
            } else {
                en = x;
                lengthEn = length;
            }
        }
        if (lengthSt > lengthEn) {
            *pos = m_index[st];
            return lengthSt;
        }
        *pos = m_index[en];
        return lengthEn;
    }

private:
    const uint8_t* m_old;
    int64_t m_n;
    std::unique_ptr<int32_t[]> m_index;
};

// Finds the runs from old to new and fills the control sink and the diff and
// extra bytes.
class DiffScanner {
public:
    DiffScanner(const uint8_t* old, int64_t n, const uint8_t* newBytes, int64_t m, const SuffixSearch& search)
        : m_old(old), m_n(n), m_new(newBytes), m_m(m), m_search(search)
    {
    }

    // Reports the diff bytes to lead (when given) as each run adds them.
    bool Run(ByteSink* control, ByteSink* diffBytes, ByteSink* extraBytes, DiffAreaLead* lead);

private:
    bool OldMatches(int64_t oldIndex, int64_t newIndex) const
    {
        return oldIndex >= 0 && oldIndex < m_n && m_old[oldIndex] == m_new[newIndex];
    }

    int64_t ForwardExtension(int64_t lastscan, int64_t lastpos, int64_t scan) const;
    int64_t BackwardExtension(int64_t lastscan, int64_t scan, int64_t pos) const;

    const uint8_t* m_old;
    int64_t m_n;
    const uint8_t* m_new;
    int64_t m_m;
    const SuffixSearch& m_search;
};

int64_t DiffScanner::ForwardExtension(int64_t lastscan, int64_t lastpos, int64_t scan) const
{
    int64_t s = 0;
    int64_t best = 0;
    int64_t lenf = 0;
    for (int64_t i = 1; lastscan + i - 1 < scan && lastpos + i - 1 < m_n; ++i) {
        if (m_old[lastpos + i - 1] == m_new[lastscan + i - 1])
            ++s;
        if (2 * s - i > 2 * best - lenf) {
            best = s;
            lenf = i;
        }
    }
    return lenf;
}

int64_t DiffScanner::BackwardExtension(int64_t lastscan, int64_t scan, int64_t pos) const
{
    int64_t s = 0;
    int64_t best = 0;
    int64_t lenb = 0;
    for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
        if (m_old[pos - i] == m_new[scan - i])
            ++s;
        if (2 * s - i > 2 * best - lenb) {
            best = s;
            lenb = i;
        }
    }
    return lenb;
}

bool DiffScanner::Run(ByteSink* control, ByteSink* diffBytes, ByteSink* extraBytes, DiffAreaLead* lead)
{
    int64_t scan = 0;
    int64_t len = 0;
    int64_t pos = 0;
    int64_t lastscan = 0;
    int64_t lastpos = 0;
    int64_t lastoffset = 0;
    while (scan < m_m) {
        int64_t oldscore = 0;
        scan += len;
        int64_t scsc = scan;
        for (; scan < m_m; ++scan) {
            len = m_search.Find(m_new + scan, m_m - scan, &pos);
            for (; scsc < scan + len; ++scsc) {
                if (OldMatches(scsc + lastoffset, scsc))
                    ++oldscore;
            }
            if ((len == oldscore && len != 0) || len > oldscore + 8 || (len > 10240 && len > oldscore))
                break;
            if (OldMatches(scan + lastoffset, scan))
                --oldscore;
        }
        if (len == oldscore && scan != m_m)
            continue;

        int64_t lenf = ForwardExtension(lastscan, lastpos, scan);
        int64_t lenb = scan < m_m ? BackwardExtension(lastscan, scan, pos) : 0;
        if (lastscan + lenf > scan - lenb) {
            const int64_t overlap = (lastscan + lenf) - (scan - lenb);
            int64_t s = 0;
            int64_t best = 0;
            int64_t lens = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (m_new[lastscan + lenf - overlap + i] == m_old[lastpos + lenf - overlap + i])
                    ++s;
                if (m_new[scan - lenb + i] == m_old[pos - lenb + i])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        // Diff bytes: new minus old over lenf bytes, computed in place behind
        // a copy of the new bytes.
        const uint64_t diffStart = diffBytes->size();
        if (!diffBytes->Write(m_new + lastscan, lenf))
            return false;
        uint8_t* d = diffBytes->data() + diffStart;
        for (int64_t i = 0; i < lenf; ++i)
            d[i] = static_cast<uint8_t>(d[i] - m_old[lastpos + i]);
        if (lead)
            lead->Grow(diffBytes->size());
        const int64_t extraLength = (scan - lenb) - (lastscan + lenf);
        if (!extraBytes->Write(m_new + lastscan + lenf, extraLength))
            return false;
        if (!control->WriteVarint32Signed(static_cast<int32_t>(lenf)) ||
            !control->WriteVarint32Signed(static_cast<int32_t>(extraLength)) ||
            !control->WriteVarint32Signed(static_cast<int32_t>((pos - lenb) - (lastpos + lenf))))
            return false;

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    return true;
}

// Appends the three lengths and the three areas.
bool WriteUncompressedBody(const ByteSink& control, const ByteSink& diffBytes, const ByteSink& extraBytes,
                           ByteSink* out)
{
    return out->WriteBoundedSizeVarint32(control.size()) && out->WriteBoundedSizeVarint32(diffBytes.size()) &&
           out->WriteBoundedSizeVarint32(extraBytes.size()) && out->Write(control.data(), control.size()) &&
           out->Write(diffBytes.data(), diffBytes.size()) && out->Write(extraBytes.data(), extraBytes.size());
}

} // namespace

bool CreateBinaryDiff(ByteSource* old, ByteSource* newBytes, ByteSink* diff, bool withHeader, uint32_t method)
{
    if (method >= kDiffMethodCount) {
        LogError("Invalid compression method");
        return false;
    }
    const uint8_t* newData = newBytes->current();
    const uint64_t newLength = newBytes->remaining();
    const uint32_t crc = ComputeCrc32(newData, newLength);

    const uint8_t* oldData = old->current();
    const uint64_t oldLength = old->remaining();
    if (oldLength >= kMaxInputLength) {
        LogError(" old stream too large");
        return false;
    }
    SuffixSearch search(oldData, static_cast<int64_t>(oldLength));
    if (!search.Build())
        return false;
    old->Skip(oldLength);

    if (newLength >= kMaxInputLength) {
        LogError(" new stream too large");
        return false;
    }
    newBytes->Skip(newLength);

    ByteSink control;
    ByteSink diffBytes;
    ByteSink extraBytes;
    if (!diffBytes.Reserve(newLength + 1) || !extraBytes.Reserve(newLength + 1))
        return false;
    DiffScanner scanner(oldData, static_cast<int64_t>(oldLength), newData, static_cast<int64_t>(newLength), search);
    if (method != kDiffThreeLzma2Blocks) {
        if (!scanner.Run(&control, &diffBytes, &extraBytes, nullptr))
            return false;
        search.Release();
    }

    ByteSink blocks[3];
    if (method == kDiffThreeLzma2Blocks) {
        // Where the diff area may come in parts, the first part encodes while
        // the scan writes the area (its room is reserved, so it never moves),
        // the other parts once the search array is released; the control and
        // extra areas are small and are encoded here meanwhile.
        Lzma2PartedEncoder diffEncoder(diffBytes.data(), newLength + 1,
                                       DiffPartTuning(newLength, oldLength, kMaxDiffParts));
        DiffAreaLead lead(diffBytes.data(), newLength, &diffEncoder);
        const bool early = newLength >= 2 * kMinDiffPart;
        if (early)
            diffEncoder.StartFirstPart();
        if (!scanner.Run(&control, &diffBytes, &extraBytes, early ? &lead : nullptr))
            return false;
        search.Release();
        const std::vector<uint64_t> cuts =
            DiffAreaCuts(diffBytes.data(), diffBytes.size(), newLength, lead.given());
        diffEncoder.End(diffBytes.size(), cuts, static_cast<unsigned>(cuts.size() + 1));
        if (!WriteLzma2Block(control.data(), control.size(), &blocks[0], kControlTuning) ||
            !WriteLzma2Block(extraBytes.data(), extraBytes.size(), &blocks[2], kExtraTuning) ||
            !diffEncoder.WriteBlock(&blocks[1]))
            return false;
    }

    if (withHeader && (!diff->Write(kBinaryDiffMagic, kBinaryDiffMagicLength) || !diff->WriteVarint32(crc)))
        return false;
    const uint8_t methodByte = static_cast<uint8_t>(method);
    if (!diff->Write(&methodByte, 1) || !diff->WriteBoundedSizeVarint32(newLength))
        return false;

    switch (method) {
    case kDiffThreeLzma2Blocks:
        for (ByteSink& block : blocks) {
            if (!diff->Write(block.data(), block.size()))
                return false;
        }
        return true;
    case kDiffOneLzma2Block: {
        ByteSink body;
        return WriteUncompressedBody(control, diffBytes, extraBytes, &body) &&
               WriteLzma2Block(body.data(), body.size(), diff);
    }
    default:
        return WriteUncompressedBody(control, diffBytes, extraBytes, diff);
    }
}

namespace {

// The three areas of the diff behind its method byte and new size, decoded
// or copied; areas beyond maxAreasSize bytes in all are refused before they
// are decoded.
bool ReadAreas(ByteSource* diff, uint8_t method, uint64_t maxAreasSize, ByteSink areas[3])
{
    if (method == kDiffThreeLzma2Blocks) {
        uint64_t left = maxAreasSize;
        for (int i = 0; i < 3; ++i) {
            if (!ReadLzma2Block(diff, &areas[i], left))
                return false;
            left -= areas[i].size();
        }
        return true;
    }
    // The uncompressed body, read as it stands or from its block (the three
    // lengths take at most 15 bytes).
    constexpr uint64_t kLengthsBytes = 15;
    ByteSink decoded;
    if (method == kDiffOneLzma2Block) {
        const uint64_t maxBody = maxAreasSize > UINT64_MAX - kLengthsBytes ? UINT64_MAX : maxAreasSize + kLengthsBytes;
        if (!ReadLzma2Block(diff, &decoded, maxBody))
            return false;
    }
    ByteSource body = method == kDiffOneLzma2Block ? ByteSource(decoded) : *diff;
    const uint8_t* bodyStart = body.current();
    uint32_t lengths[3] = {};
    for (uint32_t& length : lengths) {
        if (!body.ReadVarint32(&length))
            return false;
    }
    if (uint64_t(lengths[0]) + lengths[1] + lengths[2] > maxAreasSize)
        return false;
    for (int i = 0; i < 3; ++i) {
        ByteSource area;
        if (!body.ShareSubstream(lengths[i], &area) || !areas[i].Write(area.current(), area.remaining()))
            return false;
    }
    if (method == kDiffUncompressed)
        diff->Skip(static_cast<uint64_t>(body.current() - bodyStart));
    return true;
}

// The diff area of a diff stored for an enclosing block ends an LZMA2 chunk
// after every 120 longest matches: in a long zero run, once the coder has
// adapted, these chunks come out equal, and the enclosing block takes each
// in a match. 120 matches of 273 bytes made the smallest patches of files
// with a few changed bytes.
constexpr Lzma2EncoderTuning kEnclosedDiffTuning = {0, 0, 0, 273, 1u << 20, true, 120 * 273};

} // namespace

bool StoreBinaryDiff(ByteSource* diff, ByteSink* out, uint64_t maxAreasSize, StoredDiffForm form)
{
    uint8_t method = 0;
    uint32_t newSize = 0;
    if (!diff->Read(&method, 1) || method >= kDiffMethodCount || !diff->ReadVarint32(&newSize))
        return false;
    ByteSink areas[3];
    if (!ReadAreas(diff, method, maxAreasSize, areas))
        return false;
    const uint8_t stored = form == StoredDiffForm::kUncompressed ? kDiffUncompressed : kDiffThreeLzma2Blocks;
    if (!out->Write(&stored, 1) || !out->WriteVarint32(newSize))
        return false;
    if (form == StoredDiffForm::kUncompressed)
        return WriteUncompressedBody(areas[0], areas[1], areas[2], out);
    return WriteLzma2Block(areas[0].data(), areas[0].size(), out, kControlTuning) &&
           WriteLzma2Block(areas[1].data(), areas[1].size(), out, kEnclosedDiffTuning) &&
           WriteLzma2Block(areas[2].data(), areas[2].size(), out, kExtraTuning);
}

} // namespace binpatch
