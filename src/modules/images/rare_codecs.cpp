// The GIF and TIFF decoders, kept in libnalvo-images.so: the window maps libgif and libtiff
// (with its own codecs) only once such an image arrives.
#include "clipboard/rare_codecs.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <gif_lib.h>
#include <tiffio.h>

namespace nalvo::clipboard {

namespace {

using platform::fail;
using platform::Result;

// ---- GIF: the first frame on its logical screen ----

struct GifInput {
    std::string_view bytes;
    std::size_t position = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), input->bytes.size() - input->position);
    std::memcpy(out, input->bytes.data() + input->position, n);
    input->position += n;
    return static_cast<int>(n);
}

std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    return std::string("Format error decoding Gif: ") + (text ? text : "damaged image data");
}

// Reads records up to the first image only, so a file with many large frames never costs
// more than one frame and the canvas.
Result<DecodedImage> decode_gif(std::string_view bytes, const ImageLimits& limits) {
    GifInput input{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&input, gif_read, &error);
    if (!gif) return fail(gif_error(error));
    struct Closer {
        GifFileType* gif;
        ~Closer() {
            int ignored;
            DGifCloseFile(gif, &ignored);
        }
    } closer{gif};
    NALVO_TRY(check_image_limits(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight), 5,
                                 limits));
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) != GIF_OK) return fail(gif_error(gif->Error));
        if (record == TERMINATE_RECORD_TYPE) return fail("Format error decoding Gif: no image");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) return fail(gif_error(gif->Error));
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock control{};
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
            }
            while (block)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK) return fail(gif_error(gif->Error));
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) != GIF_OK) return fail(gif_error(gif->Error));
        const GifImageDesc& desc = gif->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > gif->SWidth || desc.Height > gif->SHeight)
            return fail("Format error decoding Gif: the frame does not fit the image");
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map) return fail("Format error decoding Gif: no colour table");
        std::vector<GifPixelType> indices(std::size_t(desc.Width) * desc.Height);
        // Interlaced frames store rows in four passes.
        static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < (desc.Interlace ? 4 : 1); ++pass)
            for (int y = desc.Interlace ? kStart[pass] : 0; y < desc.Height; y += desc.Interlace ? kStep[pass] : 1)
                if (DGifGetLine(gif, indices.data() + std::size_t(y) * desc.Width, desc.Width) != GIF_OK)
                    return fail(gif_error(gif->Error));
        DecodedImage image;
        image.width = static_cast<std::uint32_t>(gif->SWidth);
        image.height = static_cast<std::uint32_t>(gif->SHeight);
        image.channels = 4;
        image.pixels.assign(std::size_t(image.width) * image.height * 4, '\0');
        for (int y = 0; y < desc.Height; ++y)
            for (int x = 0; x < desc.Width; ++x) {
                int cx = desc.Left + x, cy = desc.Top + y;
                if (cx < 0 || cy < 0 || cx >= gif->SWidth || cy >= gif->SHeight) continue;
                int index = indices[std::size_t(y) * desc.Width + x];
                if (index == transparent || index >= map->ColorCount) continue;
                auto* px = image.pixels.data() + (std::size_t(cy) * image.width + cx) * 4;
                px[0] = static_cast<char>(map->Colors[index].Red);
                px[1] = static_cast<char>(map->Colors[index].Green);
                px[2] = static_cast<char>(map->Colors[index].Blue);
                px[3] = static_cast<char>(0xFF);
            }
        return image;
    }
}

// ---- TIFF ----

// The library's latest error in this decode, empty while there is none. Any error fails the
// decode: some codecs report a damaged line and still answer the strip (a fax strip whose
// later lines are damaged).
thread_local std::string tiff_error;

void tiff_error_handler(const char* module, const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    tiff_error = std::string(module ? module : "tiff") + ": " + buffer;
}

std::unexpected<std::string> tiff_damaged() {
    return fail("Format error decoding Tiff: " + (tiff_error.empty() ? std::string("damaged image data") : tiff_error));
}

void tiff_warning_handler(const char*, const char*, va_list) {}

struct TiffInput {
    std::string_view bytes;
    toff_t position = 0;
};

