// Label matching between an old and a new program: the new program's labels
// take the indices of the old labels for the same targets.
#include "address_label.h"
#include "disassembled_program.h"
#include "executable_detection.h"
#include "label_matcher.h"
#include "support/executableroundtrip.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using namespace binpatch;

namespace {

struct Deleter {
    void operator()(DisassembledProgram* p) const { DeleteDisassembledProgram(p); }
};
using Program = std::unique_ptr<DisassembledProgram, Deleter>;

Program Disassemble(const std::vector<uint8_t>& image)
{
    DisassembledProgram* program = nullptr;
    EXPECT_EQ(DisassembleExecutable(image.data(), image.size(), &program), PATCH_OK);
    EXPECT_EQ(TrimProgramLabels(program), PATCH_OK);
    return Program(program);
}

std::vector<uint8_t> Fixture(const std::string& name)
{
    const std::vector<uint8_t> bytes = ReadTestFile(std::string(QM7_ELF_FIXTURE_DIR) + "/" + name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

} // namespace

TEST(LabelMatcher, SameProgramKeepsEveryIndex)
{
    for (const char* name : {"i386_exe", "thumb_so", "x86_64_exe"}) {
        const std::vector<uint8_t> image = Fixture(name);
        Program old = Disassemble(image);
        Program target = Disassemble(image);
        ASSERT_TRUE(old && target);
        ASSERT_TRUE(LabelMatcher::Match(*old, target.get()));
        ASSERT_FALSE(target->rel32_labels().empty()) << name;
        for (const auto& entry : target->rel32_labels())
            EXPECT_EQ(entry.second->index, old->rel32_labels().at(entry.first)->index) << name;
        for (const auto& entry : target->abs32_labels())
            EXPECT_EQ(entry.second->index, old->abs32_labels().at(entry.first)->index) << name;
    }
}

// In the next version every function moved; nearly every label still finds
// its old index, and no two labels of one kind share an index.
TEST(LabelMatcher, MovedCodeKeepsItsIndices)
{
    for (const char* name : {"i386_exe", "arm_so", "x86_64_so"}) {
        // The programs point into their images.
        const std::vector<uint8_t> oldImage = Fixture(name);
        const std::vector<uint8_t> newImage = Fixture(std::string(name) + "_next");
        Program old = Disassemble(oldImage);
        Program target = Disassemble(newImage);
        ASSERT_TRUE(old && target);
        ASSERT_TRUE(LabelMatcher::Match(*old, target.get()));
        std::set<int32_t> oldIndices;
        for (const auto& entry : old->rel32_labels())
            oldIndices.insert(entry.second->index);
        size_t kept = 0;
        std::set<int32_t> seen;
        for (const auto& entry : target->rel32_labels()) {
            EXPECT_TRUE(seen.insert(entry.second->index).second) << name << ": index given twice";
            kept += oldIndices.count(entry.second->index);
        }
        EXPECT_GE(kept * 10, old->rel32_labels().size() * 8) << name;
        // The code did move: some targets lie elsewhere now.
        size_t moved = 0;
        for (const auto& entry : old->rel32_labels())
            moved += target->rel32_labels().count(entry.first) == 0;
        EXPECT_GT(moved, 0u) << name;
    }
}
