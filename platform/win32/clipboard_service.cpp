/*
 * Implements clipboard text and image access on Win32. read_format and write_format open the
 * clipboard with short retries and move bytes between a std::string and a global memory block, and
 * Closer closes the clipboard again on every return. Text travels as CF_UNICODETEXT
 * (NUL-terminated UTF-16) and images as CF_DIB. write_dib lays an RgbaImage out as a bottom-up
 * 32-bit BI_RGB bitmap. decode_dib reads 16-, 24- and 32-bit bitmaps with default or explicit
 * colour masks and turns each pixel into RGBA through one Channel per colour.
 */
#include <platform/win32_clipboard_service.hpp>

#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include <platform/utf8.hpp>
#include <platform/win32_clipboard.hpp>

namespace platform::win32 {

namespace {

constexpr const char* kUnavailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
constexpr const char* kOccupied = "The clipboard is occupied by another program";

// Open with a few short retries, since another program may be holding it for a moment.
Status open_for_service() {
    // Up to ten attempts 5 ms apart, so a held clipboard fails after roughly 50 ms of waiting.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (OpenClipboard(nullptr)) return ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fail(kOccupied);
}

// Closes the clipboard when the scope ends, covering every early return after a successful open.
struct Closer {
    ~Closer() { CloseClipboard(); }
};

Result<std::string> read_format(UINT format) {
    NALVO_TRY(open_for_service());
    Closer closer;
    HANDLE data = GetClipboardData(format);
    if (!data) return fail(kUnavailable);
    // GlobalSize reports the size of the allocation, which may be larger than the data placed in
    // it, so readers trim at a terminator.
    SIZE_T size = GlobalSize(data);
    auto* p = static_cast<const char*>(GlobalLock(data));
    if (!p) return fail(kUnavailable);
    std::string bytes(p, size);
    GlobalUnlock(data);
    return bytes;
}

Status write_format(UINT format, std::string_view bytes) {
    // The block is filled before the clipboard is opened, which keeps the time the clipboard is
    // held short.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!mem) return fail("out of memory");
    auto* p = static_cast<char*>(GlobalLock(mem));
    if (!p) {
        GlobalFree(mem);
        return fail("out of memory");
    }
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(mem);
    if (auto opened = open_for_service(); !opened) {
        GlobalFree(mem);
        return opened;
    }
    Closer closer;
    // EmptyClipboard drops every format already present, so a write replaces the whole clipboard
    // contents; after a successful SetClipboardData the system owns mem.
    if (!EmptyClipboard() || !SetClipboardData(format, mem)) {
        GlobalFree(mem);
        return fail("The clipboard could not be set");
    }
    return ok();
}

// Reads in host byte order, which is little-endian on Windows, the same order bitmap headers use.
std::uint32_t le32(std::string_view s, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

} // namespace

Result<std::string> Win32ClipboardService::read_text() {
    auto bytes = NALVO_TRY(read_format(CF_UNICODETEXT));
    // An odd trailing byte is dropped by the halving.
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    return utf8::from_utf16(units);
}

Status Win32ClipboardService::write_text(const std::string& text) {
    std::u16string units = utf8::to_utf16(text);
    units.push_back(u'\0');
    return write_format(CF_UNICODETEXT,
                        std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2));
}

Result<RgbaImage> Win32ClipboardService::read_image() { return rgba_from_dib(NALVO_TRY(read_format(CF_DIB))); }

Status Win32ClipboardService::write_image(const RgbaImage& image) { return write_format(CF_DIB, dib_from_rgba(image)); }

// A 40-byte header followed by four bytes per pixel; 32-bit rows need no padding to a four-byte
// boundary.
std::size_t dib_size(const RgbaImage& image) { return 40 + std::size_t(image.width) * image.height * 4; }

void write_dib(const RgbaImage& image, char* out) {
    std::string header;
    // Header fields in order: size, width, a positive height meaning bottom-up rows, planes and
    // bit count packed into one word, BI_RGB compression, image size, then four zero fields.
    put32(header, 40);
    put32(header, image.width);
    put32(header, image.height);
    put32(header, 1 | (32u << 16));  // planes, bit count
    put32(header, 0);
    put32(header, image.width * image.height * 4);
    for (int i = 0; i < 4; ++i) put32(header, 0);
    std::memcpy(out, header.data(), header.size());
    auto* pixel = reinterpret_cast<std::uint8_t*>(out + header.size());
    const std::size_t stride = std::size_t(image.width) * 4;
    // Source rows are copied last first, since a bottom-up bitmap stores the bottom row first.
    for (std::uint32_t row = image.height; row-- > 0; pixel += stride) {
        const auto* source = image.rgba.data() + std::size_t(row) * stride;
        for (std::size_t x = 0; x < stride; x += 4) {
            // RGBA becomes BGRA: red and blue swap places, while green and alpha stay.
            pixel[x] = source[x + 2];
            pixel[x + 1] = source[x + 1];
            pixel[x + 2] = source[x];
            pixel[x + 3] = source[x + 3];
        }
    }
}

std::string dib_from_rgba(const RgbaImage& image) {
    std::string dib(dib_size(image), '\0');
    write_dib(image, dib.data());
    return dib;
}

namespace {

// The compression field values accepted by decode_dib.
constexpr std::uint32_t kBiRgb = 0, kBiBitfields = 3, kBiAlphaBitfields = 6;

// One channel of a direct-colour pixel: where its bits sit, and how many. Fewer than 8 bits
// are widened by repeating them (5 bits: v << 3 | v >> 2), so that all ones stay 255; more
// keep their top 8.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    static std::optional<Channel> of(std::uint32_t mask) {
        // A zero mask gives a channel with no bits, which scale always turns into 0.
        if (!mask) return Channel{};
        // Worked: 0x3E0 gives shift 5 and run 0x1F; 0x1F & 0x20 is 0, so it is one run of 5 bits,
        // whereas 0x5 gives 5 & 6 = 4 and is refused.
        int shift = std::countr_zero(mask);
        std::uint32_t run = mask >> shift;
        if (run & (run + 1)) return std::nullopt;  // not one run of bits
        return Channel{mask, shift, std::popcount(run)};
    }
    std::uint8_t scale(std::uint32_t pixel) const {
        std::uint32_t v = (pixel & mask) >> shift;
        if (bits == 0) return 0;
        // For example, 10 bits keep their top 8 through v >> 2.
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        std::uint32_t out = 0;
        // Worked for 5 bits with v = 31: at 3 gives 248, at -2 adds 7, making 255; the loop stops
        // once a shift would drop all of v.
        for (int at = 8 - bits; at > -bits; at -= bits) out |= at >= 0 ? v << at : v >> -at;
        return static_cast<std::uint8_t>(out);
    }
};

} // namespace

