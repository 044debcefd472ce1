#include "ensemble_patch.h"

#include "ensemble_patch_applier.h"
#include "freedmemory.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "pendingfile.h"
#include "writewholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace binpatch {

namespace {

// One application up to the final diff: the patch body and the rebuilt
// elements that the final diff reads behind the old file.
struct Prepared {
    explicit Prepared(uint64_t maxNewSize) : applier(maxNewSize) {}

    EnsemblePatchApplier applier;
    // The old file's mapping, when it is one: nothing but the final diff
    // reads it after the elements have been transformed.
    const MappedFile* oldFile = nullptr;
    ByteSink body;
    ByteSourceSet streams;
    ByteSink rebuilt;
};

PatchStatus Prepare(ByteSource* old, ByteSource* patch, Prepared* p)
{
    EnsemblePatchApplier& applier = p->applier;
    PatchStatus status = applier.ReadHeader(patch);
    if (status != PATCH_OK)
        return status;
    applier.SetBase(*old);
    status = applier.CheckBaseCrc();
    if (status != PATCH_OK)
        return status;

    if (!ReadLzma2Block(patch, &p->body, applier.SetBound()))
        return PATCH_STREAM_ERROR;
    ByteSourceSet& streams = p->streams;
    if (!streams.Init(p->body.data(), p->body.size()) || streams.count() < kEnsembleBodyStreams)
        return PATCH_STREAM_ERROR;

    status = applier.ReadElementPatchers(streams.stream(0));
    if (status != PATCH_OK)
        return status;

    // The intermediate sets have the default ten streams; each is freed as
    // soon as the next one has been made from it.
    ByteSourceSet parameters;
    {
        ByteSinkSet predicted;
        status = applier.PredictParameters(&predicted);
        if (status == PATCH_OK)
            status = applier.PatchStreamSet(&predicted, streams.stream(1), &parameters,
                                            applier.corrected_parameter_buffer());
        if (status != PATCH_OK)
            return status;
    }

    ByteSourceSet elements;
    {
        ByteSinkSet transformed;
        status = applier.TransformElements(&parameters, &transformed);
        // The disassembly is gone, and the old file is not read again until
        // the final diff: their pages must not stay under the element
        // correction's and the assembly's.
        ReturnFreedMemory();
        if (p->oldFile)
            p->oldFile->ReleasePages();
        if (status == PATCH_OK)
            status = applier.PatchStreamSet(&transformed, streams.stream(2), &elements,
                                            applier.corrected_element_buffer());
        if (status != PATCH_OK)
            return status;
    }
    applier.corrected_parameter_buffer()->Release();
    ReturnFreedMemory();

    status = applier.RebuildElements(&elements, &p->rebuilt);
    ReturnFreedMemory();
    return status;
}

// Applies the patch with the result kept in memory.
PatchStatus ApplyStreams(ByteSource* old, const MappedFile* oldFile, ByteSource* patch, ByteSink* output,
                         uint64_t maxNewSize)
{
    Prepared p(maxNewSize);
    p.oldFile = oldFile;
    const PatchStatus status = Prepare(old, patch, &p);
    if (status != PATCH_OK)
        return status;
    return p.applier.PatchFinalOutput(p.applier.FinalInput(p.rebuilt), p.streams.stream(3), output);
}

bool IsEmptyRegularFile(const char* path)
{
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// Something other than a regular file at the output path (a link, a device)
// is written through, not replaced.
bool IsWrittenThrough(const char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0 && !S_ISREG(info.st_mode);
}

// A regular file at the path that cannot be opened for writing (read-only,
// or a program that is running) is not replaced either.
bool IsUnwritableFile(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno != ENOENT;
}

// What is written through gets the result from memory once it has been
// checked.
PatchStatus ApplyThroughPath(ByteSource* old, const MappedFile* oldFile, ByteSource* patch, const oschar* newPath,
                             uint64_t maxNewSize)
{
    ByteSink output;
    const PatchStatus status = ApplyStreams(old, oldFile, patch, &output, maxNewSize);
    if (status != PATCH_OK)
        return status;
    bool opened = false;
    if (WriteWholeFile(newPath, output.data(), output.size(), &opened) != output.size()) {
        // A partly written file must not pass for the new one; a file
        // that could not even be opened was not touched and is not ours to
        // remove.
        if (opened)
            ::unlink(newPath);
        return PATCH_IO_ERROR;
    }
    return PATCH_OK;
}

// Any other output path gets the result streamed into a temporary file
// beside it, renamed into place only once the result's CRC has matched.
PatchStatus ApplyIntoFile(ByteSource* old, const MappedFile* oldFile, ByteSource* patch, const oschar* newPath,
                          uint64_t maxNewSize)
{
    Prepared p(maxNewSize);
    p.oldFile = oldFile;
    PatchStatus status = Prepare(old, patch, &p);
    if (status != PATCH_OK)
        return status;
    PendingFile file(newPath);
    if (!file.Open())
        return PATCH_IO_ERROR;
    status = p.applier.PatchFinalOutput(p.applier.FinalInput(p.rebuilt), p.streams.stream(3), &file);
    if (file.failed())
        return PATCH_IO_ERROR;
    if (status != PATCH_OK)
        return status;
    if (IsUnwritableFile(newPath))
        return PATCH_IO_ERROR;
    return file.Commit() ? PATCH_OK : PATCH_IO_ERROR;
}

} // namespace

PatchStatus ApplyEnsemblePatchStreams(ByteSource* old, ByteSource* patch, ByteSink* output, uint64_t maxNewSize)
{
    try {
        return ApplyStreams(old, nullptr, patch, output, maxNewSize);
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

PatchStatus ApplyEnsemblePatchFiles(const oschar* oldPath, const oschar* patchPath, const oschar* newPath,
                                    uint64_t maxNewSize)
{
    try {
        MappedFile patchFile(patchPath, 0, MappedFile::kAccessNormal);
        if (!patchFile.IsValid())
            return PATCH_OPEN_ERROR;
        {
            EnsemblePatchApplier header(maxNewSize);
            ByteSource patch(patchFile.Data(), patchFile.Length());
            const PatchStatus status = header.ReadHeader(&patch);
            if (status != PATCH_OK)
                return status;
        }
        // An empty old file cannot be mapped but is a valid old input.
        MappedFile oldFile(oldPath, 0, MappedFile::kAccessNormal);
        if (!oldFile.IsValid() && !IsEmptyRegularFile(oldPath))
            return PATCH_IO_ERROR;

        ByteSource old(oldFile.Data(), oldFile.Length());
        ByteSource patch(patchFile.Data(), patchFile.Length());
        if (IsWrittenThrough(newPath))
            return ApplyThroughPath(&old, &oldFile, &patch, newPath, maxNewSize);
        return ApplyIntoFile(&old, &oldFile, &patch, newPath, maxNewSize);
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

} // namespace binpatch
