// binpatch-tool: creates and applies binary diffs and ensemble patches and
// packs and unpacks containers, through the patch engine. A failure prints the engine's status
// name and exits with the status value.
#include "binarydiff.h"
#include "crc.h"
#include "ensemble_patch.h"
#include "ensemble_patch_maker.h"
#include "mappedfile.h"
#include "packedfile.h"
#include "packfile.h"
#include "patchstatus.h"
#include "streams.h"
#include "writewholefile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a name here.
const char* StatusName(PatchStatus status)
{
    switch (status) {
    case PATCH_OK: return "PATCH_OK";
    case PATCH_FAILED: return "PATCH_FAILED";
    case PATCH_OPEN_ERROR: return "PATCH_OPEN_ERROR";
    case PATCH_IO_ERROR: return "PATCH_IO_ERROR";
    case PATCH_BAD_MAGIC: return "PATCH_BAD_MAGIC";
    case PATCH_BAD_VERSION: return "PATCH_BAD_VERSION";
    case PATCH_BAD_HEADER: return "PATCH_BAD_HEADER";
    case PATCH_CRC_MISMATCH: return "PATCH_CRC_MISMATCH";
    case PATCH_BAD_BASE_RANGE: return "PATCH_BAD_BASE_RANGE";
    case PATCH_STREAM_ERROR: return "PATCH_STREAM_ERROR";
    case PATCH_TRAILING_DATA: return "PATCH_TRAILING_DATA";
    case PATCH_READ_PROGRAM_FAILED: return "PATCH_READ_PROGRAM_FAILED";
    case PATCH_UNKNOWN_EXECUTABLE: return "PATCH_UNKNOWN_EXECUTABLE";
    case PATCH_DISASSEMBLY_FAILED: return "PATCH_DISASSEMBLY_FAILED";
    case PATCH_ASSEMBLY_FAILED: return "PATCH_ASSEMBLY_FAILED";
    case PATCH_TRIM_FAILED: return "PATCH_TRIM_FAILED";
    }
    // Reached only for a value that matches no case, which is then shown as a plain failure.
    return "PATCH_FAILED";
}

// Returns the status as an int, so a command can report and leave in one statement; main passes
// the number on as the exit code. PATCH_OK must not be given here, as the call stands for a
// failure.
int Fail(PatchStatus status, const std::string& what)
{
    std::fprintf(stderr, "binpatch-tool: %s: %s\n", what.c_str(), StatusName(status));
    return status;
}

// Returns the exit code as well as printing, so that main can write return Usage() wherever the
// arguments do not fit.
int Usage()
{
    std::fputs("usage: binpatch-tool diff [--header] [--method 0|1|2] OLD NEW PATCH\n"
               "       binpatch-tool apply [--header] [--max-size BYTES] OLD PATCH NEW\n"
               "       binpatch-tool ensemble [--plain] [--keep-elements] OLD NEW PATCH\n"
               "       binpatch-tool ensemble-apply [--max-size BYTES] OLD PATCH NEW\n"
               "       binpatch-tool pack [--plain] INPUT PACKED\n"
               "       binpatch-tool unpack [--max-size BYTES] PACKED OUTPUT\n"
               "--max-size: the largest result accepted (default 1 GiB)\n",
               stderr);
    return 64;
}

// A whole input file as bytes in place. An empty file cannot be mapped and is
// read as no bytes.
class InputFile {
public:
    // True with nothing mapped for an empty file, which is why IsEmpty can be answered from the
    // mapping alone.
    bool Open(const char* path)
    {
        struct stat info;
        // Only regular files pass: for a pipe or a device st_size does not tell how many bytes can
        // be read.
        if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        if (info.st_size == 0)
            return true;
        // The lengths are compared because the file may change size between the stat and the
        // mapping; a mismatch counts as unreadable.
        return m_file.Open(path) && m_file.Length() == uint64_t(info.st_size);
    }
    // The bytes belong to the mapping, so this object has to outlive the source.
    ByteSource Source() const { return ByteSource(m_file.Data(), m_file.Length()); }
    MappedFile& Mapped() { return m_file; }
    // Meaningful only after Open returned true, since it merely tests for a missing mapping.
    bool IsEmpty() const { return !m_file.IsValid(); }

private:
    MappedFile m_file;
};

// The largest result that apply, ensemble-apply and unpack accept without
// --max-size.
constexpr uint64_t kDefaultMaxSize = uint64_t(1) << 30;

