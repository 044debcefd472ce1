/*
 * Scans a buffer byte by byte for embedded executables. A cheap look at the magic number filters
 * the offsets, and only those that pass go to full detection, which builds disassemblers and
 * checks headers. An accepted image is recorded and skipped whole; anything else moves the scan on
 * by one byte.
 */
#include "executable_elements.h"

#include "executable_detection.h"

#include <cstring>
#include <new>

namespace binpatch {

namespace {

// True when an executable of some known format may start at p (n bytes left).
bool StartsLikeExecutable(const uint8_t* p, uint64_t n)
{
    // The literal is split because a hex escape would otherwise take in the E as another digit.
    if (n >= 4 && std::memcmp(p, "\x7F" "ELF", 4) == 0)
        return true;
    if (n >= 2 && p[0] == 'M' && p[1] == 'Z')
        return true;
    if (n >= 4) {
        static const uint8_t kMachO[][4] = {
            {0xFE, 0xED, 0xFA, 0xCE}, {0xCE, 0xFA, 0xED, 0xFE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCF, 0xFA, 0xED, 0xFE}};
        for (const auto& magic : kMachO) {
            if (std::memcmp(p, magic, 4) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

PatchStatus FindExecutableElements(const uint8_t* data, uint64_t length, std::vector<ExecutableElement>* elements)
{
    try {
        uint64_t offset = 0;
        while (offset < length) {
            const uint64_t left = length - offset;
            if (!StartsLikeExecutable(data + offset, left)) {
                ++offset;
                continue;
            }
            ExecutableKind kind = UNKNOWN;
            size_t detected = 0;
            const PatchStatus status = DetectExecutableKind(data + offset, static_cast<size_t>(left), &kind, &detected);
            // Elements appended before the failure stay in the vector.
            if (status == PATCH_FAILED)
                return PATCH_FAILED;
            // A zero length would keep the scan at the same offset forever, and one beyond the
            // bytes left would describe an element running past the buffer.
            if (status != PATCH_OK || detected == 0 || detected > left) {
                ++offset;
                continue;
            }
            ExecutableElement element;
            element.offset = offset;
            element.length = detected;
            element.kind = kind;
            elements->push_back(element);
            offset += detected;
        }
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_FAILED;
    }
}

} // namespace binpatch
