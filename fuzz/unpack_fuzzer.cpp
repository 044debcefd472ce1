// Unpacks arbitrary bytes as a packed-file container, with a size limit of
// 1 MiB. A container that unpacks must give a file within the limit whose CRC
// is the one in its header; every unpack, failed or not, must leave nothing
// but its output behind in the folder.
//
// With UNPACK_FUZZER_SEEDS set to a directory, the program writes seeds there
// instead (plain containers of a few contents) and exits.
#include "crc.h"
#include "fuzzinput.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "packedfile.h"
#include "packfile.h"
#include "streams.h"
#include "writewholefile.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

constexpr uint64_t kLimit = 1u << 20;

std::string g_dir;

void WriteSeeds(const std::string& dir)
{
    std::vector<std::vector<uint8_t>> contents = {{}, {'a', 'b', 'c'}, std::vector<uint8_t>(70000, 0)};
    std::vector<uint8_t> text;
    for (int i = 0; i < 5000; ++i)
        text.push_back(static_cast<uint8_t>("a packed file with some text in it "[i % 35] ^ (i / 700)));
    contents.push_back(text);
    int written = 0;
    for (const auto& content : contents) {
        ByteSink out;
        if (!WritePackedHeader(&out, ComputeCrc32(content.data(), content.size())) ||
            !out.WriteVarint32(kDirectivePlain) || !WriteLzma2Block(content.data(), content.size(), &out))
            std::abort();
        const std::string path = dir + "/" + std::to_string(written++) + ".seed";
        if (WriteWholeFile(path.c_str(), out.data(), out.size()) != out.size())
            std::abort();
    }
}

int EntriesIn(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        std::abort();
    int count = 0;
    while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(d);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    WriteSeedsIfAsked("UNPACK_FUZZER_SEEDS", WriteSeeds);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/unpack_fuzzer-XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        std::abort();
    g_dir = pattern;
    std::atexit([] { ::rmdir(g_dir.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string packed = g_dir + "/in";
    const std::string output = g_dir + "/out";
    if (WriteWholeFile(packed.c_str(), data, size) != size && size != 0)
        std::abort();
    const bool ok = UnpackPackedFile(packed.c_str(), output.c_str(), kLimit);
    if (EntriesIn(g_dir) != (ok ? 2 : 1))
        __builtin_trap();
    if (ok) {
        ByteSource header(data, size);
        uint32_t magic = 0;
        uint32_t crc = 0;
        if (!header.ReadVarint32(&magic) || !header.ReadVarint32(&crc))
            __builtin_trap();
        MappedFile result(output.c_str(), 0, MappedFile::kAccessNormal);
        const uint64_t length = result.IsValid() ? result.Length() : 0;
        const uint32_t actual = result.IsValid() ? ComputeCrc32(result.Data(), length) : kCrc32OfNothing;
        if (length > kLimit || actual != crc)
            __builtin_trap();
        ::unlink(output.c_str());
    }
    ::unlink(packed.c_str());
    return 0;
}
