#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil {

// A reference-counted array of plain elements: texts (UTF-16 code units with
// the terminating zero counted), control lists, rectangle lists. Copies share
// one record; the count changes atomically, so handles may be copied on any
// thread. A shared array is never changed in place: setters build a new one.
class SharedArray {
public:
    SharedArray() = default;
    SharedArray(size_t elementSize, size_t count, const void* data);
    SharedArray(const SharedArray& other);
    SharedArray& operator=(const SharedArray& other);
    ~SharedArray();

    // A copy of the text with its terminating zero (an empty text has count 1).
    static SharedArray fromText(const QString& text);
    template <typename T>
    static SharedArray fromVector(const std::vector<T>& items)
    {
        return SharedArray(sizeof(T), items.size(), items.data());
    }

    size_t count() const { return record_ ? record_->count : 0; }
    size_t elementSize() const { return record_ ? record_->elementSize : 0; }
    const void* data() const { return record_ ? record_->storage : nullptr; }
    int32_t refCount() const { return record_ ? record_->refCount.load() : 0; }

    template <typename T>
    const T* items() const
    {
        return static_cast<const T*>(data());
    }
    template <typename T>
    std::vector<T> toVector() const
    {
        const T* first = items<T>();
        return first ? std::vector<T>(first, first + count()) : std::vector<T>();
    }
    // The text up to the terminating zero; empty for an array never set.
    QString text() const;
    // A text with at least one character (count > 1).
    bool hasText() const { return count() > 1; }

private:
    struct Record {
        std::atomic<int32_t> refCount{1};
        size_t elementSize = 0;
        size_t count = 0;
        void* storage = nullptr;
    };
    void release();

    Record* record_ = nullptr;
};

}  // namespace vexil