Result<DibPixels> decode_dib(std::string_view dib, std::optional<std::size_t> pixels_at) {
    // The first field is the header's own size; anything under 40 is too small to hold the fields
    // read below.
    if (dib.size() < 40 || le32(dib, 0) < 40) return fail("invalid bitmap header");
    std::uint32_t header = le32(dib, 0);
    auto width = static_cast<std::int32_t>(le32(dib, 4));
    auto height = static_cast<std::int32_t>(le32(dib, 8));
    std::uint16_t bits;
    std::memcpy(&bits, dib.data() + 14, 2);
    std::uint32_t compression = le32(dib, 16);
    // INT32_MIN is refused because negating it for a top-down height would not fit in 32 bits.
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail("invalid bitmap size");
    if ((bits != 32 && bits != 24 && bits != 16) ||
        (compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields))
        return fail("unsupported bitmap format");
    // Masks: a 40-byte header is followed by three (four with BI_ALPHABITFIELDS); larger
    // headers hold them, alpha from 56 bytes on. BI_RGB has fixed ones: 5 bits a channel at
    // 16 bits, a byte each at 24 and 32.
    std::uint32_t red = bits == 16 ? 0x7C00 : 0xFF0000, green = bits == 16 ? 0x3E0 : 0xFF00,
                  blue = bits == 16 ? 0x1F : 0xFF, alpha = 0;
    std::size_t masks_end = header;
    if (compression != kBiRgb) {
        // Headers of 56 bytes or more carry an alpha mask at offset 52, even with BI_BITFIELDS.
        unsigned count = compression == kBiAlphaBitfields || header >= 56 ? 4 : 3;
        // With bitfields, header sizes 41 to 51 are refused; at 40 the masks follow the header and
        // move the pixel start to 52 with three masks or 56 with four.
        if (header != 40 && header < 52) return fail("invalid bitmap header");
        if (header == 40) masks_end = 40 + 4 * count;
        if (dib.size() < 40 + 4 * count || header > dib.size()) return fail("bitmap data is truncated");
        red = le32(dib, 40);
        green = le32(dib, 44);
        blue = le32(dib, 48);
        if (count == 4) alpha = le32(dib, 52);
    }
    // 32 bits without an alpha mask: the byte the colours leave carries alpha.
    if (bits == 32 && !alpha && !((red | green | blue) & 0xFF000000)) alpha = 0xFF000000;
    auto r = Channel::of(red), g = Channel::of(green), b = Channel::of(blue), a = Channel::of(alpha);
    std::uint64_t all = std::uint64_t(red) | green | blue | alpha;
    // Adding the masks equals or-ing them only when no bit is shared: 0xF800, 0x7E0 and 0x1F sum
    // to 0xFFFF, which is also their or. The last test keeps every mask inside the pixel's bits.
    if (!r || !g || !b || !a || !red || !green || !blue ||
        (std::uint64_t(red) + green + blue + alpha) != all ||  // masks overlap
        (bits < 32 && (all >> bits) != 0))
        return fail("invalid bitmap colour masks");
    bool top_down = height < 0;
    std::uint64_t w = static_cast<std::uint64_t>(width),
                  h = static_cast<std::uint64_t>(top_down ? -std::int64_t(height) : height);
    // pixels_at, when given, overrides where the pixel data starts.
    std::size_t offset = pixels_at.value_or(masks_end);
    // Rows are padded to four bytes: width 3 at 24 bits is 9 bytes, rounded up to 12.
    std::uint64_t stride = (w * bits / 8 + 3) / 4 * 4;
    // Limiting both sides to 65535 keeps stride * h and the RGBA size well within 64 bits.
    if (w > 65535 || h > 65535 || offset > dib.size() || stride * h > dib.size() - offset)
        return fail("bitmap data is truncated");
    DibPixels out;
    out.alpha = alpha != 0;
    RgbaImage& image = out.image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.resize(w * h * 4);
    unsigned size = bits / 8;
    bool any_alpha = false;
    for (std::uint64_t y = 0; y < h; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(dib.data() + offset + stride * (top_down ? y : h - 1 - y));
        for (std::uint64_t x = 0; x < w; ++x) {
            const auto* src = row + x * size;
            std::uint32_t pixel = 0;
            // Pixel bytes are assembled little-endian: the 16-bit bytes 1F 00 give 0x001F.
            for (unsigned i = 0; i < size; ++i) pixel |= std::uint32_t(src[i]) << (8 * i);
            auto* dst = image.rgba.data() + (y * w + x) * 4;
            dst[0] = r->scale(pixel);
            dst[1] = g->scale(pixel);
            dst[2] = b->scale(pixel);
            dst[3] = alpha ? a->scale(pixel) : 255;
            any_alpha = any_alpha || dst[3] != 0;
        }
    }
    // When every alpha value came out zero, the image is made opaque rather than fully
    // transparent.
    if (!any_alpha)
        for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
    return out;
}

// Only the pixels are kept; the flag saying whether the bitmap had alpha is discarded.
Result<RgbaImage> rgba_from_dib(std::string_view dib) { return std::move(NALVO_TRY(decode_dib(dib)).image); }

} // namespace platform::win32
