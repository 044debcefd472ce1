#include "label_matcher.h"

#include "address_label.h"
#include "disassembled_program.h"
#include "program_instruction.h"

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

namespace binpatch {

namespace {

// One instruction shape per token: a literal byte is its value, a reference
// its kind (and ARM op), any other marker its kind. Operands that move with
// the code (label addresses, origins) are left out.
enum : uint32_t {
    kTokenRel32 = 0x100,
    kTokenAbs32 = 0x101,
    kTokenMarker = 0x200,
    kTokenArm = 0x10000,
};

struct Reference {
    uint64_t token;      // position in the token list
    AddressLabel* label; // the label referenced
    bool abs;            // an abs32 label (else rel32)
};

// The codes under which both programs store their tokens: a literal byte is
// its own code, any other token takes the next free code when first met, so
// equal codes mean equal tokens. A program has about one token per byte of
// its image, so two-byte codes keep its shape small; with a four-byte code
// every token is its own code.
template <typename Code>
class TokenCodes {
public:
    // False when there is no code left for another token.
    bool Encode(uint32_t token, Code* code)
    {
        if (token < 256 || kIdentity) {
            *code = static_cast<Code>(token);
            return true;
        }
        const auto known = m_codes.find(token);
        if (known != m_codes.end()) {
            *code = known->second;
            return true;
        }
        if (256 + m_tokens.size() > std::numeric_limits<Code>::max())
            return false;
        *code = static_cast<Code>(256 + m_tokens.size());
        m_tokens.push_back(token);
        m_codes.emplace(token, *code);
        return true;
    }

    uint32_t Token(Code code) const { return code < 256 || kIdentity ? code : m_tokens[code - 256]; }

private:
    static constexpr bool kIdentity = sizeof(Code) >= sizeof(uint32_t);
    std::unordered_map<uint32_t, Code> m_codes;
    std::vector<uint32_t> m_tokens; // by code - 256
};

template <typename Code>
struct Shape {
    std::vector<Code> tokens;
    std::vector<Reference> references; // in token order
    // One bit per token, set where a reference is, and the number of
    // references before each 64-token word.
    std::vector<uint64_t> referenceBits;
    std::vector<uint64_t> referencesBefore;