// A decimal byte count; false for anything else.
bool ParseSize(const char* text, uint64_t* size)
{
    // strtoull skips leading blanks and accepts a sign, turning "-1" into 18446744073709551615, so
    // the first character has to be a digit.
    if (*text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The whole text must be used up: for "10k" end points at the k and the size is refused. The
    // output keeps its old value on failure.
    if (errno != 0 || *end != '\0')
        return false;
    *size = value;
    return true;
}

// The defaults stand for switches that were not given. The paths are pointers into argv, not
// copies, in the order typed.
struct Options {
    bool withHeader = false;
    uint64_t maxSize = kDefaultMaxSize;
    uint32_t method = kDiffThreeLzma2Blocks;
    std::vector<const char*> paths;
};

// Parses the arguments of diff and apply, where switches may stand before, between or after the
// paths. methodAllowed tells the two apart: true takes --method and refuses --max-size, false the
// reverse. The options may be partly filled when this returns false.
bool ParseOptions(int argc, char** argv, bool methodAllowed, Options* options)
{
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--header") {
            options->withHeader = true;
        } else if (arg == "--method" && methodAllowed && i + 1 < argc) {
            // Taking the value advances i, so it is not read again as a path. When the switch is
            // the last argument there is no value, and it falls through to the refusal of unknown
            // switches.
            const std::string value = argv[++i];
            if (value != "0" && value != "1" && value != "2")
                return false;
            // The text is known to be one digit by now, so "2" gives '2' - '0' = 2.
            options->method = uint32_t(value[0] - '0');
        } else if (arg == "--max-size" && !methodAllowed && i + 1 < argc) {
            if (!ParseSize(argv[++i], &options->maxSize))
                return false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // An unknown switch is refused rather than taken for a file name; a lone "-" has size
            // 1 and counts as a path.
            return false;
        } else {
            options->paths.push_back(argv[i]);
        }
    }
    // What each of the three means is up to the command: diff reads OLD NEW PATCH, apply OLD PATCH
    // NEW.
    return options->paths.size() == 3;
}

// Opens the command's two input files; false after reporting which failed.
bool OpenInputs(const Options& options, PatchStatus secondStatus, InputFile* first, InputFile* second, int* exitCode)
{
    if (!first->Open(options.paths[0])) {
        *exitCode = Fail(PATCH_IO_ERROR, std::string("cannot read ") + options.paths[0]);
        return false;
    }
    // The caller picks this status because the second file differs by command: a new version for
    // diff, a patch for apply.
    if (!second->Open(options.paths[1])) {
        *exitCode = Fail(secondStatus, std::string("cannot read ") + options.paths[1]);
        return false;
    }
    return true;
}

int WriteResult(const char* path, const ByteSink& bytes)
{
    // A short write counts as a failure too, so success means that the full size was reported as
    // written.
    if (WriteWholeFile(path, bytes.data(), bytes.size()) != bytes.size())
        return Fail(PATCH_IO_ERROR, std::string("cannot write ") + path);
    return 0;
}

// Opens the command's two inputs, makes the result from them and writes it to
// the third path.
template <typename Make>
int MakeFromInputs(const Options& options, PatchStatus secondStatus, const char* failure, Make make)
{
    // Both inputs live until the function returns, which keeps the bytes behind the two sources
    // valid while make runs.
    InputFile first, second;
    int exitCode = 0;
    if (!OpenInputs(options, secondStatus, &first, &second, &exitCode))
        return exitCode;
    ByteSource firstSource = first.Source();
    ByteSource secondSource = second.Source();
    ByteSink result;
    // The result is built in memory first, so a failing make returns before the output path is
    // touched.
    const PatchStatus status = make(&firstSource, &secondSource, &result);
    if (status != PATCH_OK)
        return Fail(status, failure);
    return WriteResult(options.paths[2], result);
}

int Diff(const Options& options)
{
    // The lambda may capture by reference because MakeFromInputs calls it before returning.
    return MakeFromInputs(options, PATCH_IO_ERROR, "cannot create the diff",
                          [&](ByteSource* old, ByteSource* target, ByteSink* diff) {
                              return CreateBinaryDiff(old, target, diff, options.withHeader, options.method)
                                         ? PATCH_OK
                                         : PATCH_FAILED;
                          });
}

int Apply(const Options& options)
{
    // An unreadable diff is reported as PATCH_OPEN_ERROR, an unreadable old file as
    // PATCH_IO_ERROR.
    return MakeFromInputs(options, PATCH_OPEN_ERROR, "cannot apply the diff",
                          [&](ByteSource* old, ByteSource* diff, ByteSink* out) {
                              return ApplyBinaryDiff(old, diff, out, options.withHeader, options.maxSize) ? PATCH_OK
                                                                                                   : PATCH_FAILED;
                          });
}

