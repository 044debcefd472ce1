/*
 * Builds compressed test files in memory from plain content. The packed container is a row of
 * varints (a leading constant, the CRC field, the directive), the LZMA2 property byte, the
 * unpacked size as a varint, and then the raw stream. Encoder failures and a failed gzopen throw,
 * so a test doesn't go on with a half-made fixture.
 */
#include "support/packedfixture.h"

#include <QTemporaryDir>

#include <lzma.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

#include "support/opensslhelper.h"

namespace testsupport {

namespace {

// Seven bits per byte, lowest first, with the top bit set on all but the last byte: 300 becomes AC
// 02.
void appendVarint32(QByteArray* out, quint32 value)
{
    while (value >= 0x80) {
        out->append(char((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->append(char(value));
}

} // namespace

QByteArray makePackedFile(const QByteArray& content)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6))
        throw std::runtime_error("lzma preset");
    // The LZMA_VLI_UNKNOWN entry ends the filter list.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    // A raw stream carries no header, so a decoder learns the dictionary size from this byte.
    if (lzma_properties_encode(&filters[0], &property) != LZMA_OK)
        throw std::runtime_error("lzma properties");

    // The encoder can't grow its output buffer; the extra half and 1 KiB leave room for content
    // that doesn't compress.
    std::vector<uint8_t> packed(content.size() + content.size() / 2 + 1024);
    size_t packedSize = 0;
    // Gives empty content a valid input pointer too.
    static const uint8_t none = 0;
    const uint8_t* in = content.isEmpty() ? &none
                                          : reinterpret_cast<const uint8_t*>(content.constData());
    if (lzma_raw_buffer_encode(filters, nullptr, in, content.size(), packed.data(), &packedSize,
                               packed.size()) != LZMA_OK)
        throw std::runtime_error("lzma encode");

    // The container's CRC field holds the complement of the standard CRC-32.
    const quint32 crc = ~quint32(crc32(0, in, content.size()));
    QByteArray out;
    appendVarint32(&out, 0x07EA1769);
    appendVarint32(&out, crc);
    appendVarint32(&out, 1);
    out.append(char(property));
    appendVarint32(&out, quint32(content.size()));
    out.append(reinterpret_cast<const char*>(packed.data()), int(packedSize));
    return out;
}

QByteArray makeGzipFile(const QByteArray& content)
{
    // gzopen works on files, so the data passes through a temporary folder that goes away on
    // return.
    QTemporaryDir dir;
    const QString path = dir.filePath("data.gz");
    gzFile f = gzopen(path.toUtf8().constData(), "wb");
    if (!f)
        throw std::runtime_error("gzopen");
    if (!content.isEmpty())
        gzwrite(f, content.constData(), unsigned(content.size()));
    // Closing writes the remaining data and the gzip trailer, so it must come before the read.
    gzclose(f);
    return readAll(path);
}

} // namespace testsupport
