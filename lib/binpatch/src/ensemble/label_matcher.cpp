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
    Reference(uint64_t at, AddressLabel* referenced, bool absolute)
        : token(at)
        , abs(absolute)
        , label(referenced)
    {
    }

    uint64_t token : 63; // position in the token list
    uint64_t abs : 1;    // an abs32 label (else rel32)
    AddressLabel* label; // the label referenced
};

// The codes under which both programs store their tokens, equal codes (and
// marks) for equal tokens. A program has about one token per byte of its
// image, so the codes are as small as the programs allow: with one-byte
// codes a literal byte is its own code and the other tokens are numbered 0,
// 1, ... when first met, told apart from bytes by a mark; with two-byte codes
// they are numbered from 256 on; with four-byte codes every token is its own
// code.
template <typename Code>
class TokenCodes {
public:
    static constexpr bool kMarked = sizeof(Code) == 1;

    // The code of a token other than a literal byte; false when there is no
    // code left for another one.
    bool Encode(uint32_t token, Code* code)
    {
        if (kIdentity) {
            *code = static_cast<Code>(token);
            return true;
        }
        const auto known = m_codes.find(token);
        if (known != m_codes.end()) {
            *code = known->second;
            return true;
        }
        if (kFirst + m_tokens.size() > std::numeric_limits<Code>::max())
            return false;
        *code = static_cast<Code>(kFirst + m_tokens.size());
        m_tokens.push_back(token);
        m_codes.emplace(token, *code);
        return true;
    }

    uint32_t Token(Code code, bool marked) const
    {
        if (kIdentity || (kMarked ? !marked : code < 256))
            return code;
        return m_tokens[code - kFirst];
    }

private:
    static constexpr bool kIdentity = sizeof(Code) >= sizeof(uint32_t);
    static constexpr uint64_t kFirst = kMarked ? 0 : 256;
    std::unordered_map<uint32_t, Code> m_codes;
    std::vector<uint32_t> m_tokens; // by code - kFirst
};

// One bit per token.
class TokenBits {
public:
    void Resize(uint64_t tokens) { m_words.assign(tokens / 64 + 1, 0); }
    void Set(uint64_t token) { m_words[token / 64] |= uint64_t(1) << (token % 64); }
    bool operator[](uint64_t token) const { return (m_words[token / 64] >> (token % 64)) & 1; }
    uint64_t word(uint64_t token) const { return m_words[token / 64]; }
    uint64_t words() const { return m_words.size(); }
    uint64_t CountInWord(uint64_t w) const { return static_cast<uint64_t>(__builtin_popcountll(m_words[w])); }

private:
    std::vector<uint64_t> m_words;
};

template <typename Code>
struct Shape {
    std::vector<Code> tokens;
    TokenBits marks; // one-byte codes only: set where a token is no literal byte
    std::vector<Reference> references; // in token order
    // Set where a reference is, with the number of references before each
    // 64-token word.
    TokenBits referenceBits;
    std::vector<uint64_t> referencesBefore;

    bool Marked(uint64_t token) const { return TokenCodes<Code>::kMarked && marks[token]; }

