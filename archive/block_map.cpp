// The 7z header, read only as far as the extractor needs it: the packed and
// unpacked size of each solid block (a "folder"), how many entries each one
// holds, and which entries have no bytes at all. Everything else (names,
// times, attributes, checksums) is stepped over; libarchive reads it when it
// extracts. Every count and size is bounded by the bytes that hold it.
#include "archive/block_map.h"

#include <QByteArray>

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>

namespace vexil {
namespace {

// The fixed part at the front of every 7z archive; the next header's offset and size are read from
// it, and that offset counts from its end.
constexpr qint64 kSignatureHeaderSize = 32;
// A stored or decoded header larger than 64 MiB is refused, so a declared size cannot make the
// reader allocate more than this.
constexpr qint64 kLargestHeader = 64 * 1024 * 1024;
// Any count read through count() above 4,194,304 fails the header.
constexpr quint64 kMostEntries = 1u << 22;

// Header property IDs; only the ones this reader acts on or checks for are listed, and anything
// else appearing where one of these is expected fails the read.
enum Id : quint8 {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEncodedHeader = 0x17,
};

// Reads the header's byte stream; after the first fault every read answers 0
// and failed() stays true.
class HeaderReader {
public:
    // `bytes` must outlive the reader.
    explicit HeaderReader(const QByteArray& bytes) : p_(bytes.constData()), end_(p_ + bytes.size()) {}

    // Because fail() moves the position to the end, remaining() then answers 0 and every later
    // byte() fails too, so callers can chain reads and test failed() once at the end.
    bool failed() const { return failed_; }
    quint64 remaining() const { return quint64(end_ - p_); }
    void fail() { failed_ = true; p_ = end_; }

    // Past the end this fails the reader and answers 0, which also ends every loop that waits for
    // kEnd or a zero byte.
    quint8 byte()
    {
        if (p_ >= end_) {
            fail();
            return 0;
        }
        return quint8(*p_++);
    }

    // The header's variable-length number: the leading one bits of the first
    // byte say how many little-endian bytes follow.
    quint64 number()
    {
        // For example, first byte 0x05 returns 5 with nothing more read; 0x85 followed by 0x10
        // returns 0x10 | (0x05 << 8) = 0x510; 0xFF reads eight more bytes and returns them whole.
        const quint8 first = byte();
        quint8 mask = 0x80;
        quint64 value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0)
                return value | (quint64(first & (mask - 1)) << (8 * i));
            value |= quint64(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }

    // A number that counts things each taking at least one bit of what is left.
    quint64 count()
    {
        // With 10 bytes left, any count above 80 fails, since each counted item needs at least one
        // bit; this bounds the vectors callers size from it.
        const quint64 n = number();
        if (n > kMostEntries || n > remaining() * 8)
            fail();
        return failed_ ? 0 : n;
    }

    // The size is checked against what is left before the copy, so the int conversion never sees
    // more than the header holds.
    QByteArray bytes(quint64 n)
    {
        if (n > remaining()) {
            fail();
            return QByteArray();
        }
        QByteArray out(p_, int(n));
        p_ += n;
        return out;
    }

    void skip(quint64 n)
    {
        if (n > remaining())
            fail();
        else
            p_ += n;
    }

    // Bits are taken most significant first, one byte per eight: for 10 bits, two bytes are read
    // and bit 8 is the top bit of the second. A reader that has already failed returns an empty
    // vector.
    std::vector<bool> bits(quint64 n)
    {
        std::vector<bool> out(failed_ ? 0 : n);
        quint8 current = 0;
        for (quint64 i = 0; i < out.size(); ++i) {
            if (i % 8 == 0)
                current = byte();
            out[i] = (current & (0x80 >> (i % 8))) != 0;
        }
        return out;
    }

    // A digest list: which of `n` items carry a CRC-32, then the CRCs.
    std::vector<bool> digests(quint64 n)
    {
        // A nonzero first byte means every item has a CRC; otherwise a bit vector says which do.
        // The CRCs themselves, four bytes each, are skipped.
        std::vector<bool> defined = byte() ? std::vector<bool>(n, true) : bits(n);
        skip(4 * quint64(std::count(defined.begin(), defined.end(), true)));
        return defined;
    }

