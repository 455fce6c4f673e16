// Pixel arithmetic of the toolkit: PNG premultiplication, source-over
// blending, fills and clipping, image and array sharing, text clipping.
#include "ui/image.h"
#include "ui/shared_array.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vexil {
namespace {

using Bgra = std::array<uint8_t, 4>;

Bgra pixelAt(const Image& image, int x, int y)
{
    const uint8_t* p = image.pixels() + (static_cast<size_t>(y) * image.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Writes the four bytes at the same packed offset pixelAt reads.
void setPixel(Image& image, int x, int y, Bgra value)
{
    uint8_t* p = image.pixels() + (static_cast<size_t>(y) * image.width() + x) * 4;
    for (int i = 0; i < 4; ++i)
        p[i] = value[i];
}

// The bytes are stored as given, so callers pass values that are already premultiplied.
Image solid(int w, int h, Bgra value)
{
    Image image = Image::allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            setPixel(image, x, y, value);
    return image;
}

// Encodes one row of straight-alpha ARGB colours as PNG bytes in memory, giving decodePng
// unpremultiplied input.
QByteArray pngOf(const std::vector<QRgb>& row)
{
    QImage image(static_cast<int>(row.size()), 1, QImage::Format_ARGB32);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 0, row[static_cast<size_t>(x)]);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST(PngDecode, PremultipliesEveryPixel)
{
    const QByteArray png = pngOf({qRgba(10, 20, 30, 0), qRgba(200, 100, 50, 255), qRgba(255, 255, 255, 128),
                                  qRgba(200, 100, 50, 51)});
    const Image image = decodePng(reinterpret_cast<const unsigned char*>(png.constData()), png.size());
    ASSERT_EQ(image.width(), 4);
    ASSERT_EQ(image.height(), 1);
    // Alpha 0 clears the colour, opaque pixels keep theirs in B, G, R order (200, 100, 50 becomes
    // 50, 100, 200), and 255·128/255 = 128 for the half-white pixel.
    EXPECT_EQ(pixelAt(image, 0, 0), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(image, 1, 0), (Bgra{50, 100, 200, 255}));
    EXPECT_EQ(pixelAt(image, 2, 0), (Bgra{128, 128, 128, 128}));
    // 50·51/255 = 10, 100·51/255 = 20, 200·51/255 = 40: truncating division.
    EXPECT_EQ(pixelAt(image, 3, 0), (Bgra{10, 20, 40, 51}));
}

// A missing resource yields an empty 0-wide image and one line naming the failing libpng call;
// junk data yields the "pngLoad: " prefix followed by a non-empty reason.
TEST(PngDecode, FailuresPrintTheReasonAndGiveAnEmptyImage)
{
    testing::internal::CaptureStdout();
    const Image missing = loadPngResource("res/no-such-picture.png");
    const std::string missingOut = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing.hasPixels());
    EXPECT_EQ(missing.width(), 0);
    EXPECT_EQ(missingOut, "pngLoad: png_image_begin_read_from_memory: invalid argument\n");

    const QByteArray junk("this is not a picture at all");
    testing::internal::CaptureStdout();
    const Image broken = decodePng(reinterpret_cast<const unsigned char*>(junk.constData()), junk.size());
    const std::string brokenOut = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(broken.hasPixels());
    EXPECT_EQ(brokenOut.rfind("pngLoad: ", 0), 0u) << brokenOut;
    EXPECT_GT(brokenOut.size(), std::string("pngLoad: \n").size());
}

TEST(PngDecode, StoredPictureIsFoundIgnoringCase)
{
    // The resource path matches regardless of letter case.
    const Image image = loadPngResource("RES/TEST/Button_Normal.PNG");
    ASSERT_TRUE(image.hasPixels());
    EXPECT_EQ(image.width(), 60);
    EXPECT_EQ(image.height(), 30);
    EXPECT_EQ(pixelAt(image, 5, 5), (Bgra{0, 0, 200, 255}));
}

// Bytes are premultiplied B, G, R, A; PrintTo makes failures show only the case name.
struct BlendCase {
    const char* name;
    Bgra destination;
    Bgra source;
    Bgra expected;
    friend void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.name; }
};

class BlendTest : public testing::TestWithParam<BlendCase> {};

// Each channel becomes D·(255 − Sa)/255 + S, so zero source alpha keeps the destination and a
// transparent destination takes the source unchanged.
TEST_P(BlendTest, SourceOverPremultiplied)
{
    const BlendCase& c = GetParam();
    Image surface = solid(1, 1, c.destination);
    Canvas canvas(surface);
    canvas.drawImage(solid(1, 1, c.source), {0, 0, 1, 1});
    EXPECT_EQ(pixelAt(surface, 0, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlendTest,
    testing::Values(BlendCase{"OpaqueReplaces", {1, 2, 3, 255}, {50, 60, 70, 255}, {50, 60, 70, 255}},
                    BlendCase{"ZeroAlphaZeroColourKeeps", {1, 2, 3, 255}, {0, 0, 0, 0}, {1, 2, 3, 255}},
                    // 200·127/255 = 99 (+64), 100·127/255 = 49 (+64), 50·127/255 = 24 (+64), 255·127/255 = 127 (+128)
                    BlendCase{"HalfOverOpaque", {200, 100, 50, 255}, {64, 64, 64, 128}, {163, 113, 88, 255}},
                    BlendCase{"OverTransparent", {0, 0, 0, 0}, {64, 64, 64, 128}, {64, 64, 64, 128}}),
    [](const testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.name); });

// color is straight 0xAARRGGBB; fillRect premultiplies it before blending, so half white over
// transparent gives 255·128/255 = 128 in every channel.
struct FillCase {
    const char* name;
    Bgra destination;
    uint32_t color;
    Bgra expected;
    friend void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }
};

class FillTest : public testing::TestWithParam<FillCase> {};

TEST_P(FillTest, PremultipliesAndBlends)
{
    const FillCase& c = GetParam();
    Image surface = solid(2, 2, c.destination);
    Canvas(surface).fillRect(c.color, {0, 0, 2, 2});
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(pixelAt(surface, x, y), c.expected) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTest,
    testing::Values(FillCase{"OpaqueBlack", {9, 9, 9, 9}, 0xFF000000u, {0, 0, 0, 255}},
                    FillCase{"HalfWhiteOverTransparent", {0, 0, 0, 0}, 0x80FFFFFFu, {128, 128, 128, 128}},
                    FillCase{"ZeroAlphaDrawsNothing", {9, 8, 7, 6}, 0x00FFFFFFu, {9, 8, 7, 6}},
                    // P = (0, 0, 128, 128); 255·127/255 = 127
                    FillCase{"HalfRedOverOpaqueWhite", {255, 255, 255, 255}, 0x80FF0000u, {127, 127, 255, 255}}),
    [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// A 4 × 3 picture whose pixel (x, y) is opaque with blue = x, green = y.
Image numbered()
{
    // Blue and green carry the coordinates, so each drawn pixel shows which source pixel it came
    // from.
    Image image = Image::allocate(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            setPixel(image, x, y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 1, 255});
    return image;
}

TEST(Clipping, ImageCutAtTheRectangleNotScaled)
{
    Image surface = solid(6, 6, {0, 0, 0, 0});
    // Without a source rectangle the image is copied 1:1 from its top-left and cut to the 2 × 2
    // destination, so surface (2, 2) gets image (1, 1) and nothing appears at x = 3 or y = 3.
    Canvas(surface).drawImage(numbered(), {1, 1, 3, 3});
    EXPECT_EQ(pixelAt(surface, 1, 1), (Bgra{0, 0, 1, 255}));
    EXPECT_EQ(pixelAt(surface, 2, 2), (Bgra{1, 1, 1, 255}));
    EXPECT_EQ(pixelAt(surface, 3, 1), (Bgra{0, 0, 0, 0})) << "cut at the right edge";
    EXPECT_EQ(pixelAt(surface, 1, 3), (Bgra{0, 0, 0, 0})) << "cut at the bottom edge";
}

TEST(Clipping, CornersAreClippedIndependently)
{
    // A destination left of and above the surface does not shift the source:
    // the image's first columns and rows land at x = 0 and y = 0.
    Image surface = solid(3, 3, {0, 0, 0, 0});
    Canvas(surface).drawImage(numbered(), {-10, -1, 10, 10});
    EXPECT_EQ(pixelAt(surface, 0, 0), (Bgra{0, 0, 1, 255}));
    EXPECT_EQ(pixelAt(surface, 2, 2), (Bgra{2, 2, 1, 255}));

    // Source rectangles are clipped to the image the same way.
    Image other = solid(3, 3, {0, 0, 0, 0});
    // The source {2, 1, 9, 9} is cut to the 4 × 3 image, leaving columns 2–3 and rows 1–2;
    // destination (0, 0) gets image (2, 1).
    Canvas(other).drawImage(numbered(), {2, 1, 9, 9}, {0, 0, 3, 3});
    EXPECT_EQ(pixelAt(other, 0, 0), (Bgra{2, 1, 1, 255}));
    EXPECT_EQ(pixelAt(other, 1, 1), (Bgra{3, 2, 1, 255}));
    EXPECT_EQ(pixelAt(other, 2, 0), (Bgra{0, 0, 0, 0})) << "only two source columns remain";
}

TEST(Clipping, OutsideOrEmptyDrawsNothing)
{
    Image surface = solid(3, 3, {5, 5, 5, 5});
    Canvas canvas(surface);
    // A rectangle starting at the surface's right edge, one ending at its top, an image with no
    // pixels and a fill ending at x = 0 each cover no pixel, so all keep {5, 5, 5, 5}.
    canvas.drawImage(numbered(), {3, 0, 9, 9});
    canvas.drawImage(numbered(), {0, -5, 3, 0});
    canvas.drawImage(Image(), {0, 0, 3, 3});
    canvas.fillRect(0xFFFFFFFFu, {-4, -4, 0, 3});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixelAt(surface, x, y), (Bgra{5, 5, 5, 5}));
    // A fill overhanging the right and bottom edges is cut to the single pixel (2, 2).
    canvas.fillRect(0xFFFFFFFFu, {2, 2, 50, 50});
    EXPECT_EQ(pixelAt(surface, 2, 2), (Bgra{255, 255, 255, 255}));
    EXPECT_EQ(pixelAt(surface, 1, 2), (Bgra{5, 5, 5, 5}));
}

TEST(ImageSharing, CopiesShareOneBufferAndWrappedPixelsSurvive)
{
    const Image decoded = loadPngResource("res/test/button_hover.png");
    ASSERT_TRUE(decoded.hasPixels());
    {
        // Every copy shares one reference-counted buffer: decoded, first and second make three
        // references, and leaving the scope brings the count back to 1.
        Image first = decoded;
        Image second;
        second = first;
        second = second;  // self-assignment keeps the reference
        EXPECT_EQ(first.buffer(), second.buffer());
        EXPECT_EQ(decoded.buffer()->refCount.load(), 3);
    }
    EXPECT_EQ(decoded.buffer()->refCount.load(), 1);

    std::vector<uint8_t> pixels(2 * 2 * 4, 7);
    {
        // wrap draws into the caller's memory without taking ownership, so the fill writes the
        // vector in place: pixel 0 becomes 0, 0, 0, 255 while pixel 1's first byte keeps 7.
        Image wrapped = Image::wrap(pixels.data(), 2, 2);
        EXPECT_FALSE(wrapped.buffer()->ownsPixels);
        EXPECT_EQ(wrapped.pixels(), pixels.data());
        Canvas(wrapped).fillRect(0xFF000000u, {0, 0, 1, 1});
    }
    // Still ours, and written in place.
    EXPECT_EQ(pixels[3], 255);
    EXPECT_EQ(pixels[4], 7);

    // Wrapping a null pointer allocates and owns a fresh buffer instead, so the image has pixels.
    const Image fromNull = Image::wrap(nullptr, 3, 2);
    EXPECT_TRUE(fromNull.hasPixels());
    EXPECT_TRUE(fromNull.buffer()->ownsPixels);
    EXPECT_FALSE(Image().hasPixels());
}

TEST(SharedArrayTest, TextsCountTheirTerminatorAndShare)
{
    // fromText stores UTF-16 units plus a terminating zero: "D:/Apps" has 7 units and a count of
    // 8, an empty text has 1, and a default array has 0.
    EXPECT_EQ(SharedArray().count(), 0u);
    EXPECT_EQ(SharedArray::fromText(QString("")).count(), 1u);
    const SharedArray text = SharedArray::fromText(QStringLiteral("D:/Apps"));
    EXPECT_EQ(text.count(), 8u);
    EXPECT_EQ(text.items<char16_t>()[7], u'\0');
    EXPECT_EQ(text.text(), QStringLiteral("D:/Apps"));
    // Copies share storage and raise refCount to 2; assigning a different array to copy releases
    // its share, leaving 1.
    SharedArray copy = text;
    copy = copy;
    EXPECT_EQ(copy.data(), text.data());
    EXPECT_EQ(text.refCount(), 2);
    copy = SharedArray::fromVector(std::vector<int>{1, 2, 3});
    EXPECT_EQ(text.refCount(), 1);
    EXPECT_EQ(copy.toVector<int>(), (std::vector<int>{1, 2, 3}));
}

TEST(Text, MeasuredAndClippedToItsRectangle)
{
    const Size size = measureText(QStringLiteral("Install now"));
    EXPECT_GT(size.width, 30);
    EXPECT_GT(size.height, 8);
    EXPECT_EQ(measureText(QString()).width, 0);

    // A long text in a narrow rectangle: pixels only inside, none wrapped below.
    Image surface = solid(200, 60, {0, 0, 0, 0});
    // The rectangle is 50 pixels wide and one measured line tall; the surface starts fully
    // transparent, so every pixel with alpha came from drawText and must lie inside r.
    const Rect r{10, 10, 60, 10 + size.height};
    drawText(surface, r, QStringLiteral("A rather long line of text that does not fit"), 0xFFFFFFFFu);
    int inside = 0;
    for (int y = 0; y < surface.height(); ++y) {
        for (int x = 0; x < surface.width(); ++x) {
            if (pixelAt(surface, x, y)[3] == 0)
                continue;
            if (r.contains(x, y))
                ++inside;
            else
                ADD_FAILURE() << "text pixel outside its rectangle at " << x << "," << y;
        }
    }
    // More than 20 pixels inside shows the text was drawn and not clipped away entirely.
    EXPECT_GT(inside, 20);
}

}  // namespace
}  // namespace vexil