tsize_t tiff_read(thandle_t handle, tdata_t out, tsize_t length) {
    auto* input = static_cast<TiffInput*>(handle);
    if (input->position >= input->bytes.size()) return 0;
    auto n = std::min<std::size_t>(static_cast<std::size_t>(length), input->bytes.size() - input->position);
    std::memcpy(out, input->bytes.data() + input->position, n);
    input->position += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* input = static_cast<TiffInput*>(handle);
    toff_t base = whence == SEEK_CUR ? input->position : whence == SEEK_END ? input->bytes.size() : 0;
    input->position = base + offset;
    return input->position;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffInput*>(handle)->bytes.size(); }
// The input is already in memory: the library reads it in place, as it would a mapped file.
// Some layouts (uncompressed tiles whose byte counts exceed their size) read only that way.
int tiff_map(thandle_t handle, tdata_t* base, toff_t* size) {
    auto* input = static_cast<TiffInput*>(handle);
    *base = const_cast<char*>(input->bytes.data());
    *size = input->bytes.size();
    return 1;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// How a TIFF's samples are decoded in its own layout: grey (black or white at zero), RGB, or
// CMYK (decoded to RGB), each of 8 or 16 bits, the first extra sample as alpha; strips or
// tiles, samples interleaved or in planes.
struct TiffLayout {
    std::uint16_t photometric = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 8;
    bool planar = false;
    unsigned colour = 1;      // colour samples: 1, 3 or 4
    bool alpha = false;       // a sample after the colour ones
    bool associated = false;  // and the colour is premultiplied by it
};

std::optional<TiffLayout> stored_layout(TIFF* tiff) {
    TiffLayout layout;
    std::uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, inks = INKSET_CMYK, extra = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric)) return std::nullopt;
    switch (layout.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: layout.colour = 1; break;
    case PHOTOMETRIC_RGB: layout.colour = 3; break;
    case PHOTOMETRIC_SEPARATED:
        if (inks != INKSET_CMYK) return std::nullopt;
        layout.colour = 4;
        break;
    default: return std::nullopt;
    }
    if ((layout.bits != 8 && layout.bits != 16) || format != SAMPLEFORMAT_UINT || layout.samples < layout.colour)
        return std::nullopt;
    layout.planar = planar == PLANARCONFIG_SEPARATE;
    layout.alpha = layout.samples > layout.colour;
    if (layout.alpha && TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_types) && extra > 0)
        layout.associated = extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    return layout;
}