    void expect(quint8 id)
    {
        if (byte() != id)
            fail();
    }

private:
    const char* p_;
    const char* end_;
    bool failed_ = false;
};

// `id` holds the raw method ID (as many bytes as the flags' low nibble says) and `properties` the
// coder's raw property bytes.
struct Coder {
    QByteArray id;
    QByteArray properties;
};

struct Folder {
    std::vector<Coder> coders;
    // Coder inputs that no bind pair feeds; each one consumes the next pack size, in order.
    quint64 packedStreams = 0;
    quint64 unpackedBytes = 0;
    quint64 packedBytes = 0;
    // Set from the unpack info's digest list; readSubStreams treats it as covering the folder's
    // only substream.
    bool crcDefined = false;
    // Stays 1 when SubStreamsInfo gives no per-folder counts.
    quint64 substreams = 1;
};

struct Streams {
    quint64 packPosition = 0;
    std::vector<quint64> packSizes;
    std::vector<Folder> folders;
    // Sizes of all substreams, flattened in folder order: every one of folder 0's, then folder
    // 1's, and so on.
    std::vector<quint64> substreamSizes;
};

// Adds only if the sum fits in 64 bits; on overflow it returns false and leaves `total` unchanged.
bool addWithin(quint64& total, quint64 add)
{
    if (add > std::numeric_limits<quint64>::max() - total)
        return false;
    total += add;
    return true;
}

// Appends two numbers per folder to `outStreamsOfFolder`: its total output count and the index of
// its main output. On a fault it returns without appending, and readStreams stops indexing that
// list once the reader has failed.
void readFolder(HeaderReader& in, Folder& folder, std::vector<quint64>* outStreamsOfFolder)
{
    const quint64 coders = in.count();
    if (coders == 0 || coders > 64)
        in.fail();
    quint64 inStreams = 0;
    quint64 outStreams = 0;
    for (quint64 c = 0; c < coders && !in.failed(); ++c) {
        const quint8 flags = in.byte();
        // Either of the top two flag bits fails the folder. The low nibble is the ID length, 0x10
        // means explicit input and output counts follow, and 0x20 means properties follow.
        if (flags & 0xC0)
            in.fail();
        Coder coder;
        coder.id = in.bytes(flags & 0x0F);
        quint64 ins = 1;
        quint64 outs = 1;
        if (flags & 0x10) {
            ins = in.number();
            outs = in.number();
            if (ins > 64 || outs > 64)
                in.fail();
        }
        if (flags & 0x20)
            coder.properties = in.bytes(in.number());
        inStreams += ins;
        outStreams += outs;
        folder.coders.push_back(coder);
    }
    // This keeps inStreams - (outStreams - 1), the packed stream count, from going below zero.
    if (outStreams == 0 || inStreams + 1 < outStreams)
        in.fail();
    if (in.failed())
        return;
    const quint64 bindPairs = outStreams - 1;
    std::vector<bool> bound(outStreams, false);
    for (quint64 b = 0; b < bindPairs && !in.failed(); ++b) {
        if (in.number() >= inStreams)
            in.fail();
        const quint64 out = in.number();
        if (out >= outStreams)
            in.fail();
        else
            bound[out] = true;
    }
    // For example, two simple coders chained give 2 inputs, 2 outputs and 1 bind pair, so 1 packed
    // stream.
    folder.packedStreams = inStreams - bindPairs;
    // A single packed stream's index is implied; only with several are the indices listed.
    if (folder.packedStreams > 1) {
        for (quint64 i = 0; i < folder.packedStreams; ++i)
            if (in.number() >= inStreams)
                in.fail();
    }
    // The folder's result is the one output no other coder takes in.
    const auto main = std::find(bound.begin(), bound.end(), false);
    // If bind pairs repeat an output, the first unbound output is taken as the result.
    outStreamsOfFolder->push_back(outStreams);
    outStreamsOfFolder->push_back(quint64(main - bound.begin()));
}

void readSubStreams(HeaderReader& in, Streams& s)
{
    quint8 type = in.byte();
    // Counts come one per folder in folder order and may be 0, in which case that folder
    // contributes no substreams or sizes.
    if (type == kNumUnpackStream) {
        for (Folder& f : s.folders)
            f.substreams = in.count();
        type = in.byte();
    }
    for (const Folder& f : s.folders) {
        if (f.substreams == 0)
            continue;
        quint64 sum = 0;
        // All sizes but the last are stored and the last is the remainder: a 100-byte folder with
        // 3 substreams and sizes 30 and 50 yields 30, 50, 20.
        if (type == kSize) {
            for (quint64 i = 0; i + 1 < f.substreams && !in.failed(); ++i) {
                const quint64 size = in.number();
                if (!addWithin(sum, size))
                    in.fail();
                s.substreamSizes.push_back(size);
            }
        } else if (f.substreams > 1) {
            in.fail();
        }
        // The stored sizes may not exceed the folder; this check also keeps the subtraction below
        // from wrapping.
        if (sum > f.unpackedBytes)
            in.fail();
        s.substreamSizes.push_back(f.unpackedBytes - sum);
    }
    if (type == kSize)
        type = in.byte();
    while (type != kEnd && !in.failed()) {
        if (type != kCrc) {
            in.fail();
            break;
        }
        // A folder with one substream and its own folder CRC already has that CRC; every other
        // folder's substreams are listed here.
        quint64 unknown = 0;
        for (const Folder& f : s.folders)
            if (!(f.substreams == 1 && f.crcDefined))
                unknown += f.substreams;
        in.digests(unknown);
        type = in.byte();
    }
}

void readStreams(HeaderReader& in, Streams& s)
{
    quint8 type = in.byte();
    if (type == kPackInfo) {
        // The pack position counts from the end of the signature header; decodeHeader reads from
        // there.
        s.packPosition = in.number();
        const quint64 n = in.count();
        for (type = in.byte(); type != kEnd && !in.failed(); type = in.byte()) {
            if (type == kSize) {
                for (quint64 i = 0; i < n; ++i)
                    s.packSizes.push_back(in.number());
            } else if (type == kCrc) {
                in.digests(n);
            } else {
                in.fail();
            }
        }
        // A pack info with no size list, or a failed read, leaves the sizes short of the count and
        // fails here.
        if (s.packSizes.size() != n)
            in.fail();
        type = in.byte();
    }
    if (type == kUnpackInfo) {
        in.expect(kFolder);
        const quint64 n = in.count();
        // Folders stored in another stream are not supported; the external flag must be zero.
        if (in.byte() != 0)  // folders kept in another stream
            in.fail();
        std::vector<quint64> outs;
        // After a fault no folders are sized, so nothing below indexes into the two-per-folder
        // list.
        s.folders.resize(in.failed() ? 0 : n);
        for (Folder& f : s.folders)
            readFolder(in, f, &outs);
        in.expect(kCodersUnpackSize);
        for (size_t i = 0; i < s.folders.size() && !in.failed(); ++i) {
            const quint64 outStreams = outs[2 * i];
            const quint64 main = outs[2 * i + 1];
            for (quint64 o = 0; o < outStreams; ++o) {
                const quint64 size = in.number();
                // Every coder output has a size, but only the main output's becomes the folder's
                // unpacked size.
                if (o == main)
                    s.folders[i].unpackedBytes = size;
            }
        }
        type = in.byte();
        if (type == kCrc) {
            const std::vector<bool> defined = in.digests(s.folders.size());
            for (size_t i = 0; i < defined.size() && i < s.folders.size(); ++i)
                s.folders[i].crcDefined = defined[i];
            type = in.byte();
        }
        if (type != kEnd)
            in.fail();
        type = in.byte();
    }
    if (type == kSubStreamsInfo) {
        readSubStreams(in, s);
        type = in.byte();
    } else {
        // Without SubStreamsInfo each folder is one substream holding all of its unpacked bytes.
        for (const Folder& f : s.folders)
            s.substreamSizes.push_back(f.unpackedBytes);
    }
    if (type != kEnd)
        in.fail();

    // Folders take their packed streams in order.
    size_t next = 0;
    // Pack sizes are handed out in order: if folder 0 takes 1 stream and folder 1 takes 2, they
    // get sizes 0, then 1 and 2. Too few sizes fail the read.
    for (Folder& f : s.folders) {
        for (quint64 i = 0; i < f.packedStreams && !in.failed(); ++i, ++next) {
            if (next >= s.packSizes.size() || !addWithin(f.packedBytes, s.packSizes[next]))
                in.fail();
        }
    }
}

// The header stored packed, as the encoded header's streams describe it:
// one folder of one LZMA, LZMA2 or copy coder.
bool decodeHeader(const Streams& s, const ArchiveReadAt& readAt, qint64 archiveSize, QByteArray* header)
{
    // Only the common form is decoded: one folder, one packed stream, one coder.
    if (s.folders.size() != 1 || s.packSizes.size() != 1 || s.folders[0].coders.size() != 1)
        return false;
    const Folder& folder = s.folders[0];
    const quint64 packed = s.packSizes[0];
    const quint64 start = quint64(kSignatureHeaderSize) + s.packPosition;
    // Each value is checked alone before the sum, so the sum cannot wrap.
    if (s.packPosition > quint64(archiveSize) || packed > quint64(archiveSize) || start + packed > quint64(archiveSize)
        || folder.unpackedBytes > quint64(kLargestHeader) || folder.unpackedBytes == 0)
        return false;
    QByteArray input(int(packed), '\0');
    if (!readAt(qint64(start), input.data(), qint64(packed)))
        return false;
    const Coder& coder = folder.coders[0];
    // A coder ID of one zero byte marks a stored copy; the bytes are taken as they are.
    if (coder.id == QByteArray(1, '\0')) {
        *header = input.left(int(folder.unpackedBytes));
        return quint64(header->size()) == folder.unpackedBytes;
    }

    // The second entry ends the filter list that lzma_raw_decoder reads.
    lzma_filter filters[2];
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (coder.id == QByteArray("\x03\x01\x01", 3))
        filters[0].id = LZMA_FILTER_LZMA1;
    else if (coder.id == QByteArray("\x21", 1))
        filters[0].id = LZMA_FILTER_LZMA2;
    else
        return false;
    filters[0].options = nullptr;
    // lzma_properties_decode allocates the options that the pointer is set to; they are released
    // after decoder setup, whether or not it succeeds.
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(coder.properties.constData()),
                               size_t(coder.properties.size()))
        != LZMA_OK)
        return false;
    // A dictionary larger than the data is never used; do not let the header
    // make the decoder reserve it.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A 64 MiB dictionary for a 20,000-byte header becomes 20,000; a 100-byte header gets 4096.
    options->dict_size = std::min<uint32_t>(options->dict_size, std::max<uint32_t>(4096, uint32_t(folder.unpackedBytes)));
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_decoder(&stream, filters);
    std::free(filters[0].options);
    if (init != LZMA_OK)
        return false;
    header->resize(int(folder.unpackedBytes));
    stream.next_in = reinterpret_cast<const uint8_t*>(input.constData());
    stream.avail_in = size_t(input.size());
    stream.next_out = reinterpret_cast<uint8_t*>(header->data());
    stream.avail_out = size_t(header->size());
    lzma_ret ret = LZMA_OK;
    // Decoding stops when the output is full, the input runs out, or liblzma reports anything but
    // LZMA_OK.
    while (ret == LZMA_OK && stream.avail_out > 0 && stream.avail_in > 0)
        ret = lzma_code(&stream, LZMA_RUN);
    // Only a fully filled output counts; LZMA_STREAM_END is accepted because the data may carry an
    // end marker.
    const bool whole = stream.avail_out == 0 && (ret == LZMA_OK || ret == LZMA_STREAM_END);
    lzma_end(&stream);
    return whole;
}

