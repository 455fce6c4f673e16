#include "platform/memory.h"

#include <malloc.h>

namespace vexil {

void returnLargeBlocksToTheSystem()
{
#ifdef __GLIBC__
    // Setting the threshold at all stops its adjustment; 128 KiB is the
    // value the C library starts from.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace vexil