// Every sample of every pixel, interleaved, as the library answers them (16 bits in host order).
platform::Status read_tiff_samples(TIFF* tiff, const TiffLayout& layout, std::uint32_t width, std::uint32_t height,
                                   const ImageLimits& limits, std::string& samples) {
    const std::size_t size = layout.bits / 8, pixel = size * layout.samples;
    const std::size_t row = std::size_t(width) * pixel;
    samples.assign(row * height, '\0');
    const unsigned planes = layout.planar ? layout.samples : 1;
    const std::size_t per_plane = layout.planar ? size : pixel;  // bytes of one pixel in a strip or tile
    // Places a block of decoded pixels (`columns` × `rows` at x, y; `stride` bytes a row) of one
    // plane, cut to the image.
    auto place = [&](const char* block, std::size_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t columns,
                     std::uint32_t rows, unsigned plane) {
        const std::uint32_t shown = std::min(columns, width - x);
        for (std::uint32_t r = 0; r < rows && y + r < height; ++r) {
            char* to = samples.data() + (y + r) * row + std::size_t(x) * pixel;
            const char* from = block + r * stride;
            if (!layout.planar) {
                std::memcpy(to, from, shown * pixel);
                continue;
            }
            for (std::uint32_t c = 0; c < shown; ++c) std::memcpy(to + c * pixel + plane * size, from + c * size, size);
        }
    };
    // One strip or tile of `rows` rows, beside the image within the decoder's memory.
    std::string buffer;
    auto take_buffer = [&](std::uint64_t row_bytes, std::uint64_t rows) -> platform::Status {
        const std::uint64_t room = limits.max_memory - std::min<std::uint64_t>(limits.max_memory, samples.size());
        if (row_bytes == 0 || rows == 0 || row_bytes > room || rows > room / row_bytes) return fail(kMemoryLimit);
        buffer.assign(row_bytes * rows, '\0');
        return platform::ok();
    };
    if (TIFFIsTiled(tiff)) {
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
        if (tile_width == 0 || tile_height == 0) return tiff_damaged();
        const std::uint64_t tile_row = std::uint64_t(tile_width) * per_plane;
        NALVO_TRY(take_buffer(tile_row, tile_height));
        for (unsigned plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; y += tile_height)
                for (std::uint32_t x = 0; x < width; x += tile_width) {
                    auto tile = TIFFComputeTile(tiff, x, y, 0, static_cast<std::uint16_t>(plane));
                    if (TIFFReadEncodedTile(tiff, tile, buffer.data(), static_cast<tmsize_t>(buffer.size())) < 0)
                        return tiff_damaged();
                    place(buffer.data(), tile_row, x, y, tile_width, tile_height, plane);
                }
        return platform::ok();
    }
    std::uint32_t strip_rows = height;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &strip_rows);
    strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, height);
    const std::size_t strip_row = std::size_t(width) * per_plane;
    // Interleaved strips are whole rows of the image: they are decoded in place.
    if (layout.planar) NALVO_TRY(take_buffer(strip_row, strip_rows));
    for (unsigned plane = 0; plane < planes; ++plane)
        for (std::uint32_t y = 0; y < height; y += strip_rows) {
            std::uint32_t rows = std::min(strip_rows, height - y);
            auto strip = TIFFComputeStrip(tiff, y, static_cast<std::uint16_t>(plane));
            char* into = layout.planar ? buffer.data() : samples.data() + std::size_t(y) * row;
            auto wanted = static_cast<tmsize_t>(strip_row * rows);
            if (TIFFReadEncodedStrip(tiff, strip, into, wanted) != wanted) return tiff_damaged();
            if (layout.planar) place(buffer.data(), strip_row, 0, y, width, rows, plane);
        }
    return platform::ok();
}

// Colour premultiplied by alpha taken back to the nearest plain value. The colour of a fully
// transparent pixel is meaningless; it becomes black.
std::uint32_t unpremultiply(std::uint32_t colour, std::uint32_t alpha, std::uint32_t max) {
    return alpha ? std::min(max, (colour * max + alpha / 2) / alpha) : 0;
}

// The samples in the image's own layout: colour with white at the top, CMYK as RGB, alpha
// not premultiplied, 16-bit samples big-endian. The output is never wider than the input, so
// the pixels are rewritten in place.
DecodedImage tiff_image(const TiffLayout& layout, std::uint32_t width, std::uint32_t height, std::string samples) {
    const std::size_t size = layout.bits / 8;
    const std::uint32_t max = layout.bits == 16 ? 0xFFFF : 0xFF;
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.bit_depth = layout.bits;
    image.channels = (layout.colour == 1 ? 1 : 3) + (layout.alpha ? 1 : 0);
    auto read = [&](std::size_t at) -> std::uint32_t {
        if (size == 1) return static_cast<std::uint8_t>(samples[at]);
        std::uint16_t v;
        std::memcpy(&v, samples.data() + at, 2);
        return v;
    };
    std::size_t out = 0;
    const std::size_t count = std::size_t(width) * height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t in = i * layout.samples * size;
        std::uint32_t v[4] = {}, alpha = layout.alpha ? read(in + layout.colour * size) : max;
        for (unsigned c = 0; c < layout.colour; ++c) v[c] = read(in + c * size);
        if (layout.photometric == PHOTOMETRIC_MINISWHITE) v[0] = max - v[0];
        if (layout.photometric == PHOTOMETRIC_SEPARATED)
            for (unsigned c = 0; c < 3; ++c) v[c] = ((max - v[c]) * (max - v[3]) + max / 2) / max;
        const unsigned colours = layout.colour == 1 ? 1 : 3;
        if (layout.associated)
            for (unsigned c = 0; c < colours; ++c) v[c] = unpremultiply(v[c], alpha, max);
        v[colours] = alpha;
        for (unsigned c = 0; c < image.channels; ++c) {
            if (size == 2) samples[out++] = static_cast<char>(v[c] >> 8);
            samples[out++] = static_cast<char>(v[c] & 0xFF);
        }
    }
    samples.resize(out);
    image.pixels = std::move(samples);
    return image;
}

