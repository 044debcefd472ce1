// Compares binpatch-tool's diffs and ensemble patches with the usual delta
// tools on the same old/new pairs (patch size, create and apply time, peak memory of each process), and
// the suffix array with libdivsufsort (MB/s). Prints tables with ours/peer
// ratios: below 1 means ours is smaller, faster or leaner.
//
// usage: binpatch_bench [--large FILE] [--pairs DIR] [--keep]
//                       [--plain-only] [--ensemble-create] [--ensemble-only] [--repeat N]
//                       [--suffix-array]
//
// --plain-only prints only the plain diff (binpatch) beside bsdiff on the real
// pairs, each run N times (default 5) in turn, with the median create time and
// the largest create peak memory of each; --ensemble-create the same for the
// ensemble patch.
//
// --ensemble-only prints only the ensemble patch beside bsdiff on the real
// pairs: each patch made once, then applied N times (default 5) in turn, with
// the median apply time, the largest apply peak and that peak over the new
// file's size.
//
// --suffix-array prints only the suffix array table.
// --pairs DIR adds the real update pairs that bench/fetch-debian-pairs wrote
// there (shared libraries from two Debian point releases).
#include "suffixarray.h"

#include <divsufsort.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    WriteFile(path, bytes.data(), bytes.size());
}

uint64_t FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

bool OnPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

struct ProcessResult {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
};

