#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

namespace vexil {

// Which solid block of a 7z archive holds each entry, read from the archive's
// own header (a compressed header is decoded with liblzma). The extractor uses
// it only to share blocks between readers: a map that is wrong costs time, never
// bytes, because the readers still decode every entry through libarchive.
struct BlockMap {
    struct Block {
        qint64 packedBytes = 0;
        qint64 unpackedBytes = 0;
    };
    std::vector<Block> blocks;
    // One element per entry in the header's order: the block holding the
    // entry's bytes, or -1 for an entry without any (a directory, an empty file).
    std::vector<int> entryBlock;
    std::vector<qint64> entrySize;
};

// Reads `size` bytes at `offset` of the archive into `buffer`; false when
// they cannot all be read.
using ArchiveReadAt = std::function<bool(qint64 offset, char* buffer, qint64 size)>;

// The block map of the archive, or nothing when the header cannot be read or
// holds anything this reader does not know (then the archive is extracted by
// one reader). `archiveSize` bounds every offset and size the header names.
std::optional<BlockMap> readBlockMap(const ArchiveReadAt& readAt, qint64 archiveSize);

// Cuts blocks 0..n-1, weighed by `weight`, into at most `parts` contiguous
// ranges whose largest total weight is as small as it can be. Answers the
// first block of each range after the first (ascending; empty for one range).
std::vector<int> balancedCuts(const std::vector<qint64>& weight, int parts);

// Shares blocks 0..n-1, weighed by `weight`, among at most `parts` readers so
// that the heaviest share is as light as a bounded search finds. A reader
// starts over for each run of adjacent blocks it holds, so the contiguous
// ranges of balancedCuts are kept unless scattered shares are lighter by more
// than 1% of the whole; an archive of more than 64 blocks keeps them. Answers
// each nonempty share's blocks, ascending; the share holding block 0 first,
// the others by their first block.
std::vector<std::vector<int>> shareBlocks(const std::vector<qint64>& weight, int parts);

}  // namespace vexil
