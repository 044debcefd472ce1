// Pieces shared by the fuzz targets: seed writing on request and the input
// layout of the targets that take two byte strings.
#ifndef FUZZ_FUZZINPUT_H
#define FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// When the environment variable is set to a directory, writes the target's
// seeds there and ends the program.
inline void WriteSeedsIfAsked(const char* variable, void (*writeSeeds)(const std::string& dir))
{
    if (const char* dir = std::getenv(variable)) {
        writeSeeds(dir);
        std::exit(0);
    }
}

// One flag byte, the first string's length as two bytes (little-endian, cut
// to what follows), the first string, then the second string to the end.
struct TwoStrings {
    uint8_t flags = 0;
    const uint8_t* first = nullptr;
    size_t firstSize = 0;
    const uint8_t* second = nullptr;
    size_t secondSize = 0;
};

inline bool SplitTwoStrings(const uint8_t* data, size_t size, TwoStrings* out)
{
    if (size < 3)
        return false;
    out->flags = data[0];
    size_t firstSize = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (firstSize > size)
        firstSize = size;
    out->first = data;
    out->firstSize = firstSize;
    out->second = data + firstSize;
    out->secondSize = size - firstSize;
    return true;
}

#endif
