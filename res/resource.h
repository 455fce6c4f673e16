#pragma once

#include <QString>
#include <cstdint>

namespace vexil {

// A view of one file stored in the executable (language tables, pictures).
// The bytes belong to the executable and live as long as the process; a
// ResourceData owns nothing. Any thread may look resources up.
struct ResourceData {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    const void* handle = nullptr;  // null when the resource was not found

    bool found() const { return handle != nullptr; }
};

// Finds a stored file by name, ignoring case: "res/en-US.json" finds the
// file stored as "res/en-us.json". A name that is not stored gives an empty view.
ResourceData loadFileResource(const QString& name);

}  // namespace vexil