// The header walk in its fixed order: optional archive properties, additional streams, main
// streams, files info, then kEnd. An absent section is simply skipped.
std::optional<BlockMap> mapOf(HeaderReader& in)
{
    in.expect(kHeader);
    quint8 type = in.byte();
    if (type == kArchiveProperties) {
        // Each archive property is an ID and a sized payload that is skipped; a zero ID ends the
        // list.
        for (quint8 property = in.byte(); property != 0 && !in.failed(); property = in.byte())
            in.skip(in.number());
        type = in.byte();
    }
    if (type == kAdditionalStreamsInfo) {
        // Read only so the position moves past it; its contents are discarded.
        Streams additional;
        readStreams(in, additional);
        type = in.byte();
    }
    Streams main;
    if (type == kMainStreamsInfo) {
        readStreams(in, main);
        type = in.byte();
    }
    quint64 files = 0;
    std::vector<bool> emptyStream;
    if (type == kFilesInfo) {
        files = in.count();
        for (quint8 property = in.byte(); property != kEnd && !in.failed(); property = in.byte()) {
            const quint64 size = in.number();
            // Checked before either branch, so a skipped or bit-vector property can never run past
            // the header.
            if (size > in.remaining()) {
                in.fail();
                break;
            }
            if (property == kEmptyStream) {
                // The vector needs one bit per file rounded up to whole bytes: 9 files need 2
                // bytes.
                if (size < (files + 7) / 8)
                    in.fail();
                const QByteArray vector = in.bytes(size);
                // Read with a separate reader over the property's own bytes, so a short vector
                // fails there and not in the outer stream.
                HeaderReader bits(vector);
                emptyStream = bits.bits(files);
            } else {
                in.skip(size);
            }
        }
        type = in.byte();
    }
    if (type != kEnd || in.failed())
        return std::nullopt;
    // Without an EmptyStream property every file has data.
    if (emptyStream.empty())
        emptyStream.assign(files, false);

    BlockMap map;
    std::vector<int> blockOfSubstream;
    for (size_t i = 0; i < main.folders.size(); ++i) {
        const Folder& f = main.folders[i];
        map.blocks.push_back({qint64(std::min<quint64>(f.packedBytes, quint64(std::numeric_limits<qint64>::max()))),
                              qint64(std::min<quint64>(f.unpackedBytes, quint64(std::numeric_limits<qint64>::max())))});
        // More substreams than sizes fails the header; this keeps the lookup below within bounds.
        if (blockOfSubstream.size() + f.substreams > main.substreamSizes.size())
            return std::nullopt;
        blockOfSubstream.insert(blockOfSubstream.end(), f.substreams, int(i));
    }
    size_t next = 0;
    // Non-empty entries take substreams in order. With folder 0 holding 2 substreams, folder 1
    // holding 1, and file 1 empty among 4 files, the blocks are 0, -1, 0, 1.
    for (quint64 file = 0; file < files; ++file) {
        if (emptyStream[file]) {
            map.entryBlock.push_back(-1);
            map.entrySize.push_back(0);
            continue;
        }
        if (next >= blockOfSubstream.size())
            return std::nullopt;
        map.entryBlock.push_back(blockOfSubstream[next]);
        map.entrySize.push_back(qint64(std::min<quint64>(main.substreamSizes[next], quint64(std::numeric_limits<qint64>::max()))));
        ++next;
    }
    // Every substream must belong to some entry; leftovers fail the header.
    if (next != blockOfSubstream.size())
        return std::nullopt;
    return map;
}