    // The reference number at the token, -1 for none.
    int64_t ReferenceAt(uint64_t token) const
    {
        if (!referenceBits[token])
            return -1;
        const uint64_t below = referenceBits.word(token) & ((uint64_t(1) << (token % 64)) - 1);
        const uint64_t inWord = static_cast<uint64_t>(__builtin_popcountll(below));
        return static_cast<int64_t>(referencesBefore[token / 64] + inWord);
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
    if (TokenCodes<Code>::kMarked)
        shape->marks.Resize(count);
    const auto add = [&](uint32_t token) {
        Code code;
        if (!codes->Encode(token, &code))
            return false;
        if (TokenCodes<Code>::kMarked)
            shape->marks.Set(shape->tokens.size());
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
                shape->references.emplace_back(shape->tokens.size(), insn->label, abs);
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
    shape->referenceBits.Resize(shape->tokens.size());
    for (const Reference& reference : shape->references)
        shape->referenceBits.Set(reference.token);
    shape->referencesBefore.assign(shape->referenceBits.words(), 0);
    for (uint64_t w = 1; w < shape->referenceBits.words(); ++w)
        shape->referencesBefore[w] = shape->referencesBefore[w - 1] + shape->referenceBits.CountInWord(w - 1);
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
        hash ^= codes.Token(shape.tokens[i], shape.Marked(i));
        hash *= 1099511628211ull;
    }
    return hash;
}

// The anchor hashes of a program's references, each with its reference
// number, or -1 when the hash occurs more than once.
class UniqueAnchors {
public:
    template <typename Code>
    UniqueAnchors(const Shape<Code>& shape, const TokenCodes<Code>& codes)
    {
        m_anchors.reserve(shape.references.size());
        for (uint64_t r = 0; r < shape.references.size(); ++r)
            m_anchors.push_back(Anchor{AnchorHash(shape, codes, shape.references[r].token), static_cast<int64_t>(r)});
        std::sort(m_anchors.begin(), m_anchors.end(),
                  [](const Anchor& x, const Anchor& y) { return x.hash < y.hash; });
        uint64_t kept = 0;
        for (uint64_t i = 0; i < m_anchors.size();) {
            uint64_t j = i + 1;
            while (j < m_anchors.size() && m_anchors[j].hash == m_anchors[i].hash)
                ++j;
            m_anchors[kept++] = Anchor{m_anchors[i].hash, j - i == 1 ? m_anchors[i].reference : -1};
            i = j;
        }
        m_anchors.resize(kept);
        m_anchors.shrink_to_fit();
    }

    // The reference whose anchor has the hash, or -1 when none or several
    // have it.
    int64_t Find(uint64_t hash) const
    {
        const auto at = std::lower_bound(m_anchors.begin(), m_anchors.end(), hash,
                                         [](const Anchor& anchor, uint64_t value) { return anchor.hash < value; });
        return at != m_anchors.end() && at->hash == hash ? at->reference : -1;
    }

private:
    struct Anchor {
        uint64_t hash;
        int64_t reference;
    };
    std::vector<Anchor> m_anchors;
};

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
        const UniqueAnchors oldAnchors(m_old, m_codes);
        const UniqueAnchors targetAnchors(m_target, m_codes);
        for (uint64_t r = 0; r < m_target.references.size(); ++r) {
            const uint64_t token = m_target.references[r].token;
            if (m_walked[token])
                continue;
            const uint64_t hash = AnchorHash(m_target, m_codes, token);
            const int64_t theirs = oldAnchors.Find(hash);
            if (targetAnchors.Find(hash) < 0 || theirs < 0)
                continue;
            Walk(m_old.references[static_cast<uint64_t>(theirs)].token, token);
        }
    }

    std::vector<Vote>& rel32_votes() { return m_rel32Votes; }
    std::vector<Vote>& abs32_votes() { return m_abs32Votes; }

private:
    // Walks both lists in step from a pair of equal-shaped positions, in both
    // directions, while the shapes agree.
    void Walk(uint64_t oldToken, uint64_t targetToken)
    {
        uint64_t a = oldToken;
        uint64_t b = targetToken;
        while (a < m_old.tokens.size() && b < m_target.tokens.size() && !m_walked[b] && Same(a, b))
            Visit(a++, b++);
        a = oldToken;
        b = targetToken;
        while (a > 0 && b > 0 && !m_walked[b - 1] && Same(a - 1, b - 1))
            Visit(--a, --b);
    }

    bool Same(uint64_t a, uint64_t b) const
    {
        return m_old.tokens[a] == m_target.tokens[b] && m_old.Marked(a) == m_target.Marked(b);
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
            (o.abs ? m_abs32Votes : m_rel32Votes).push_back(Vote{t.label, o.label, o.abs != 0});
    }

    const Shape<Code>& m_old;
    const Shape<Code>& m_target;
    const TokenCodes<Code>& m_codes;
    std::vector<bool> m_walked;
    std::vector<Vote> m_rel32Votes;
    std::vector<Vote> m_abs32Votes;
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
    *rel32 = std::move(matching.rel32_votes());
    *abs32 = std::move(matching.abs32_votes());
    return true;
}

} // namespace

bool LabelMatcher::Match(const DisassembledProgram& old, DisassembledProgram* target)
{
    try {
        std::vector<Vote> rel32Votes;
        std::vector<Vote> abs32Votes;
        if (!Votes<uint8_t>(old, *target, &rel32Votes, &abs32Votes)
            && !Votes<uint16_t>(old, *target, &rel32Votes, &abs32Votes))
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