Result<DecodedImage> decode_tiff(std::string_view bytes, const ImageLimits& limits) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        TIFFSetErrorHandler(tiff_error_handler);
        TIFFSetWarningHandler(tiff_warning_handler);
    });
    tiff_error.clear();
    TiffInput input{bytes};
    // The library's own buffers stay within the decoder's memory too.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return fail(kMemoryLimit);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limits.max_memory));
    TIFF* tiff = TIFFClientOpenExt("image", "r", &input, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                   tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) return tiff_damaged();
    // What the library reported while it read the directory and still opened the file are tags
    // it skipped (an entry it does not know): only damage to the pixels it reads from here on
    // refuses the image.
    tiff_error.clear();
    struct Closer {
        TIFF* tiff;
        ~Closer() { TIFFClose(tiff); }
    } closer{tiff};
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::uint16_t bits = 8, samples = 4;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    NALVO_TRY(check_image_limits(width, height, std::max<std::uint64_t>(4, std::uint64_t(samples) * bits / 8), limits));
    if (auto layout = stored_layout(tiff)) {
        std::string stored;
        NALVO_TRY(read_tiff_samples(tiff, *layout, width, height, limits, stored));
        if (!tiff_error.empty()) return tiff_damaged();
        return tiff_image(*layout, width, height, std::move(stored));
    }
    // Everything else (palettes, fewer than 8 bits, YCbCr, ...) through the library's RGBA
    // conversion, stopping at the first damaged strip or tile. It premultiplies unassociated
    // RGB alpha, losing the colour of faint pixels; told that the alpha is associated, it
    // copies the samples as stored, and only truly associated ones are taken back here.
    std::uint16_t photometric = 0, extra = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    bool premultiplied = false;
    if (photometric == PHOTOMETRIC_RGB && TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_types) && extra > 0) {
        premultiplied = extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
        if (extra_types[0] == EXTRASAMPLE_UNASSALPHA) {
            std::vector<std::uint16_t> types(extra_types, extra_types + extra);
            types[0] = EXTRASAMPLE_ASSOCALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, extra, types.data());
        }
    }
    char message[1024] = "";
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&reader, tiff, 1, message))
        return fail(std::string("Format error decoding Tiff: ") + message);
    reader.req_orientation = ORIENTATION_TOPLEFT;
    std::vector<std::uint32_t> raster(std::size_t(width) * height);
    const bool read = TIFFRGBAImageGet(&reader, raster.data(), width, height);
    // The file's own layout: grey stays grey (bilevel, fewer than 8 bits, luminance), other
    // colour is RGB, and alpha is kept only where the file has it.
    const bool grey = reader.photometric == PHOTOMETRIC_MINISBLACK || reader.photometric == PHOTOMETRIC_MINISWHITE;
    const bool alpha = reader.alpha != 0;
    TIFFRGBAImageEnd(&reader);
    if (!read || !tiff_error.empty()) return tiff_damaged();
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
    image.pixels.resize(raster.size() * image.channels);
    char* out = image.pixels.data();
    for (std::uint32_t pixel : raster) {
        const std::uint32_t a = TIFFGetA(pixel);
        auto plain = [&](std::uint32_t v) { return static_cast<char>(premultiplied ? unpremultiply(v, a, 255) : v); };
        *out++ = plain(TIFFGetR(pixel));
        if (!grey) {
            *out++ = plain(TIFFGetG(pixel));
            *out++ = plain(TIFFGetB(pixel));
        }
        if (alpha) *out++ = static_cast<char>(a);
    }
    return image;
}

} // namespace

const ImageCodecModule& linked_image_codecs() {
    static const ImageCodecModule table{.decode_gif = &decode_gif, .decode_tiff = &decode_tiff};
    return table;
}

} // namespace nalvo::clipboard
