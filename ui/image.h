#pragma once

#include "ui/window_messages.h"

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vexil {

// Pixel format of the whole toolkit: 32 bits per pixel, bytes blue, green,
// red, alpha in memory, colours premultiplied by alpha, rows top-down and
// packed (stride = width × 4). Colour words are 0xAARRGGBB, not premultiplied.

// Shared pixel storage behind Image. `ownsPixels` is false when the pixels
// belong to someone else and are only wrapped.
struct PixelBuffer {
    std::atomic<int32_t> refCount{1};
    int32_t width = 0;
    int32_t height = 0;
    bool ownsPixels = false;
    uint8_t* pixels = nullptr;
};

// A handle to one PixelBuffer: copies share it; the buffer goes when the last
// handle does, and its pixels are freed only when it allocated them. The count
// changes atomically; drawing happens on the UI thread only.
class Image {
public:
    Image();  // empty: 0 × 0, no pixels
    Image(const Image& other);
    Image& operator=(const Image& other);
    ~Image();

    // width × height pixels owned by the image, contents undefined.
    static Image allocate(int32_t width, int32_t height);
    // Uses the given pixels in place without owning them; a null pointer
    // makes an allocated image instead.
    static Image wrap(uint8_t* pixels, int32_t width, int32_t height);

    int32_t width() const { return buffer_->width; }
    int32_t height() const { return buffer_->height; }
    uint8_t* pixels() const { return buffer_->pixels; }
    bool hasPixels() const { return buffer_ && buffer_->pixels; }
    const PixelBuffer* buffer() const { return buffer_; }
    // Sets every byte to 0 (transparent black).
    void clear();

private:
    explicit Image(PixelBuffer* buffer) : buffer_(buffer) {}
    void release();

    PixelBuffer* buffer_;
};

// Decodes PNG bytes into premultiplied pixels. On failure prints
// "pngLoad: <reason>" to standard output and returns an empty image.
Image decodePng(const unsigned char* data, size_t size);
// decodePng on a stored file (see loadFileResource).
Image loadPngResource(const QString& name);

// Blends images and solid colours onto a surface with integer arithmetic
// (source-over on premultiplied pixels). UI thread only.
class Canvas {
public:
    explicit Canvas(const Image& surface) : surface_(surface) {}

    const Image& image() const { return surface_; }
    // At the image's natural size in the rectangle's top-left corner, cut to it.
    void drawImage(const Image& image, const Rect& destination);
    void drawImage(const Image& image, const Rect& source, const Rect& destination);
    void fillRect(uint32_t color, const Rect& rect);

private:
    Image surface_;
};

// Text in the toolkit's font (the system's general font family at 10 points,
// sans-serif when that fails). Needs the GUI application object; without it
// nothing is measured (0 × 0) or drawn.
Size measureText(const QString& text);
// Draws one line at r's top-left corner, left-aligned and unwrapped, clipped to r.
void drawText(const Image& image, const Rect& r, const QString& text, uint32_t color);

}  // namespace vexil
