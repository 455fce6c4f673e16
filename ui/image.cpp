/*
 * Reference-counted BGRA pixel storage, PNG decoding into it, and blending onto it. Image copies
 * share one PixelBuffer, and release frees it when the count falls to zero. decodePng fills an
 * allocated Image and premultiplies its colours, because Canvas blends with source-over on
 * premultiplied bytes. Canvas clips both rectangles, then blends image pixels or a solid colour
 * into its surface row by row.
 */
#include "ui/image.h"

#include "res/resource.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexil {

Image::Image() : buffer_(new PixelBuffer) {}

Image::Image(const Image& other) : buffer_(other.buffer_)
{
    // The source already holds a reference, so this copy only adds one; the buffer is shared, not
    // duplicated.
    buffer_->refCount.fetch_add(1);
}

Image& Image::operator=(const Image& other)
{
    PixelBuffer* incoming = other.buffer_;
    // The count rises before release() drops the old buffer, so self-assignment or assigning a
    // handle to the same buffer never frees it midway.
    incoming->refCount.fetch_add(1);
    release();
    buffer_ = incoming;
    return *this;
}

Image::~Image()
{
    release();
}

void Image::release()
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last handle.
    if (buffer_->refCount.fetch_sub(1) == 1) {
        if (buffer_->ownsPixels)
            delete[] buffer_->pixels;
        delete buffer_;
    }
}

Image Image::allocate(int32_t width, int32_t height)
{
    auto* buffer = new PixelBuffer;
    // A zero or negative size leaves a 0 × 0 buffer without pixels, and hasPixels() then reports
    // false.
    if (width > 0 && height > 0) {
        buffer->width = width;
        buffer->height = height;
        buffer->ownsPixels = true;
        // The product is formed in size_t, so large sizes do not overflow int before the
        // allocation.
        buffer->pixels = new uint8_t[static_cast<size_t>(width) * static_cast<size_t>(height) * 4];
    }
    return Image(buffer);
}

Image Image::wrap(uint8_t* pixels, int32_t width, int32_t height)
{
    if (!pixels)
        return allocate(width, height);
    auto* buffer = new PixelBuffer;
    buffer->width = width;
    buffer->height = height;
    // Without ownership, release() deletes only the PixelBuffer, and the caller keeps the pixel
    // memory.
    buffer->ownsPixels = false;
    buffer->pixels = pixels;
    return Image(buffer);
}

void Image::clear()
{
    if (hasPixels())
        std::memset(buffer_->pixels, 0, static_cast<size_t>(width()) * static_cast<size_t>(height()) * 4);
}

namespace {

struct PngImageDeleter {
    void operator()(png_image* image) const
    {
        // Frees libpng's reading state before the struct itself is deleted.
        png_image_free(image);
        delete image;
    }
};

}  // namespace

Image decodePng(const unsigned char* data, size_t size)
{
    std::unique_ptr<png_image, PngImageDeleter> png(new png_image);
    // libpng's simplified API requires a zeroed png_image with its version set before any read.
    std::memset(png.get(), 0, sizeof(png_image));
    png->version = PNG_IMAGE_VERSION;
    if (!data || size == 0) {
        std::printf("pngLoad: %s\n", "png_image_begin_read_from_memory: invalid argument");
        std::fflush(stdout);
        return Image();
    }
    png_image_begin_read_from_memory(png.get(), data, size);
    // Bit 1 is a warning and bit 2 an error, so only an error stops decoding; a warning alone
    // continues.
    if ((png->warning_or_error & 3) > 1) {
        std::printf("pngLoad: %s\n", png->message);
        std::fflush(stdout);
        return Image();
    }
    const int32_t width = static_cast<int32_t>(png->width);
    const int32_t height = static_cast<int32_t>(png->height);
    Image image = Image::allocate(width, height);
    if (!image.hasPixels())
        return Image();
    // Matches the toolkit's byte order so libpng writes straight into the image, with rows width ×
    // 4 bytes apart.
    png->format = PNG_FORMAT_BGRA;
    if (!png_image_finish_read(png.get(), nullptr, image.pixels(), width * 4, nullptr)) {
        // A picture that fails after its header shows transparent.
        std::printf("pngLoad: %s\n", png->message);
        std::fflush(stdout);
        image.clear();
        return image;
    }
    uint8_t* p = image.pixels();
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // libpng gives straight alpha, so each colour is scaled by alpha: 200 at alpha 128 becomes 200
    // × 128 / 255 = 100.
    for (size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        p[0] = static_cast<uint8_t>(p[0] * a / 255u);
        p[1] = static_cast<uint8_t>(p[1] * a / 255u);
        p[2] = static_cast<uint8_t>(p[2] * a / 255u);
    }
    return image;
}