// Bytes are read from the highest address down, so 01 02 gives 0x0201.
quint64 littleEndian(const char* p, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | quint8(p[i]);
    return value;
}

}  // namespace

// Reads the signature header and then the next header, decoding that header first when it is
// stored packed, and returns the block map only when the totals agree with the archive.
std::optional<BlockMap> readBlockMap(const ArchiveReadAt& readAt, qint64 archiveSize)
{
    char signature[kSignatureHeaderSize];
    if (archiveSize < kSignatureHeaderSize || !readAt(0, signature, kSignatureHeaderSize)
        || QByteArray(signature, 6) != QByteArray("7z\xBC\xAF\x27\x1C", 6))
        return std::nullopt;
    // The next header's offset (from byte 32) and size sit at bytes 12 and 20 of the signature
    // header.
    const quint64 offset = littleEndian(signature + 12, 8);
    const quint64 size = littleEndian(signature + 20, 8);
    const quint64 room = quint64(archiveSize - kSignatureHeaderSize);
    // `size > room - offset` is tested after `offset <= room`, so the sum is never formed and
    // cannot wrap.
    if (size == 0 || size > quint64(kLargestHeader) || offset > room || size > room - offset)
        return std::nullopt;
    QByteArray header(int(size), '\0');
    if (!readAt(kSignatureHeaderSize + qint64(offset), header.data(), qint64(size)))
        return std::nullopt;
    if (!header.isEmpty() && quint8(header[0]) == kEncodedHeader) {
        HeaderReader in(header);
        // Steps over the encoded-header ID; what follows is a streams description of the packed
        // header.
        in.byte();
        Streams encoded;
        readStreams(in, encoded);
        QByteArray decoded;
        if (in.failed() || !decodeHeader(encoded, readAt, archiveSize, &decoded))
            return std::nullopt;
        header = decoded;
    }
    HeaderReader in(header);
    std::optional<BlockMap> map = mapOf(in);
    if (!map)
        return std::nullopt;
    // The blocks must hold what the entries say and fit in the archive.
    quint64 packed = 0;
    quint64 unpacked = 0;
    quint64 entries = 0;
    for (const BlockMap::Block& b : map->blocks)
        if (!addWithin(packed, quint64(b.packedBytes)) || !addWithin(unpacked, quint64(b.unpackedBytes)))
            return std::nullopt;
    for (qint64 size : map->entrySize)
        if (!addWithin(entries, quint64(size)))
            return std::nullopt;
    // The packed blocks must fit in the archive, and the blocks' unpacked total must equal the sum
    // of entry sizes.
    if (packed > quint64(archiveSize) || unpacked != entries)
        return std::nullopt;
    return map;
}

