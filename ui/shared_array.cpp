/*
 * Implements the reference-counted array: the constructor allocates one Record holding element
 * size, count and malloc'd storage, copies share that record and raise its atomic count, and
 * release() drops one reference and frees storage and record with the last one. fromText and text
 * convert between QString and zero-terminated UTF-16 arrays.
 */
#include "ui/shared_array.h"

#include <cstdlib>
#include <cstring>

namespace vexil {

SharedArray::SharedArray(size_t elementSize, size_t count, const void* data) : record_(new Record)
{
    record_->elementSize = elementSize;
    record_->count = count;
    // A zero count leaves storage null, so data() is null and toVector and text give empty
    // results.
    if (count > 0) {
        record_->storage = std::malloc(elementSize * count);
        if (data)
            std::memcpy(record_->storage, data, elementSize * count);
        else
            std::memset(record_->storage, 0, elementSize * count);
    }
}

SharedArray::SharedArray(const SharedArray& other) : record_(other.record_)
{
    if (record_)
        record_->refCount.fetch_add(1);
}

SharedArray& SharedArray::operator=(const SharedArray& other)
{
    // Take the new reference first, so that self-assignment is safe.
    Record* incoming = other.record_;
    if (incoming)
        incoming->refCount.fetch_add(1);
    release();
    record_ = incoming;
    return *this;
}

SharedArray::~SharedArray()
{
    release();
}

void SharedArray::release()
{
    // fetch_sub returns the previous value, so 1 means this handle held the last reference.
    if (record_ && record_->refCount.fetch_sub(1) == 1) {
        std::free(record_->storage);
        delete record_;
    }
    record_ = nullptr;
}

SharedArray SharedArray::fromText(const QString& text)
{
    // One extra zeroed unit holds the terminator: "ab" gives count 3, an empty text count 1.
    std::vector<char16_t> units(static_cast<size_t>(text.size()) + 1, u'\0');
    std::memcpy(units.data(), text.utf16(), static_cast<size_t>(text.size()) * sizeof(char16_t));
    return fromVector(units);
}

QString SharedArray::text() const
{
    const char16_t* units = items<char16_t>();
    if (!units || count() == 0)
        return QString();
    size_t length = 0;
    // Stops at the first zero unit or at count, whichever comes first, so text after an embedded
    // zero is dropped.
    while (length < count() && units[length] != u'\0')
        ++length;
    return QString::fromUtf16(units, static_cast<int>(length));
}

}  // namespace vexil