Image loadPngResource(const QString& name)
{
    const ResourceData resource = loadFileResource(name);
    return decodePng(resource.data, resource.size);
}

namespace {

Rect clipTo(const Rect& r, int32_t width, int32_t height)
{
    // Clamps to the bounds; a rectangle wholly outside comes back empty (right ≤ left or bottom ≤
    // top).
    return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
}

bool isEmpty(const Rect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

inline uint8_t over(unsigned destination, unsigned keep, unsigned source)
{
    // Source-over on premultiplied values: destination 200 under a source of 50 with alpha 64
    // gives 200 × 191 / 255 + 50 = 149 + 50 = 199.
    return static_cast<uint8_t>(destination * keep / 255u + source);
}

}  // namespace

void Canvas::drawImage(const Image& image, const Rect& destination)
{
    drawImage(image, {0, 0, image.width(), image.height()}, destination);
}

void Canvas::drawImage(const Image& image, const Rect& source, const Rect& destination)
{
    if (!image.hasPixels() || !surface_.hasPixels())
        return;
    const Rect src = clipTo(source, image.width(), image.height());
    const Rect dst = clipTo(destination, surface_.width(), surface_.height());
    if (isEmpty(src) || isEmpty(dst))
        return;
    // No scaling: only the overlap is copied, from each clipped top-left, so a 100 × 50 image into
    // a 30 × 30 destination copies 30 × 30.
    const int32_t w = std::min(src.width(), dst.width());
    const int32_t h = std::min(src.height(), dst.height());
    const size_t srcStride = static_cast<size_t>(image.width()) * 4;
    const size_t dstStride = static_cast<size_t>(surface_.width()) * 4;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = image.pixels() + (src.top + y) * srcStride + static_cast<size_t>(src.left) * 4;
        uint8_t* d = surface_.pixels() + (dst.top + y) * dstStride + static_cast<size_t>(dst.left) * 4;
        for (int32_t x = 0; x < w; ++x, s += 4, d += 4) {
            const unsigned keep = 255u - s[3];
            d[0] = over(d[0], keep, s[0]);
            d[1] = over(d[1], keep, s[1]);
            d[2] = over(d[2], keep, s[2]);
            d[3] = over(d[3], keep, s[3]);
        }
    }
}

void Canvas::fillRect(uint32_t color, const Rect& rect)
{
    const unsigned a = color >> 24;
    if (a == 0 || !surface_.hasPixels())
        return;
    // Converts 0xAARRGGBB into premultiplied blue, green, red, alpha bytes: 0x80FF0000 gives {0,
    // 0, 128, 128}.
    const uint8_t p[4] = {
        static_cast<uint8_t>((color & 0xFF) * a / 255u),
        static_cast<uint8_t>(((color >> 8) & 0xFF) * a / 255u),
        static_cast<uint8_t>(((color >> 16) & 0xFF) * a / 255u),
        static_cast<uint8_t>(a),
    };
    const Rect r = clipTo(rect, surface_.width(), surface_.height());
    if (isEmpty(r))
        return;
    const size_t stride = static_cast<size_t>(surface_.width()) * 4;
    const unsigned keep = 255u - a;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        uint8_t* d = surface_.pixels() + y * stride + static_cast<size_t>(r.left) * 4;
        for (int32_t x = r.left; x < r.right; ++x, d += 4) {
            // Full opacity replaces the pixel outright, with the same result as blending with keep
            // 0.
            if (a == 255) {
                std::memcpy(d, p, 4);
            } else {
                for (int i = 0; i < 4; ++i)
                    d[i] = over(d[i], keep, p[i]);
            }
        }
    }
}

}  // namespace vexil
