/*
 * Reads an image's width and height from its header bytes alone, for PNG, JPEG, GIF, BMP, WebP and
 * TIFF, and labels the result with a media type chosen by its leading bytes. Reader checks bounds
 * with has before a parser reads, and sized rejects a zero side. fits_import_limits checks a size
 * against a per-side limit and a limit on its bytes at four per pixel.
 */
#include <platform/image_header.hpp>

#include <utility>

namespace platform {

namespace {

struct Reader {
    std::string_view bytes;
    // Written as a subtraction so that a large at plus n cannot overflow and pass.
    bool has(std::size_t at, std::size_t n) const { return at <= bytes.size() && bytes.size() - at >= n; }
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(bytes[at]); }
    std::uint32_t le16(std::size_t at) const { return byte(at) | byte(at + 1) << 8; }
    std::uint32_t be16(std::size_t at) const { return byte(at) << 8 | byte(at + 1); }
    std::uint32_t le24(std::size_t at) const { return le16(at) | byte(at + 2) << 16; }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
};

// A zero side is treated as no size at all.
std::optional<ImageSize> sized(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return ImageSize{width, height};
}

std::optional<ImageSize> jpeg_size(const Reader& r) {
    // Starts past the two start-of-image bytes and walks the segments until a frame header.
    std::size_t at = 2;
    while (r.has(at, 4)) {
        if (r.byte(at) != 0xFF) return std::nullopt;
        std::uint32_t marker = r.byte(at + 1);
        // Any number of 0xFF fill bytes may come before a marker byte.
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // TEM, the restart markers and start-of-image stand alone with no length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
            at += 2;
            continue;
        }
        // Start-of-frame markers are 0xC0 to 0xCF except 0xC4, 0xC8 and 0xCC; the height is at
        // offset 5 and the width at 7.
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return r.has(at, 9) ? sized(r.be16(at + 7), r.be16(at + 5)) : std::nullopt;
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // the image ends or its data starts first
        // The length counts its own two bytes, so a length of 16 puts the next marker 18 bytes on.
        at += 2 + r.be16(at + 2);
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(const Reader& r) {
    // The chunk's four-character id follows the 12-byte RIFF header.
    std::string_view chunk = r.has(12, 4) ? r.bytes.substr(12, 4) : "";
    if (chunk == "VP8 " && r.has(26, 4) && r.bytes.substr(23, 3) == "\x9d\x01\x2a")
        return sized(r.le16(26) & 0x3FFF, r.le16(28) & 0x3FFF);
    if (chunk == "VP8L" && r.has(21, 4) && r.byte(20) == 0x2F) {
        std::uint32_t bits = r.le32(21);
        // Lossless: both sides are stored minus one in 14-bit fields, so a stored 639 gives 640.
        return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    // Extended: both sides are stored minus one in 24 bits, from offset 24.
    if (chunk == "VP8X" && r.has(24, 6)) return sized(std::uint64_t(r.le24(24)) + 1, std::uint64_t(r.le24(27)) + 1);
    return std::nullopt;
}

std::optional<ImageSize> tiff_size(const Reader& r) {
    // The byte order comes from the first byte, 'I' for little-endian and otherwise big-endian.
    bool little = r.bytes[0] == 'I';
    auto u16 = [&](std::size_t at) { return little ? r.le16(at) : r.be16(at); };
    auto u32 = [&](std::size_t at) { return little ? r.le32(at) : r.be32(at); };
    std::size_t directory = u32(4);
    if (!r.has(directory, 2)) return std::nullopt;
    std::uint32_t count = u16(directory);
    std::uint64_t width = 0, height = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t entry = directory + 2 + std::size_t(i) * 12;
        if (!r.has(entry, 12)) return std::nullopt;
        std::uint32_t tag = u16(entry), type = u16(entry + 2);
        // Type 3 holds a 16-bit value and type 4 a 32-bit one; any other type gives 0, which sized
        // rejects.
        std::uint64_t value = type == 3 ? u16(entry + 8) : type == 4 ? u32(entry + 8) : 0;
        if (tag == 256) width = value;
        if (tag == 257) height = value;
    }
    return sized(width, height);
}

std::optional<ImageSize> header_size(std::string_view bytes) {
    Reader r{bytes};
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return r.has(12, 12) && bytes.substr(12, 4) == "IHDR" ? sized(r.be32(16), r.be32(20)) : std::nullopt;
    if (bytes.starts_with("\xFF\xD8")) return jpeg_size(r);
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return r.has(6, 4) ? sized(r.le16(6), r.le16(8)) : std::nullopt;
    if (bytes.starts_with("BM")) {
        if (!r.has(14, 4)) return std::nullopt;
        // A 12-byte header carries 16-bit sides; larger headers carry signed 32-bit ones.
        if (r.le32(14) == 12) return r.has(18, 4) ? sized(r.le16(18), r.le16(20)) : std::nullopt;
        if (!r.has(18, 8)) return std::nullopt;
        auto width = static_cast<std::int32_t>(r.le32(18)), height = static_cast<std::int32_t>(r.le32(22));
        if (width <= 0) return std::nullopt;
        // A negative height marks rows stored top-down; its magnitude is the height.
        return sized(std::uint64_t(width), height < 0 ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height));
    }
    if (bytes.starts_with("RIFF") && r.has(8, 4) && bytes.substr(8, 4) == "WEBP") return webp_size(r);
    if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4)))
        return r.has(8, 0) ? tiff_size(r) : std::nullopt;
    return std::nullopt;
}

} // namespace

std::optional<ImageSize> raster_image_size(std::string_view bytes) {
    auto size = header_size(bytes);
    if (!size) return size;
    // None of these prefixes starts another, so at most one matches.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"\x89PNG", "image/png"}, {"\xFF\xD8", "image/jpeg"}, {"GIF", "image/gif"}, {"BM", "image/bmp"},
        {"RIFF", "image/webp"},   {"II", "image/tiff"},       {"MM", "image/tiff"}};
    for (const auto& [magic, type] : kTypes)
        if (bytes.starts_with(magic)) size->media_type = type;
    return size;
}

// A size that passes both side limits then has its byte count checked.
bool fits_import_limits(const ImageSize& size) {
    // The sides first: their product cannot overflow then.
    return size.width <= kMaxImportSide && size.height <= kMaxImportSide &&
           size.width * size.height * 4 <= kMaxImportPixelBytes;
}

} // namespace platform