// Returns the start index of every range after the first, splitting the weights into at most
// `parts` contiguous ranges whose largest sum is smallest. For 5, 3, 4, 2 in 2 parts the search
// settles on capacity 8 and returns {2}: ranges 5+3 and 4+2.
std::vector<int> balancedCuts(const std::vector<qint64>& weight, int parts)
{
    if (parts <= 1 || weight.size() <= 1)
        return {};
    // The fewest ranges of at most `capacity` each, filled greedily from the front.
    auto cutsFor = [&weight](qint64 capacity) {
        std::vector<int> cuts;
        qint64 load = 0;
        for (size_t i = 0; i < weight.size(); ++i) {
            // A cut is never placed before the first weight, so every range is non-empty.
            if (i > 0 && load + weight[i] > capacity) {
                cuts.push_back(int(i));
                load = 0;
            }
            load += weight[i];
        }
        return cuts;
    };
    // Any capacity needs at least the heaviest weight, and the total always fits in one range.
    qint64 low = *std::max_element(weight.begin(), weight.end());
    qint64 high = std::accumulate(weight.begin(), weight.end(), qint64(0));
    while (low < high) {
        const qint64 middle = low + (high - low) / 2;
        // The greedy fill uses the fewest ranges for a capacity, so the smallest capacity that
        // fits in `parts` ranges is the optimum.
        if (cutsFor(middle).size() + 1 <= size_t(parts))
            high = middle;
        else
            low = middle + 1;
    }
    return cutsFor(low);
}