// Runs the command with its output discarded; peak memory is the child's
// largest resident set.
ProcessResult RunProcess(const std::vector<std::string>& command)
{
    ProcessResult result;
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const double start = Now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    if (::wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.seconds = Now() - start;
    result.peakMiB = double(usage.ru_maxrss) / 1024.0;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

struct Pair {
    std::string name;
    std::string oldPath;
    std::string newPath;
};

struct Tool {
    std::string name;
    std::string program; // must be on PATH (or a path) for the tool to run
    // Command lines with the placeholders OLD, NEW, PATCH, OUT and NEWSIZE (the
    // new file's size in bytes, the limit our apply commands are given).
    std::vector<std::string> create;
    std::vector<std::string> apply;
};

struct Measurement {
    bool ran = false;
    bool ok = false;
    uint64_t patchBytes = 0;
    Bytes patch; // kept only when asked for
    ProcessResult create;
    ProcessResult apply;
};

std::vector<std::string> Expand(const std::vector<std::string>& pattern, const Pair& pair, const std::string& patch,
                                const std::string& out)
{
    std::vector<std::string> command;
    const std::string newSize = std::to_string(FileSize(pair.newPath));
    for (std::string arg : pattern) {
        // NEWSIZE before NEW, which it contains.
        const struct {
            const char* key;
            const std::string& value;
        } keys[] = {{"OLD", pair.oldPath}, {"NEWSIZE", newSize}, {"NEW", pair.newPath}, {"PATCH", patch}, {"OUT", out}};
        for (const auto& key : keys) {
            const size_t at = arg.find(key.key);
            if (at != std::string::npos) {
                arg.replace(at, std::strlen(key.key), key.value);
                break;
            }
        }
        command.push_back(arg);
    }
    return command;
}

Measurement Measure(const Tool& tool, const Pair& pair, const std::string& dir, bool keepPatch = false)
{
    Measurement m;
    if (!OnPath(tool.program))
        return m;
    m.ran = true;
    const std::string patch = dir + "/" + pair.name + "." + tool.name + ".patch";
    const std::string out = dir + "/" + pair.name + "." + tool.name + ".out";
    ::unlink(patch.c_str());
    ::unlink(out.c_str());
    m.create = RunProcess(Expand(tool.create, pair, patch, out));
    if (!m.create.ok)
        return m;
    m.patchBytes = FileSize(patch);
    if (keepPatch)
        m.patch = ReadFile(patch);
    m.apply = RunProcess(Expand(tool.apply, pair, patch, out));
    m.ok = m.apply.ok && ReadFile(out) == ReadFile(pair.newPath);
    ::unlink(patch.c_str());
    ::unlink(out.c_str());
    return m;
}

// A C program of a few thousand lines: table-driven functions with string
// constants, enough to give a binary of realistic layout.
std::string GeneratedProgram(bool changed)
{
    std::ostringstream src;
    src << "#include <stdio.h>\n#include <string.h>\n#include <stdlib.h>\n\n";
    const int functions = 600;
    for (int f = 0; f < functions; ++f) {
        src << "static const char* names_" << f << "[] = {\"alpha" << f << "\", \"beta" << f * 3 << "\", \"gamma"
            << f * 7 << "\"};\n";
        src << "static long step_" << f << "(long x, int k)\n{\n";
        src << "    long acc = x ^ " << (f * 2654435761u % 100000) << "L;\n";
        src << "    for (int i = 0; i < k; ++i) {\n";
        src << "        acc = acc * " << (f % 13 + 3) << " + (long)strlen(names_" << f << "[i % 3]);\n";
        if (changed && f == functions / 2)
            src << "        acc ^= acc >> 7; /* the small change */\n";
        src << "        if (acc > " << (1000000 + f) << "L) acc %= " << (9973 + f) << ";\n";
        src << "    }\n";
        src << "    switch (k & 3) {\n";
        src << "    case 0: return acc + " << f << ";\n";
        src << "    case 1: return acc - " << f * 5 << ";\n";
        src << "    default: return acc ^ " << f * 11 << ";\n";
        src << "    }\n}\n\n";
    }
    src << "int main(int argc, char** argv)\n{\n    long x = argc > 1 ? atol(argv[1]) : 1;\n";
    for (int f = 0; f < functions; ++f)
        src << "    x = step_" << f << "(x, " << (f % 5 + 1) << ");\n";
    src << "    printf(\"%ld\\n\", x);\n    return 0;\n}\n";
    return src.str();
}

bool BuildProgram(const std::string& dir, const std::string& name, bool changed)
{
    const std::string source = dir + "/" + name + ".c";
    const std::string text = GeneratedProgram(changed);
    WriteFile(source, text.data(), text.size());
    return RunProcess({BENCH_C_COMPILER, "-O2", "-o", dir + "/" + name, source}).ok;
}

// Overwrites, inserts and deletes small ranges at evenly spread places.
Bytes ScatteredEdits(const Bytes& old, int edits, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(old.size() + size_t(edits) * 64);
    const size_t spacing = old.size() / size_t(edits + 1);
    size_t from = 0;
    for (int e = 1; e <= edits; ++e) {
        const size_t at = spacing * size_t(e) + rng() % (spacing / 2 + 1);
        out.insert(out.end(), old.begin() + from, old.begin() + at);
        from = at;
        const size_t length = 1 + rng() % 48;
        switch (rng() % 3) {
        case 0: // overwrite
            for (size_t i = 0; i < length && from < old.size(); ++i, ++from)
                out.push_back(static_cast<uint8_t>(rng()));
            break;
        case 1: // insert
            for (size_t i = 0; i < length; ++i)
                out.push_back(static_cast<uint8_t>(rng()));
            break;
        default: // delete
            from = std::min(old.size(), from + length);
            break;
        }
    }
    out.insert(out.end(), old.begin() + from, old.end());
    return out;
}

bool WriteScatteredPair(const std::string& largeFile, const std::string& dir)
{
    const Bytes large = ReadFile(largeFile);
    if (large.empty())
        return false;
    WriteFile(dir + "/large-old", large);
    WriteFile(dir + "/large-new", ScatteredEdits(large, 200, 42));
    return true;
}

// 16 MiB of zeros, and a copy with four changed bytes and 100 inserted ones.
void WriteZerosPair(const std::string& dir)
{
    Bytes zeros(16u << 20, 0);
    WriteFile(dir + "/zeros-old", zeros);
    for (size_t at : {size_t(1000), size_t(3u << 20), size_t(9u << 20) + 77, zeros.size() - 5})
        zeros[at] = 0xA5;
    zeros.insert(zeros.begin() + (12 << 20), 100, 0x5A);
    WriteFile(dir + "/zeros-new", zeros);
}

void PrintRule(int width)
{
    std::printf("%s\n", std::string(size_t(width), '-').c_str());
}

std::string Ratio(double ours, double peer)
{
    if (peer <= 0)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / peer);
    return text;
}

// Best MB/s of ours and of the peer over three runs each, taken in turn so
// that both see the same machine; false when the two arrays differ.
bool SuffixArrayMBps(const Bytes& text, double* ours, double* peer)
{
    std::vector<int32_t> sa(text.size() + 1);
    std::vector<int32_t> peerSa(text.size() + 1);
    double best[2] = {1e30, 1e30};
    for (int r = 0; r < 6; ++r) {
        // ours, peer, peer, ours, ours, peer
        const bool runOurs = (r == 0 || r == 3 || r == 4);
        const double start = Now();
        if (runOurs)
            binpatch::BuildSuffixArray(text.data(), sa.data(), int32_t(text.size()));
        else
            divsufsort(text.data(), peerSa.data(), int32_t(text.size()));
        double& b = best[runOurs ? 0 : 1];
        b = std::min(b, Now() - start);
    }
    *ours = double(text.size()) / 1e6 / best[0];
    *peer = double(text.size()) / 1e6 / best[1];
    return sa == peerSa;
}

void SuffixArrayTable(const std::vector<Pair>& pairs)
{
    std::printf("\nsuffix array of each old file (MB/s, best of 3 runs each, in turn; above 1: ours faster)\n");
    std::printf("%-16s %12s %10s %14s %12s\n", "pair", "bytes", "ours", "libdivsufsort", "ours/peer");
    PrintRule(68);
    for (const Pair& pair : pairs) {
        const Bytes text = ReadFile(pair.oldPath);
        double ours = 0, peer = 0;
        const bool same = SuffixArrayMBps(text, &ours, &peer);
        std::printf("%-16s %12zu %10.1f %14.1f %12s%s\n", pair.name.c_str(), text.size(), ours, peer,
                    Ratio(ours, peer).c_str(), same ? "" : "  DIFFERENT OUTPUT");
        std::fflush(stdout);
    }
}

void RemoveGeneratedFiles(const std::string& dir, const std::vector<Pair>& pairs, size_t realPairs, bool keep)
{
    if (!keep) {
        for (size_t p = realPairs; p < pairs.size(); ++p) {
            ::unlink(pairs[p].oldPath.c_str());
            ::unlink(pairs[p].newPath.c_str());
        }
        ::unlink((dir + "/program-old.c").c_str());
        ::unlink((dir + "/program-new.c").c_str());
        ::rmdir(dir.c_str());
    } else {
        std::printf("\nfiles kept in %s\n", dir.c_str());
    }
}

// Packs a large file with binpatch-tool and with xz, then measures both
// unpacks; the xz copy is made with the same level and dictionary.
void UnpackTable(const std::string& dir, const std::string& largeFile)
{
    const std::string packed = dir + "/unpack.lzma";
    const std::string out = dir + "/unpack.out";
    const std::string xzInput = dir + "/unpack-xz";
    std::printf("\nunpack of %s (%llu bytes)\n", largeFile.c_str(), (unsigned long long)FileSize(largeFile));
    std::printf("%-10s %11s %9s %11s %12s\n", "tool", "packed B", "unpack s", "unpack MiB", "ours/peer MiB");
    PrintRule(58);
    ProcessResult ours;
    if (RunProcess({BENCH_TOOL_PATH, "pack", largeFile, packed}).ok) {
        ours = RunProcess({BENCH_TOOL_PATH, "unpack", "--max-size", std::to_string(FileSize(largeFile)), packed, out});
        ours.ok = ours.ok && ReadFile(out) == ReadFile(largeFile);
        std::printf("%-10s %11llu %9.3f %11.1f %12s\n", "binpatch", (unsigned long long)FileSize(packed), ours.seconds,
                    ours.peakMiB, ours.ok ? "" : "FAILED");
    }
    WriteFile(xzInput, ReadFile(largeFile));
    if (OnPath("xz") && RunProcess({"xz", "-9", "-f", xzInput}).ok) {
        const ProcessResult peer = RunProcess({"xz", "-d", "-f", "-k", xzInput + ".xz"});
        std::printf("%-10s %11llu %9.3f %11.1f %12s\n", "xz -d", (unsigned long long)FileSize(xzInput + ".xz"),
                    peer.seconds, peer.peakMiB, ours.ok && peer.ok ? Ratio(ours.peakMiB, peer.peakMiB).c_str() : "n/a");
    }
    for (const std::string& path : {packed, out, xzInput, xzInput + ".xz"})
        ::unlink(path.c_str());
}

// One of ours beside bsdiff, repeated in turn so that both see the same load:
// median create time, largest peak memory, the ratios of those, and whether
// every run made the same patch bytes.
void InTurnTable(const Tool& ours, const char* title, const std::vector<Pair>& pairs, const std::string& dir,
                 int repeat)
{
    const Tool tools[2] = {
        ours,
        {"bsdiff", "bsdiff", {"bsdiff", "OLD", "NEW", "PATCH"}, {"bspatch", "OLD", "OUT", "PATCH"}},
    };
    std::printf("%s beside bsdiff, %d runs each: median create time, largest create peak\n\n", title, repeat);
    for (const Pair& pair : pairs) {
        std::vector<double> seconds[2];
        double peak[2] = {0, 0};
        uint64_t bytes[2] = {0, 0};
        Bytes first[2];
        bool ok[2] = {true, true};
        for (int round = 0; round < repeat; ++round) {
            for (int t = 0; t < 2; ++t) {
                const Measurement m = Measure(tools[t], pair, dir, t == 0);
                ok[t] = ok[t] && m.ok;
                seconds[t].push_back(m.create.seconds);
                peak[t] = std::max(peak[t], m.create.peakMiB);
                if (round == 0) {
                    bytes[t] = m.patchBytes;
                    first[t] = m.patch;
                } else if (m.patchBytes != bytes[t] || m.patch != first[t]) {
                    ok[t] = false; // not the same bytes every run
                }
            }
        }
        double median[2];
        for (int t = 0; t < 2; ++t) {
            std::sort(seconds[t].begin(), seconds[t].end());
            median[t] = seconds[t][seconds[t].size() / 2];
            std::printf("%-12s %-9s %9llu %9.3f %11.1f %s\n", pair.name.c_str(), tools[t].name.c_str(),
                        (unsigned long long)bytes[t], median[t], peak[t], ok[t] ? "ok" : "WRONG OR UNSTABLE");
        }
        std::printf("%-12s %-9s %9s %9s %11s\n", pair.name.c_str(), "ratio", Ratio(double(bytes[0]), double(bytes[1])).c_str(),
                    Ratio(median[0], median[1]).c_str(), Ratio(peak[0], peak[1]).c_str());
    }
}

// New files up to this size also get the patch from the old file to itself.
constexpr size_t kFloorRowLimit = 8u << 20;

// The ensemble patch beside bsdiff on the real pairs. Each patch is made once
// (create time and peak memory), then applied repeat times, ours and the
// peer's in turn so that both see the same load: the median apply time, the
// largest apply peak, and that peak over the new file's size.
void EnsembleTable(const std::vector<Pair>& pairs, const std::string& dir, int repeat)
{
    const Tool tools[2] = {
        {"ensemble", BENCH_TOOL_PATH, {BENCH_TOOL_PATH, "ensemble", "OLD", "NEW", "PATCH"},
         {BENCH_TOOL_PATH, "ensemble-apply", "--max-size", "NEWSIZE", "OLD", "PATCH", "OUT"}},
        {"bsdiff", "bsdiff", {"bsdiff", "OLD", "NEW", "PATCH"}, {"bspatch", "OLD", "OUT", "PATCH"}},
    };
    std::printf("ensemble patch beside bsdiff/bspatch: made once, applied %d times each in turn "
                "(median apply time, largest apply peak)\n\n",
                repeat);
    std::printf("%-14s %-22s %14s %14s %8s\n", "pair", "figure", "ensemble", "bsdiff", "ratio");
    PrintRule(76);
    for (const Pair& pair : pairs) {
        std::string patch[2];
        std::string out[2];
        ProcessResult create[2];
        uint64_t bytes[2] = {0, 0};
        std::vector<double> seconds[2];
        double peak[2] = {0, 0};
        bool ok[2] = {true, true};
        for (int t = 0; t < 2; ++t) {
            patch[t] = dir + "/" + pair.name + "." + tools[t].name + ".patch";
            out[t] = dir + "/" + pair.name + "." + tools[t].name + ".out";
            ok[t] = OnPath(tools[t].program);
            if (ok[t])
                create[t] = RunProcess(Expand(tools[t].create, pair, patch[t], out[t]));
            ok[t] = ok[t] && create[t].ok;
            bytes[t] = FileSize(patch[t]);
        }
        const Bytes expected = ReadFile(pair.newPath);
        for (int round = 0; round < repeat; ++round) {
            for (int t = 0; t < 2; ++t) {
                if (!ok[t])
                    continue;
                ::unlink(out[t].c_str());
                const ProcessResult apply = RunProcess(Expand(tools[t].apply, pair, patch[t], out[t]));
                ok[t] = apply.ok && ReadFile(out[t]) == expected;
                seconds[t].push_back(apply.seconds);
                peak[t] = std::max(peak[t], apply.peakMiB);
            }
        }
        double median[2] = {0, 0};
        for (int t = 0; t < 2; ++t) {
            std::sort(seconds[t].begin(), seconds[t].end());
            if (!seconds[t].empty())
                median[t] = seconds[t][seconds[t].size() / 2];
            ::unlink(patch[t].c_str());
            ::unlink(out[t].c_str());
        }
        if (!ok[0] || !ok[1]) {
            std::printf("%-14s %s\n", pair.name.c_str(), ok[0] ? "bsdiff FAILED" : "ensemble FAILED OR WRONG");
            continue;
        }
        const double newMiB = double(expected.size()) / (1024.0 * 1024.0);
        auto row = [&](const char* figure, double ours, double peer, const char* format) {
            char a[32];
            char b[32];
            std::snprintf(a, sizeof a, format, ours);
            std::snprintf(b, sizeof b, format, peer);
            std::printf("%-14s %-22s %14s %14s %8s\n", pair.name.c_str(), figure, a, b, Ratio(ours, peer).c_str());
        };
        row("patch bytes", double(bytes[0]), double(bytes[1]), "%.0f");
        row("apply s (median)", median[0], median[1], "%.3f");
        row("apply peak MiB", peak[0], peak[1], "%.1f");
        row("apply peak / new file", peak[0] / newMiB, peak[1] / newMiB, "%.2f");
        row("create s", create[0].seconds, create[1].seconds, "%.2f");
        row("create peak MiB", create[0].peakMiB, create[1].peakMiB, "%.1f");
        // Where a patch is only a few hundred bytes, what it takes at least:
        // the patch from the old file to an equal copy of itself (the header,
        // the framing and the coding of one long run of unchanged bytes).
        if (expected.size() <= kFloorRowLimit) {
            const Pair same{pair.name, pair.oldPath, pair.oldPath};
            uint64_t sameBytes[2] = {0, 0};
            bool sameOk = true;
            for (int t = 0; t < 2; ++t) {
                sameOk = sameOk && RunProcess(Expand(tools[t].create, same, patch[t], out[t])).ok;
                sameBytes[t] = FileSize(patch[t]);
                ::unlink(patch[t].c_str());
            }
            if (sameOk)
                row("patch bytes, to itself", double(sameBytes[0]), double(sameBytes[1]), "%.0f");
        }
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A forked child's peak memory includes what this process held at the
    // fork, so large buffers here must go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::string largeFile = BENCH_LARGE_FILE;
    std::string pairsDir;
    bool keep = false;
    bool plainOnly = false;
    bool ensembleCreate = false;
    bool ensembleOnly = false;
    int repeat = 5;
    bool suffixArrayOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--large" && i + 1 < argc) {
            largeFile = argv[++i];
        } else if (arg == "--pairs" && i + 1 < argc) {
            pairsDir = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--plain-only") {
            plainOnly = true;
        } else if (arg == "--ensemble-create") {
            ensembleCreate = true;
        } else if (arg == "--ensemble-only") {
            ensembleOnly = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--suffix-array") {
            suffixArrayOnly = true;
        } else {
            std::fprintf(stderr, "usage: binpatch_bench [--large FILE] [--pairs DIR] [--keep] "
                                 "[--plain-only] [--ensemble-create] [--ensemble-only] [--repeat N] "
                                 "[--suffix-array]\n");
            return 64;
        }
    }

    char dirTemplate[] = "/tmp/binpatch-bench-XXXXXX";
    if (!::mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;

    std::vector<Pair> pairs;
    std::vector<Pair> realPairs;
    if (!pairsDir.empty()) {
        for (const char* name : {"libc.so.6", "libapt-pkg", "libcurl", "bash", "libmergedlo"}) {
            const Pair pair = {name, pairsDir + "/" + name + "-old", pairsDir + "/" + name + "-new"};
            if (FileSize(pair.oldPath) != 0 && FileSize(pair.newPath) != 0)
                realPairs.push_back(pair);
            else
                std::fprintf(stderr, "no pair %s in %s (bench/fetch-debian-pairs DIR)\n", name, pairsDir.c_str());
        }
    }
    if (plainOnly || ensembleCreate || ensembleOnly) {
        if (plainOnly)
            InTurnTable({"binpatch", BENCH_TOOL_PATH, {BENCH_TOOL_PATH, "diff", "OLD", "NEW", "PATCH"},
                         {BENCH_TOOL_PATH, "apply", "--max-size", "NEWSIZE", "OLD", "PATCH", "OUT"}},
                        "plain diff (binpatch-tool diff: method 1)", realPairs, dir, repeat);
        if (ensembleCreate)
            InTurnTable({"ensemble", BENCH_TOOL_PATH, {BENCH_TOOL_PATH, "ensemble", "OLD", "NEW", "PATCH"},
                         {BENCH_TOOL_PATH, "ensemble-apply", "--max-size", "NEWSIZE", "OLD", "PATCH", "OUT"}},
                        "ensemble patch (binpatch-tool ensemble)", realPairs, dir, repeat);
        if (ensembleOnly)
            EnsembleTable(realPairs, dir, repeat);
        ::rmdir(dir.c_str());
        return 0;
    }
    pairs = realPairs;
    if (BuildProgram(dir, "program-old", false) && BuildProgram(dir, "program-new", true))
        pairs.push_back({"program build", dir + "/program-old", dir + "/program-new"});
    else
        std::fprintf(stderr, "could not build the program pair with %s\n", BENCH_C_COMPILER);

    if (WriteScatteredPair(largeFile, dir))
        pairs.push_back({"large scattered", dir + "/large-old", dir + "/large-new"});
    else
        std::fprintf(stderr, "could not read %s\n", largeFile.c_str());
    WriteZerosPair(dir);
    pairs.push_back({"zeros 16 MiB", dir + "/zeros-old", dir + "/zeros-new"});
    if (suffixArrayOnly) {
        SuffixArrayTable(pairs);
        RemoveGeneratedFiles(dir, pairs, realPairs.size(), keep);
        return 0;
    }

    const std::vector<Tool> tools = {
        {"binpatch", BENCH_TOOL_PATH, {BENCH_TOOL_PATH, "diff", "OLD", "NEW", "PATCH"},
         {BENCH_TOOL_PATH, "apply", "--max-size", "NEWSIZE", "OLD", "PATCH", "OUT"}},
        {"ensemble", BENCH_TOOL_PATH, {BENCH_TOOL_PATH, "ensemble", "OLD", "NEW", "PATCH"},
         {BENCH_TOOL_PATH, "ensemble-apply", "--max-size", "NEWSIZE", "OLD", "PATCH", "OUT"}},
        {"bsdiff", "bsdiff", {"bsdiff", "OLD", "NEW", "PATCH"}, {"bspatch", "OLD", "OUT", "PATCH"}},
        {"xdelta3", "xdelta3", {"xdelta3", "-e", "-9", "-f", "-s", "OLD", "NEW", "PATCH"},
         {"xdelta3", "-d", "-f", "-s", "OLD", "PATCH", "OUT"}},
        {"zstd", "zstd", {"zstd", "-q", "-f", "-19", "--patch-from=OLD", "NEW", "-o", "PATCH"},
         {"zstd", "-q", "-f", "-d", "--patch-from=OLD", "PATCH", "-o", "OUT"}},
    };

    std::printf("binpatch benchmark (binpatch-tool diff: method 1, no header)\n\n");
    std::printf("%-16s %12s %12s\n", "pair", "old bytes", "new bytes");
    PrintRule(42);
    for (const Pair& pair : pairs)
        std::printf("%-16s %12llu %12llu\n", pair.name.c_str(), (unsigned long long)FileSize(pair.oldPath),
                    (unsigned long long)FileSize(pair.newPath));
    std::printf("\n");

    std::vector<std::vector<Measurement>> results;
    std::printf("%-16s %-9s %11s %9s %9s %11s %11s %s\n", "pair", "tool", "patch B", "create s", "apply s",
                "create MiB", "apply MiB", "result");
    PrintRule(96);
    for (const Pair& pair : pairs) {
        results.emplace_back();
        for (const Tool& tool : tools) {
            const Measurement m = Measure(tool, pair, dir);
            results.back().push_back(m);
            if (!m.ran) {
                std::printf("%-16s %-9s %s\n", pair.name.c_str(), tool.name.c_str(), "not installed");
                continue;
            }
            std::printf("%-16s %-9s %11llu %9.3f %9.3f %11.1f %11.1f %s\n", pair.name.c_str(), tool.name.c_str(),
                        (unsigned long long)m.patchBytes, m.create.seconds, m.apply.seconds, m.create.peakMiB,
                        m.apply.peakMiB, m.ok ? "ok" : (m.create.ok ? "WRONG OUTPUT" : "FAILED"));
            std::fflush(stdout);
        }
    }

    // Ours are the first kOurTools tools; each is set against every peer.
    const size_t kOurTools = 2;
    std::printf("\nratios ours/peer (below 1: ours smaller, faster or leaner)\n");
    std::printf("%-16s %-9s %-9s %7s %8s %8s %11s %10s\n", "pair", "ours", "peer", "size", "create", "apply",
                "create mem", "apply mem");
    PrintRule(85);
    for (size_t p = 0; p < pairs.size(); ++p) {
        for (size_t o = 0; o < kOurTools; ++o) {
            const Measurement& ours = results[p][o];
            for (size_t t = kOurTools; t < tools.size(); ++t) {
                const Measurement& peer = results[p][t];
                if (!ours.ok || !peer.ok) {
                    std::printf("%-16s %-9s %-9s %s\n", pairs[p].name.c_str(), tools[o].name.c_str(),
                                tools[t].name.c_str(), "n/a");
                    continue;
                }
                std::printf("%-16s %-9s %-9s %7s %8s %8s %11s %10s\n", pairs[p].name.c_str(), tools[o].name.c_str(),
                            tools[t].name.c_str(), Ratio(double(ours.patchBytes), double(peer.patchBytes)).c_str(),
                            Ratio(ours.create.seconds, peer.create.seconds).c_str(),
                            Ratio(ours.apply.seconds, peer.apply.seconds).c_str(),
                            Ratio(ours.create.peakMiB, peer.create.peakMiB).c_str(),
                            Ratio(ours.apply.peakMiB, peer.apply.peakMiB).c_str());
            }
        }
    }

    // The ensemble patch's targets on the real update pairs: size at most
    // 0.75 x bsdiff's, apply time at most 2 x bspatch's, apply peak memory at
    // most 2.5 x the new file.
    std::printf("\nensemble targets on the real pairs (size <= 0.75 x bsdiff, apply <= 2 x bspatch, "
                "apply memory <= 2.5 x new file)\n");
    std::printf("%-16s %12s %12s %14s\n", "pair", "size/bsdiff", "apply/bspatch", "apply MiB/new");
    PrintRule(58);
    auto verdict = [](double value, double target) {
        char text[40];
        std::snprintf(text, sizeof text, "%.2f %s", value, value <= target ? "met" : "MISSED");
        return std::string(text);
    };
    for (size_t p = 0; p < realPairs.size(); ++p) {
        const Measurement& ensemble = results[p][1];
        const Measurement& bsdiff = results[p][2];
        if (!ensemble.ok || !bsdiff.ok) {
            std::printf("%-16s %s\n", pairs[p].name.c_str(), "n/a");
            continue;
        }
        const double newMiB = double(FileSize(pairs[p].newPath)) / (1024.0 * 1024.0);
        std::printf("%-16s %12s %12s %14s\n", pairs[p].name.c_str(),
                    verdict(double(ensemble.patchBytes) / double(bsdiff.patchBytes), 0.75).c_str(),
                    verdict(ensemble.apply.seconds / bsdiff.apply.seconds, 2.0).c_str(),
                    verdict(ensemble.apply.peakMiB / newMiB, 2.5).c_str());
    }

    SuffixArrayTable(pairs);

    UnpackTable(dir, largeFile);

    RemoveGeneratedFiles(dir, pairs, realPairs.size(), keep);
    return 0;
}