int Ensemble(const char* oldPath, const char* newPath, const char* patchPath, const EnsemblePatchOptions& makerOptions)
{
    // Only the paths are filled in, which is all that MakeFromInputs reads; the maker's own
    // settings travel in makerOptions.
    Options options;
    options.paths = {oldPath, newPath, patchPath};
    EnsemblePatchReport report;
    const int exitCode = MakeFromInputs(options, PATCH_IO_ERROR, "cannot make the patch",
                                        [&](ByteSource* old, ByteSource* target, ByteSink* patch) {
                                            // Nothing has been read from the sources yet, so
                                            // current() and remaining() span each whole input.
                                            return CreateEnsemblePatch(old->current(), old->remaining(),
                                                                       target->current(), target->remaining(), patch,
                                                                       makerOptions, &report);
                                        });
    // The counts are printed only once the patch is made and written, so they do not appear beside
    // a failure.
    if (exitCode == 0)
        std::printf("elements: %llu old, %llu new, %llu in the patch\n",
                    static_cast<unsigned long long>(report.oldElements),
                    static_cast<unsigned long long>(report.newElements),
                    static_cast<unsigned long long>(report.usedElements));
    return exitCode;
}

// Hands the paths straight to the engine instead of going through MakeFromInputs, so its status
// covers reading, applying and writing alike.
int EnsembleApply(const char* oldPath, const char* patchPath, const char* newPath, uint64_t maxSize)
{
    const PatchStatus status = ApplyEnsemblePatchFiles(oldPath, patchPath, newPath, maxSize);
    if (status != PATCH_OK)
        return Fail(status, std::string("cannot apply ") + patchPath);
    return 0;
}

int Pack(const char* input, const char* packed, bool preprocess)
{
    InputFile file;
    // Open comes first because IsEmpty has a meaning only after it succeeded. An empty input is
    // refused here, and the file is opened just for these checks: PackFile gets the path.
    if (!file.Open(input) || file.IsEmpty())
        return Fail(PATCH_IO_ERROR, std::string("cannot read ") + input);
    if (!PackFile(input, packed, preprocess))
        return Fail(PATCH_FAILED, "cannot pack");
    return 0;
}

int Unpack(const char* packed, const char* output, uint64_t maxSize)
{
    // The engine answers only yes or no, so every cause of failure ends as PATCH_FAILED.
    if (!UnpackPackedFile(packed, output, maxSize))
        return Fail(PATCH_FAILED, std::string("cannot unpack ") + packed);
    return 0;
}

} // namespace

// Picks the command from argv[1]; each command checks its own argument count before it touches a
// file.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    // Tested ahead of the general pack case, which accepts four arguments and would turn this
    // five-argument form away.
    if (command == "pack" && argc == 5 && std::string(argv[2]) == "--plain")
        return Pack(argv[3], argv[4], false);
    if (command == "pack") {
        if (argc != 4)
            return Usage();
        return Pack(argv[2], argv[3], true);
    }
    if (command == "unpack" || command == "ensemble-apply") {
        // [--max-size BYTES] and the paths.
        uint64_t maxSize = kDefaultMaxSize;
        // Index of the first path. For "unpack --max-size 100 P O" argc is 6 and first moves from
        // 2 to 4, leaving the two paths needed. Unlike with apply, the switch is recognised only
        // in front of the paths.
        int first = 2;
        if (first < argc && std::string(argv[first]) == "--max-size") {
            if (first + 1 >= argc || !ParseSize(argv[first + 1], &maxSize))
                return Usage();
            first += 2;
        }
        if (command == "unpack")
            return argc - first == 2 ? Unpack(argv[first], argv[first + 1], maxSize) : Usage();
        return argc - first == 3 ? EnsembleApply(argv[first], argv[first + 1], argv[first + 2], maxSize) : Usage();
    }
    if (command == "ensemble") {
        EnsemblePatchOptions makerOptions;
        int first = 2;
        // Stops at the first argument without a leading dash, so switches must precede the paths
        // and may come in either order.
        for (; first < argc && argv[first][0] == '-'; ++first) {
            const std::string option = argv[first];
            if (option == "--plain")
                makerOptions.findElements = false;
            else if (option == "--keep-elements")
                makerOptions.preferSmaller = false;
            else
                return Usage();
        }
        if (argc - first != 3)
            return Usage();
        return Ensemble(argv[first], argv[first + 1], argv[first + 2], makerOptions);
    }
    Options options;
    // The command name is compared first, so ParseOptions runs at most once on these options.
    if (command == "diff" && ParseOptions(argc, argv, true, &options))
        return Diff(options);
    if (command == "apply" && ParseOptions(argc, argv, false, &options))
        return Apply(options);
    // Reached by an unknown command and by diff or apply arguments that did not parse.
    return Usage();
}