namespace {

// Branch and bound over the blocks, heaviest first: each goes to one reader,
// readers of equal load count as one choice, and a branch ends as soon as it
// cannot beat the best share found. Gives up after a fixed number of steps
// and keeps the best found by then.
class ShareSearch {
public:
    // Blocks are ordered heaviest first, with ties kept in index order; `remaining_` starts at the
    // total and drops as blocks are placed.
    ShareSearch(const std::vector<qint64>& weight, int parts, qint64 bound)
        : weight_(weight), order_(weight.size()), load_(size_t(parts), 0), owner_(weight.size(), -1),
          best_(bound)
    {
        std::iota(order_.begin(), order_.end(), 0);
        std::stable_sort(order_.begin(), order_.end(), [&weight](int a, int b) { return weight[a] > weight[b]; });
        remaining_ = std::accumulate(weight.begin(), weight.end(), qint64(0));
    }

    // The owner of each block in a split whose heaviest share is below the
    // bound, or nothing when none was found.
    std::optional<std::vector<int>> run()
    {
        place(0, 0);
        return found_;
    }

private:
    static constexpr int kMostSteps = 200000;

    // `heaviest` is the largest reader load so far on this branch. Each block is placed on one
    // reader, and the search recurses and then undoes the placement.
    void place(size_t next, qint64 heaviest)
    {
        // Once the step limit is passed, every call returns at once, so found_ keeps the last
        // improvement.
        if (++steps_ > kMostSteps)
            return;
        // All blocks are placed below the bound, so this split becomes the new bound and later
        // splits must beat it strictly.
        if (next == order_.size()) {
            best_ = heaviest;
            found_ = owner_;
            return;
        }
        // Even spread of what is left: no split under that exists.
        const qint64 placed = std::accumulate(load_.begin(), load_.end(), qint64(0));
        // placed + remaining_ is always the total, so this is the total divided by the reader
        // count, rounded up.
        const qint64 even = (placed + remaining_ + qint64(load_.size()) - 1) / qint64(load_.size());
        if (std::max(heaviest, even) >= best_)
            return;
        const int block = order_[next];
        const qint64 w = weight_[size_t(block)];
        remaining_ -= w;
        // The lightest reader first: the first split reached is the greedy one.
        std::vector<size_t> readers(load_.size());
        std::iota(readers.begin(), readers.end(), size_t(0));
        std::stable_sort(readers.begin(), readers.end(), [this](size_t a, size_t b) { return load_[a] < load_[b]; });
        qint64 lastTried = -1;
        for (size_t r : readers) {
            // A load equal to the previous one was already tried; the ascending sort puts equal
            // loads next to each other. A load reaching the bound cannot improve.
            if (load_[r] + w >= best_ || load_[r] == lastTried)
                continue;
            lastTried = load_[r];
            load_[r] += w;
            owner_[size_t(block)] = int(r);
            place(next + 1, std::max(heaviest, load_[r]));
            load_[r] -= w;
        }
        owner_[size_t(block)] = -1;
        remaining_ += w;
    }

