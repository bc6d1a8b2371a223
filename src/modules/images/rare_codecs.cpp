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

thread_local std::string tiff_error;

void tiff_error_handler(const char* module, const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    tiff_error = std::string(module ? module : "tiff") + ": " + buffer;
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
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// Grey, grey and alpha, RGB and RGBA strips of 8 or 16 bits keep their layout; none for
// everything else, which goes through the library's RGBA conversion.
std::optional<DecodedImage> decode_tiff_as_stored(TIFF* tiff, std::uint32_t width, std::uint32_t height) {
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
    bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
    if (!(grey || rgb) || (bits != 8 && bits != 16) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
        TIFFIsTiled(tiff))
        return std::nullopt;
    std::size_t stride = std::size_t(width) * samples * bits / 8;
    if (static_cast<std::size_t>(TIFFScanlineSize(tiff)) != stride) return std::nullopt;
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = samples;
    image.bit_depth = bits;
    image.pixels.resize(stride * height);
    for (std::uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(tiff, image.pixels.data() + stride * y, y) < 0) return std::nullopt;
    if (bits == 16)  // the library answers samples in host order; ours are big-endian
        for (std::size_t i = 0; i + 1 < image.pixels.size(); i += 2) {
            std::uint16_t v;
            std::memcpy(&v, image.pixels.data() + i, 2);
            image.pixels[i] = static_cast<char>(v >> 8);
            image.pixels[i + 1] = static_cast<char>(v & 0xFF);
        }
    return image;
}

Result<DecodedImage> decode_tiff(std::string_view bytes, const ImageLimits& limits) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        TIFFSetErrorHandler(tiff_error_handler);
        TIFFSetWarningHandler(tiff_warning_handler);
    });
    tiff_error = "damaged image data";
    TiffInput input{bytes};
    TIFF* tiff = TIFFClientOpen("image", "rm", &input, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap);
    if (!tiff) return fail("Format error decoding Tiff: " + tiff_error);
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
    if (auto own = decode_tiff_as_stored(tiff, width, height)) return std::move(*own);
    std::vector<std::uint32_t> raster(std::size_t(width) * height);
    if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
        return fail("Format error decoding Tiff: " + tiff_error);
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    image.pixels.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        image.pixels[i * 4 + 0] = static_cast<char>(TIFFGetR(raster[i]));
        image.pixels[i * 4 + 1] = static_cast<char>(TIFFGetG(raster[i]));
        image.pixels[i * 4 + 2] = static_cast<char>(TIFFGetB(raster[i]));
        image.pixels[i * 4 + 3] = static_cast<char>(TIFFGetA(raster[i]));
    }
    return image;
}

} // namespace

const ImageCodecModule& linked_image_codecs() {
    static const ImageCodecModule table{.decode_gif = &decode_gif, .decode_tiff = &decode_tiff};
    return table;
}

} // namespace nalvo::clipboard
