#pragma once

namespace vexil {

// Makes large blocks (a decoder's dictionary: tens of MiB) go back to the
// system as soon as they are freed. By default the C library raises the size
// from which it maps a block of its own to the largest block freed so far:
// after one large dictionary, the next smaller ones come from the heap and
// stay resident after their decoder has ended, beside the dictionaries in
// use. Process-wide; calling it again changes nothing.
void returnLargeBlocksToTheSystem();

}  // namespace vexil
