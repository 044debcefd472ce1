// Checks shared by the disassembler tests: the outcome of a header check, a
// table of header changes, and the exact program of a small image.
#ifndef TESTS_SUPPORT_DISASSEMBLERTESTING_H
#define TESTS_SUPPORT_DISASSEMBLERTESTING_H

#include "disassembled_program.h"
#include "disassembler.h"
#include "support/bytes.h"
#include "support/executableroundtrip.h"
#include "support/programtext.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// One change to a good image and the header check's expected outcome.
struct HeaderCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* reason; // null: accepted
};

// "accepted", or the failure reason of the header check.
inline std::string Check(binpatch::Disassembler& disassembler)
{
    const bool accepted = disassembler.CheckHeader();
    EXPECT_EQ(accepted, disassembler.failure_reason() == nullptr);
    return accepted ? std::string("accepted") : std::string(disassembler.failure_reason());
}

// Applies every case to a copy of image and checks class D's header check.
template <class D>
void ExpectHeaderCases(const Bytes& image, const HeaderCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        Bytes changed = image;
        cases[i].change(changed);
        D disassembler(changed.data(), changed.size());
        EXPECT_EQ(Check(disassembler), cases[i].reason ? cases[i].reason : "accepted")
            << cases[i].name;
    }
}

// Disassembles image with class D, compares the program with the expected
// text form, and checks that it assembles back to the image.
template <class D>
void ExpectProgram(const Bytes& image, const std::string& expected)
{
    D disassembler(image.data(), image.size());
    ASSERT_TRUE(disassembler.CheckHeader()) << disassembler.failure_reason();
    binpatch::DisassembledProgram program(disassembler.Kind());
    ASSERT_TRUE(disassembler.DisassembleInto(&program)) << disassembler.failure_reason();
    EXPECT_EQ(DescribeProgram(program), expected);

    ExecutableRoundTrip r;
    RunExecutableRoundTrip(image, &r);
    EXPECT_TRUE(r.assembled == image);
}

#endif
