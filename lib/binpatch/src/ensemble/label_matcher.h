// Numbering the labels of a new program after those of an old one, so that
// the two encoded programs are alike where the code is alike.
#ifndef BINPATCH_LABEL_MATCHER_H
#define BINPATCH_LABEL_MATCHER_H

#include <cstdint>

namespace binpatch {

class DisassembledProgram;

// A label of the new program that stands for the same target as a label of
// the old program (the same place in code that merely moved) gets the old
// label's index; the other new labels fill free old indices or get fresh
// ones behind them.
//
// Targets are matched in three rounds, each near linear in the programs'
// size: references whose surroundings (the instruction shapes around them,
// label operands left out) occur once in each program anchor the two
// instruction lists to each other; from every anchor both lists are walked in
// step, forwards and backwards, as long as their shapes agree, and each pair
// of references met on the way votes for its two labels; each new label takes
// the old label with the most votes. Labels still without a partner take the
// old label at the address that their nearest matched neighbour's move
// predicts. The rest take, where it is free, the old index after that of the
// label before them, else a fresh one.
class LabelMatcher {
public:
    // Both programs keep their instructions; only target's label indices
    // change. False when memory runs out (target's numbering is then
    // unusable).
    static bool Match(const DisassembledProgram& old, DisassembledProgram* target);

    // Tokens of surroundings on each side of a reference that make up its
    // anchor.
    static constexpr uint64_t kAnchorTokens = 12;
};

} // namespace binpatch

#endif