    const std::vector<qint64>& weight_;
    std::vector<int> order_;
    std::vector<qint64> load_;
    std::vector<int> owner_;
    // Starts at the caller's bound; any split returned has its heaviest share strictly below it.
    qint64 best_;
    qint64 remaining_ = 0;
    int steps_ = 0;
    std::optional<std::vector<int>> found_;
};

}  // namespace

// Returns each share as ascending block indices; there may be fewer shares than `parts`. For 5, 3,
// 4, 2 in 2 parts, the cut gives loads 8 and 6, and the search then finds {0, 3} and {1, 2}, at 7
// each.
std::vector<std::vector<int>> shareBlocks(const std::vector<qint64>& weight, int parts)
{
    std::vector<std::vector<int>> shares;
    if (weight.empty())
        return shares;
    const std::vector<int> cuts = balancedCuts(weight, parts);
    std::vector<int> owner(weight.size(), 0);
    qint64 heaviest = 0;
    // Share numbers come from the cuts; with no cuts, everything is share 0.
    for (size_t i = 0, share = 0; i < weight.size();) {
        const size_t end = share < cuts.size() ? size_t(cuts[share]) : weight.size();
        qint64 load = 0;
        for (; i < end; ++i) {
            owner[i] = int(share);
            load += weight[i];
        }
        heaviest = std::max(heaviest, load);
        ++share;
    }
    // The search goes one level deeper per block: an archive of many blocks
    // (a header may name millions) keeps the cut, which many blocks leave
    // close to even anyway.
    constexpr size_t kMostSearchedBlocks = 64;
    const qint64 whole = std::accumulate(weight.begin(), weight.end(), qint64(0));
    if (parts > 1 && weight.size() > 2 && weight.size() <= kMostSearchedBlocks) {
        // The search is accepted only if it beats the cut by more than a hundredth of the total: a
        // total of 1000 with a heaviest cut share of 600 requires a split under 590.
        if (std::optional<std::vector<int>> scattered = ShareSearch(weight, parts, heaviest - whole / 100).run())
            owner = std::move(*scattered);
    }
    // Number the shares by their first block.
    std::vector<int> number(size_t(std::max(parts, 1)), -1);
    for (size_t block = 0; block < weight.size(); ++block) {
        int& n = number[size_t(owner[block])];
        if (n < 0) {
            n = int(shares.size());
            shares.emplace_back();
        }
        shares[size_t(n)].push_back(int(block));
    }
    return shares;
}

}  // namespace vexil