    // The reference number at the token, -1 for none.
    int64_t ReferenceAt(uint64_t token) const
    {
        const uint64_t word = referenceBits[token / 64];
        const uint64_t bit = uint64_t(1) << (token % 64);
        if ((word & bit) == 0)
            return -1;
        const uint64_t before = static_cast<uint64_t>(__builtin_popcountll(word & (bit - 1)));
        return static_cast<int64_t>(referencesBefore[token / 64] + before);
    }
};

// False when the codes ran out.
template <typename Code>
bool Tokenise(const DisassembledProgram& program, TokenCodes<Code>* codes, Shape<Code>* shape)
{
    uint64_t count = 0;
    for (uint64_t i = 0; i < program.instruction_count(); ++i) {
        const ProgramInstruction* insn = program.instruction(i);
        count += insn->kind() == ProgramInstruction::BYTE_RUN ? insn->value : 1;
    }
    shape->tokens.reserve(count);
    const auto add = [&](uint32_t token) {
        Code code;
        if (!codes->Encode(token, &code))
            return false;
        shape->tokens.push_back(code);
        return true;
    };
    for (uint64_t i = 0; i < program.instruction_count(); ++i) {
        const ProgramInstruction* insn = program.instruction(i);
        switch (insn->kind()) {
        case ProgramInstruction::SINGLE_BYTE:
            shape->tokens.push_back(insn->byteValue());
            break;
        case ProgramInstruction::BYTE_RUN:
            shape->tokens.insert(shape->tokens.end(), insn->bytes, insn->bytes + insn->value);
            break;
        case ProgramInstruction::REL32:
        case ProgramInstruction::ABS32:
        case ProgramInstruction::REL32_ARM: {
            const bool abs = insn->kind() == ProgramInstruction::ABS32;
            uint32_t token = abs ? kTokenAbs32 : kTokenRel32;
            if (insn->kind() == ProgramInstruction::REL32_ARM)
                token = kTokenArm | insn->armOp;
            if (insn->label)
                shape->references.push_back(Reference{shape->tokens.size(), insn->label, abs});
            if (!add(token))
                return false;
            break;
        }
        default:
            if (!add(kTokenMarker | insn->kind()))
                return false;
            break;
        }
    }
    const uint64_t words = shape->tokens.size() / 64 + 1;
    shape->referenceBits.assign(words, 0);
    shape->referencesBefore.assign(words, 0);
    for (const Reference& reference : shape->references)
        shape->referenceBits[reference.token / 64] |= uint64_t(1) << (reference.token % 64);
    for (uint64_t w = 1; w < words; ++w)
        shape->referencesBefore[w] =
            shape->referencesBefore[w - 1] + static_cast<uint64_t>(__builtin_popcountll(shape->referenceBits[w - 1]));
    return true;
}

// Hash of the tokens around a reference, the reference's own shape included.
template <typename Code>
uint64_t AnchorHash(const Shape<Code>& shape, const TokenCodes<Code>& codes, uint64_t token)
{
    const uint64_t n = shape.tokens.size();
    const uint64_t first = token >= LabelMatcher::kAnchorTokens ? token - LabelMatcher::kAnchorTokens : 0;
    const uint64_t last = std::min(n, token + LabelMatcher::kAnchorTokens + 1);
    uint64_t hash = 1469598103934665603ull ^ (token - first) ^ ((last - token) << 8);
    for (uint64_t i = first; i < last; ++i) {
        hash ^= codes.Token(shape.tokens[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Anchor hash -> reference number, or -1 when the hash occurs more than once.
template <typename Code>
std::unordered_map<uint64_t, int64_t> UniqueAnchors(const Shape<Code>& shape, const TokenCodes<Code>& codes)
{
    std::unordered_map<uint64_t, int64_t> anchors;
    anchors.reserve(shape.references.size());
    for (uint64_t r = 0; r < shape.references.size(); ++r) {
        auto inserted = anchors.emplace(AnchorHash(shape, codes, shape.references[r].token), static_cast<int64_t>(r));
        if (!inserted.second)
            inserted.first->second = -1;
    }
    return anchors;
}

struct Vote {
    AddressLabel* target;
    AddressLabel* old;
    bool abs;
};

template <typename Code>
class Matching {
public:
    Matching(const Shape<Code>& old, const Shape<Code>& target, const TokenCodes<Code>& codes)
        : m_old(old)
        , m_target(target)
        , m_codes(codes)
        , m_walked(target.tokens.size(), false)
    {
    }

    void VoteAlongAnchors()
    {
        const std::unordered_map<uint64_t, int64_t> oldAnchors = UniqueAnchors(m_old, m_codes);
        const std::unordered_map<uint64_t, int64_t> targetAnchors = UniqueAnchors(m_target, m_codes);
        for (uint64_t r = 0; r < m_target.references.size(); ++r) {
            const uint64_t token = m_target.references[r].token;
            if (m_walked[token])
                continue;
            const uint64_t hash = AnchorHash(m_target, m_codes, token);
            const auto mine = targetAnchors.find(hash);
            const auto theirs = oldAnchors.find(hash);
            if (mine == targetAnchors.end() || mine->second < 0 || theirs == oldAnchors.end() || theirs->second < 0)
                continue;
            Walk(m_old.references[static_cast<uint64_t>(theirs->second)].token, token);
        }
    }

    std::vector<Vote>& votes() { return m_votes; }

private:
    // Walks both lists in step from a pair of equal-shaped positions, in both
    // directions, while the shapes agree.
    void Walk(uint64_t oldToken, uint64_t targetToken)
    {
        uint64_t a = oldToken;
        uint64_t b = targetToken;
        while (a < m_old.tokens.size() && b < m_target.tokens.size() && !m_walked[b]
               && m_old.tokens[a] == m_target.tokens[b]) {
            Visit(a++, b++);
        }
        a = oldToken;
        b = targetToken;
        while (a > 0 && b > 0 && !m_walked[b - 1] && m_old.tokens[a - 1] == m_target.tokens[b - 1])
            Visit(--a, --b);
    }

    void Visit(uint64_t a, uint64_t b)
    {
        m_walked[b] = true;
        const int64_t oldRef = m_old.ReferenceAt(a);
        const int64_t targetRef = m_target.ReferenceAt(b);
        if (oldRef < 0 || targetRef < 0)
            return;
        const Reference& o = m_old.references[static_cast<uint64_t>(oldRef)];
        const Reference& t = m_target.references[static_cast<uint64_t>(targetRef)];
        if (o.abs == t.abs)
            m_votes.push_back(Vote{t.label, o.label, o.abs});
    }

    const Shape<Code>& m_old;
    const Shape<Code>& m_target;
    const TokenCodes<Code>& m_codes;
    std::vector<bool> m_walked;
    std::vector<Vote> m_votes;
};

// The labels of one kind (rel32 or abs32) of both programs.
class LabelPairing {
public:
    LabelPairing(const DisassembledProgram::LabelMap& old, const DisassembledProgram::LabelMap& target)
        : m_old(old)
        , m_target(target)
    {
    }

    // Each target label takes the old label with the most votes; a contested
    // old label goes to the target label that gave it more.
    void TakeVotes(std::vector<Vote> votes)
    {
        auto byPair = [](const Vote& x, const Vote& y) {
            return x.target->rva != y.target->rva ? x.target->rva < y.target->rva : x.old->rva < y.old->rva;
        };
        std::sort(votes.begin(), votes.end(), byPair);
        struct Count {
            uint64_t votes;
            AddressLabel* target;
            AddressLabel* old;
        };
        std::vector<Count> counts;
        for (uint64_t i = 0; i < votes.size();) {
            uint64_t j = i;
            while (j < votes.size() && votes[j].target == votes[i].target && votes[j].old == votes[i].old)
                ++j;
            counts.push_back(Count{j - i, votes[i].target, votes[i].old});
            i = j;
        }
        std::stable_sort(counts.begin(), counts.end(),
                         [](const Count& x, const Count& y) { return x.votes > y.votes; });
        for (const Count& c : counts) {
            if (m_partner.count(c.target) || m_taken.count(c.old))
                continue;
            if (!IsLabelOf(m_target, c.target) || !IsLabelOf(m_old, c.old))
                continue;
            Pair(c.target, c.old);
        }
    }

    // A target label without a partner takes the old label at its address
    // moved as its nearest matched neighbour moved.
    void FollowNeighbours()
    {
        std::map<uint32_t, uint32_t> moves; // target rva -> old rva of matched labels
        for (const auto& entry : m_partner)
            moves.emplace(entry.first->rva, entry.second->rva);
        if (moves.empty())
            return;
        for (const auto& entry : m_target) {
            AddressLabel* label = entry.second;
            if (m_partner.count(label))
                continue;
            auto above = moves.lower_bound(label->rva);
            for (int side = 0; side < 2; ++side) {
                auto neighbour = above;
                if (side == 0) {
                    if (neighbour == moves.begin())
                        continue;
                    --neighbour;
                } else if (neighbour == moves.end()) {
                    continue;
                }
                const uint32_t predicted = label->rva - neighbour->first + neighbour->second;
                const auto old = m_old.find(predicted);
                if (old != m_old.end() && !m_taken.count(old->second)) {
                    Pair(label, old->second);
                    break;
                }
            }
        }
    }

    // Matched target labels take their partner's index; the rest are
    // numbered from next on, in address order.
    //
    // A label without a partner that follows a matched label (in address
    // order) takes the index after that label's, when no old label that
    // found a partner holds it: code inserted next to unchanged code gets the
    // index of the code it replaced, and the address tables stay in order.
    void Number(int32_t* next) const
    {
        std::unordered_map<int32_t, bool> used; // old indices already given
        for (const auto& entry : m_partner)
            used.emplace(entry.second->index, true);
        int32_t previous = -1; // index given to the label before, -1 for none
        for (const auto& entry : m_target) {
            const auto partner = m_partner.find(entry.second);
            int32_t index;
            if (partner != m_partner.end()) {
                index = partner->second->index;
            } else if (previous >= 0 && previous + 1 < m_oldIndexEnd && !used.count(previous + 1)) {
                index = previous + 1;
                used.emplace(index, true);
            } else {
                index = (*next)++;
            }
            entry.second->index = index;
            previous = index;
        }
    }

    int32_t HighestOldIndex() const
    {
        int32_t highest = -1;
        for (const auto& entry : m_old)
            highest = std::max(highest, entry.second->index);
        return highest;
    }

    // Indices below this one may be reused for labels without a partner.
    void SetOldIndexEnd(int32_t end) { m_oldIndexEnd = end; }

private:
    static bool IsLabelOf(const DisassembledProgram::LabelMap& map, const AddressLabel* label)
    {
        const auto it = map.find(label->rva);
        return it != map.end() && it->second == label;
    }

    void Pair(AddressLabel* target, AddressLabel* old)
    {
        m_partner.emplace(target, old);
        m_taken.emplace(old, target);
    }

    const DisassembledProgram::LabelMap& m_old;
    const DisassembledProgram::LabelMap& m_target;
    std::unordered_map<AddressLabel*, AddressLabel*> m_partner; // target -> old
    std::unordered_map<AddressLabel*, AddressLabel*> m_taken;   // old -> target
    int32_t m_oldIndexEnd = 0;
};

// The votes of the walks along the anchors, by kind; false when the codes ran
// out (the votes are then empty).
template <typename Code>
bool Votes(const DisassembledProgram& old, const DisassembledProgram& target, std::vector<Vote>* rel32,
           std::vector<Vote>* abs32)
{
    TokenCodes<Code> codes;
    Shape<Code> oldShape;
    Shape<Code> targetShape;
    if (!Tokenise(old, &codes, &oldShape) || !Tokenise(target, &codes, &targetShape))
        return false;
    Matching<Code> matching(oldShape, targetShape, codes);
    matching.VoteAlongAnchors();
    for (const Vote& vote : matching.votes())
        (vote.abs ? abs32 : rel32)->push_back(vote);
    return true;
}

} // namespace

bool LabelMatcher::Match(const DisassembledProgram& old, DisassembledProgram* target)
{
    try {
        std::vector<Vote> rel32Votes;
        std::vector<Vote> abs32Votes;
        if (!Votes<uint16_t>(old, *target, &rel32Votes, &abs32Votes))
            Votes<uint32_t>(old, *target, &rel32Votes, &abs32Votes);
        LabelPairing rel32(old.rel32_labels(), target->rel32_labels());
        LabelPairing abs32(old.abs32_labels(), target->abs32_labels());
        rel32.TakeVotes(std::move(rel32Votes));
        abs32.TakeVotes(std::move(abs32Votes));
        rel32.FollowNeighbours();
        abs32.FollowNeighbours();

        int32_t nextRel32 = rel32.HighestOldIndex() + 1;
        int32_t nextAbs32 = abs32.HighestOldIndex() + 1;
        rel32.SetOldIndexEnd(nextRel32);
        abs32.SetOldIndexEnd(nextAbs32);
        rel32.Number(&nextRel32);
        abs32.Number(&nextAbs32);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace binpatch
