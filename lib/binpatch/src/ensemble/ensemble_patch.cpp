#include "ensemble_patch.h"

#include "ensemble_patch_applier.h"
#include "lzmaioout.h"
#include "mappedfile.h"
#include "writewholefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace binpatch {

namespace {

PatchStatus ApplyStreams(ByteSource* old, ByteSource* patch, ByteSink* output, uint64_t maxNewSize)
{
    EnsemblePatchApplier applier(maxNewSize);
    PatchStatus status = applier.ReadHeader(patch);
    if (status != PATCH_OK)
        return status;
    applier.SetBase(*old);
    status = applier.CheckBaseCrc();
    if (status != PATCH_OK)
        return status;

    ByteSink body;
    if (!ReadLzma2Block(patch, &body, applier.SetBound()))
        return PATCH_STREAM_ERROR;
    ByteSourceSet streams;
    if (!streams.Init(body.data(), body.size()) || streams.count() < kEnsembleBodyStreams)
        return PATCH_STREAM_ERROR;

    status = applier.ReadElementPatchers(streams.stream(0));
    if (status != PATCH_OK)
        return status;

    // The intermediate sets have the default ten streams.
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
        if (status == PATCH_OK)
            status = applier.PatchStreamSet(&transformed, streams.stream(2), &elements,
                                            applier.corrected_element_buffer());
        if (status != PATCH_OK)
            return status;
    }

    ByteSink finalInput;
    status = applier.RebuildElements(&elements, &finalInput);
    if (status != PATCH_OK)
        return status;
    ByteSource finalSource(finalInput);
    return applier.PatchFinalOutput(&finalSource, streams.stream(3), output);
}

bool IsEmptyRegularFile(const char* path)
{
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

} // namespace

PatchStatus ApplyEnsemblePatchStreams(ByteSource* old, ByteSource* patch, ByteSink* output, uint64_t maxNewSize)
{
    try {
        return ApplyStreams(old, patch, output, maxNewSize);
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
        ByteSink output;
        const PatchStatus status = ApplyStreams(&old, &patch, &output, maxNewSize);
        if (status != PATCH_OK)
            return status;
        bool opened = false;
        if (WriteWholeFile(newPath, output.data(), output.size(), &opened) != output.size()) {
            // A partly written file must not pass for the new one; a file
            // that could not even be opened (a read-only one) was not
            // touched and is not ours to remove.
            if (opened)
                ::unlink(newPath);
            return PATCH_IO_ERROR;
        }
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_STREAM_ERROR;
    }
}

} // namespace binpatch
