/*
 * Turns image bytes into a DecodedImage by their signature, then into a PNG or 8-bit RGBA.
 * decode_by_content dispatches PNG, JPEG, WebP and BMP to the decoders here, and GIF and TIFF to a
 * replaceable codec module. Each decoder checks the header's size against the ImageLimits before
 * it allocates pixel memory. decode_image then turns any escaping exception into a failed Result.
 * Decoded pixels are row-major, with 1 to 4 channels of 8 or 16 bits, and encode_png and to_rgba8
 * both read them in that layout.
 */
#include "clipboard/image_codec.hpp"
#include "clipboard/png_reader.hpp"
#include "clipboard/png_writer.hpp"
#include "clipboard/rare_codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <platform/win32_clipboard_service.hpp>

namespace nalvo::clipboard {

namespace {

using platform::fail;
using platform::Result;

constexpr const char* kUnknownFormat = "The image format could not be determined";

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// A signature at an offset; a shorter input simply does not carry it.
bool holds_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
    // The size check keeps substr from throwing past the end; an offset equal to the size gives an
    // empty view, which carries no non-empty magic.
    return bytes.size() >= offset && bytes.substr(offset).starts_with(magic);
}

// ---- PNG ----
// libpng reports errors by longjmp; the functions that call setjmp keep every object with a
// destructor outside their own frame, so the jump skips none.

struct PngIo {
    // The input and read position, used by png_read_bytes through the io pointer, while png_fail
    // writes error through the error pointer to the same object.
    std::string_view input;
    std::size_t position = 0;
    std::string error;
    // Row pointers for png_read_image, kept here so the vector is not a local of the frame that
    // calls setjmp.
    std::vector<png_bytep> rows;
};

// libpng's error handler must not return, so it records the message and jumps back to the setjmp
// in png_decode_core.
void png_fail(png_structp png, png_const_charp message) {
    static_cast<PngIo*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop a decode.
void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    // Written as a subtraction from the remaining size so that it cannot overflow; position never
    // passes the input's size.
    if (io->input.size() - io->position < length) png_error(png, "unexpected end of file");
    std::memcpy(out, io->input.data() + io->position, length);
    io->position += length;
}

bool png_decode_core(png_structp png, png_infop info, PngIo* io, DecodedImage* out, const ImageLimits* limits) {
    // A nonzero return means png_fail jumped back here; io->error then holds libpng's message.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, io, png_read_bytes);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    int color = png_get_color_type(png, info);
    // With these transforms every image comes out as gray, gray with alpha, RGB or RGBA, at 8 or
    // 16 bits a sample.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Lets png_read_image combine the passes of an interlaced image into the full rows.
    png_set_interlace_handling(png);
    // Updates info so that the channel count, depth and row bytes read below reflect the
    // transforms.
    png_read_update_info(png, info);
    out->width = width;
    out->height = height;
    out->channels = png_get_channels(png, info);
    out->bit_depth = png_get_bit_depth(png, info);
    // Bytes per pixel from the transformed format; for example RGBA at 16 bits gives 4 * 16 / 8 =
    // 8.
    if (auto checked = check_image_limits(width, height, out->channels * out->bit_depth / 8, *limits); !checked) {
        io->error = checked.error();
        return false;
    }
    std::size_t stride = png_get_rowbytes(png, info);
    out->pixels.resize(stride * height);
    io->rows.resize(height);
    // Each row pointer points into out->pixels, so libpng writes straight into the result, stride
    // bytes apart.
    for (png_uint_32 y = 0; y < height; ++y) io->rows[y] = reinterpret_cast<png_bytep>(out->pixels.data() + stride * y);
    png_read_image(png, io->rows.data());
    // Reads the chunks after the image data, so an error there also fails the decode.
    png_read_end(png, nullptr);
    return true;
}

Result<DecodedImage> decode_libpng(std::string_view bytes, const ImageLimits& limits) {
    PngIo io;
    io.input = bytes;
    DecodedImage image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_fail, png_quiet);
    if (!png) return fail("Format error decoding Png: out of memory");
    // Only the image chunks and transparency change the pixels. libpng would take a buffer for
    // some other chunks (text, EXIF) at the length their header claims, before reading them.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_infop info = png_create_info_struct(png);
    // Without an info struct decoded is false and io.error empty, which gives a bare "Format error
    // decoding Png: ".
    bool decoded = info && png_decode_core(png, info, &io, &image, &limits);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!decoded) {
        // Limit errors are passed on unchanged, without the format error prefix, so callers can
        // match them.
        if (io.error == kBadDimensions || io.error == kMemoryLimit) return fail(io.error);
        return fail("Format error decoding Png: " + io.error);
    }
    return image;
}

// Most files take the fast path; libpng decides the rest.
Result<DecodedImage> decode_png(std::string_view bytes, const ImageLimits& limits) {
    // An empty result hands the whole file to libpng, which decodes it again from the start.
    if (auto plain = read_plain_png(bytes, limits)) return std::move(*plain);
    return decode_libpng(bytes, limits);
}

// ---- JPEG ----

struct JpegError {
    // The manager comes first, so info->err, which points at it, can be cast back to the whole
    // JpegError in jpeg_fail.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    // The message is formatted before the jump, because decode_jpeg reports it after the
    // decompressor is destroyed.
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings and trace messages are dropped.
void jpeg_quiet(j_common_ptr, int) {}

bool jpeg_decode_core(jpeg_decompress_struct* info, JpegError* error, std::string_view bytes, DecodedImage* out,
                      const ImageLimits* limits, std::string* limit_error) {
    if (setjmp(error->jump)) return false;
    jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(info, TRUE);
    // CMYK and YCCK files are both decoded to CMYK, grayscale stays gray, and everything else
    // becomes RGB.
    bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
    info->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    // The limits are checked from the header, before jpeg_start_decompress allocates; limit_error
    // keeps that failure apart from the format errors.
    if (auto checked = check_image_limits(info->image_width, info->image_height,
                                          cmyk   ? 4
                                          : grey ? 1
                                                 : 3,
                                          *limits);
        !checked) {
        *limit_error = checked.error();
        return false;
    }
    jpeg_start_decompress(info);
    unsigned components = static_cast<unsigned>(info->output_components);
    out->width = info->output_width;
    out->height = info->output_height;
    out->bit_depth = 8;
    // A CMYK image is still reported as 3 channels: its 4-component buffer is converted to RGB in
    // decode_jpeg.
    out->channels = grey ? 1 : 3;
    // The stride uses the decoder's component count, so a CMYK row is 4 bytes a pixel until the
    // conversion.
    std::size_t stride = std::size_t(out->width) * components;
    out->pixels.resize(stride * out->height);
    while (info->output_scanline < info->output_height) {
        auto* row = reinterpret_cast<JSAMPROW>(out->pixels.data() + stride * info->output_scanline);
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

Result<DecodedImage> decode_jpeg(std::string_view bytes, const ImageLimits& limits) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.emit_message = jpeg_quiet;
    jpeg_create_decompress(&info);
    // The decoder's own buffers (a progressive file keeps every coefficient) count toward the
    // limit; past it the decoder fails instead of allocating.
    info.mem->max_memory_to_use = static_cast<long>(limits.max_memory);
    DecodedImage image;
    std::string limit_error;
    bool decoded = jpeg_decode_core(&info, &error, bytes, &image, &limits, &limit_error);
    jpeg_destroy_decompress(&info);
    // The limit error is checked first, so that it wins over the false return it causes.
    if (!limit_error.empty()) return fail(limit_error);
    if (!decoded) return fail(std::string("Format error decoding Jpeg: ") + error.message);
    // A buffer of 4 bytes a pixel arises only from CMYK output.
    if (image.pixels.size() == std::size_t(image.width) * image.height * 4) {
        // Adobe CMYK is stored inverted; R = C·K / 255 to the nearest, and so on.
        std::string rgb;
        rgb.reserve(std::size_t(image.width) * image.height * 3);
        for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
            unsigned k = static_cast<unsigned char>(image.pixels[i + 3]);
            for (int c = 0; c < 3; ++c)
                rgb += static_cast<char>((static_cast<unsigned char>(image.pixels[i + c]) * k + 127) / 255);
        }
        image.pixels = std::move(rgb);
    }
    return image;
}

// ---- WebP ----

// An animation's first frame on its canvas, which starts transparent (the background colour
// is only a hint, and the GIF path ignores its own too).
Result<DecodedImage> decode_webp_first_frame(std::string_view bytes, const ImageLimits& limits) {
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    // The demuxer reads the container from data, which points into bytes, so bytes must outlive
    // every use of demux and frame.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return fail("Format error decoding WebP: invalid animation");
    // Releases the iterator and deletes the demuxer on every return after this point.
    struct Closer {
        WebPDemuxer* demux;
        WebPIterator frame{};
        ~Closer() {
            WebPDemuxReleaseIterator(&frame);
            WebPDemuxDelete(demux);
        }
    } closer{demux};
    std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH),
                  height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    // The canvas is always RGBA, so the limits are checked at 4 channels.
    NALVO_TRY(check_image_limits(width, height, 4, limits));
    WebPIterator& frame = closer.frame;
    // libwebp numbers frames from 1, so this is the first frame.
    if (!WebPDemuxGetFrame(demux, 1, &frame)) return fail("Format error decoding WebP: no frame");
    // The sums are done in 64 bits so that a large offset cannot wrap past the canvas check.
    if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
        std::uint64_t(frame.x_offset) + std::uint64_t(frame.width) > width ||
        std::uint64_t(frame.y_offset) + std::uint64_t(frame.height) > height)
        return fail("Format error decoding WebP: the frame does not fit the image");
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    image.pixels.assign(std::size_t(width) * height * 4, '\0');
    // The frame's top-left byte in the canvas; on a canvas 100 pixels wide, a frame at (10, 2)
    // starts at (2 * 100 + 10) * 4 = 840.
    std::size_t at = (std::size_t(frame.y_offset) * width + std::size_t(frame.x_offset)) * 4;
    auto* out = reinterpret_cast<std::uint8_t*>(image.pixels.data()) + at;
    // The stride is the canvas row, so each frame row lands in its canvas row, and pixels outside
    // the frame stay transparent black.
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, out, image.pixels.size() - at,
                            static_cast<int>(width * 4)))
        return fail("Format error decoding WebP: damaged image data");
    return image;
}

Result<DecodedImage> decode_webp(std::string_view bytes, const ImageLimits& limits) {
    WebPBitstreamFeatures features;
    auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
        return fail("Format error decoding WebP: invalid header");
    if (features.has_animation) return decode_webp_first_frame(bytes, limits);
    DecodedImage image;
    // Opaque still images are decoded to RGB, and those with alpha to RGBA.
    image.channels = features.has_alpha ? 4 : 3;
    NALVO_TRY(check_image_limits(static_cast<std::uint64_t>(features.width),
                                 static_cast<std::uint64_t>(features.height), image.channels, limits));
    image.width = static_cast<std::uint32_t>(features.width);
    image.height = static_cast<std::uint32_t>(features.height);
    // The stride is in whole pixels with no padding, and the limit check above bounds width times
    // channels.
    int stride = features.width * static_cast<int>(image.channels);
    image.pixels.resize(std::size_t(stride) * image.height);
    auto* out = reinterpret_cast<std::uint8_t*>(image.pixels.data());
    bool done = features.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), out, image.pixels.size(), stride) != nullptr
                                   : WebPDecodeRGBInto(data, bytes.size(), out, image.pixels.size(), stride) != nullptr;
    if (!done) return fail("Format error decoding WebP: damaged image data");
    return image;
}

// ---- BMP: a file header, then a device-independent bitmap ----

constexpr std::uint32_t kBiRle8 = 1, kBiRle4 = 2;

// What the decoders take from the info header: Windows' (40 bytes or more; OS/2 2.x's 64
// begin as those do) or OS/2 1.x's (12 bytes: 16-bit sizes, no compression, rows bottom-up).
struct BmpInfo {
    // pixels_at is the pixel data's offset from the file's start, header the info header's size,
    // and used the colour count the header gives, 0 meaning none.
    std::uint32_t pixels_at = 0, header = 0, compression = 0, used = 0;
    std::int32_t width = 0, height = 0;
    unsigned bits = 0;
};

Result<BmpInfo> bmp_info(std::string_view bytes) {
    // Reads n bytes at an offset into a zeroed 32-bit word; callers check the offsets against the
    // size first.
    auto le = [&](std::size_t at, std::size_t n) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, n);
        return v;
    };
    // 18 bytes hold the 14-byte file header and the info header's size field.
    if (bytes.size() < 14 + 4) return fail("Format error decoding Bmp: truncated header");
    BmpInfo info;
    info.pixels_at = le(10, 4);
    info.header = le(14, 4);
    const bool core = info.header == 12;
    if (bytes.size() < 14 + (core ? 12 : 40)) return fail("Format error decoding Bmp: truncated header");
    // The pixels must start after the file header and inside the file, and the declared info
    // header must fit in the file.
    if ((!core && info.header < 40) || info.pixels_at > bytes.size() || info.pixels_at < 14 ||
        14 + std::uint64_t(info.header) > bytes.size())
        return fail("Format error decoding Bmp: invalid header");
    if (core) {
        // OS/2 1.x keeps width and height as 16-bit fields at 18 and 20 and the bit count at 24;
        // it has no compression field.
        info.width = static_cast<std::int32_t>(le(18, 2));
        info.height = static_cast<std::int32_t>(le(20, 2));
        info.bits = le(24, 2);
    } else {
        // The Windows header has signed 32-bit width and height, the bit count at 28, the
        // compression at 30 and the used colour count at 46.
        info.width = static_cast<std::int32_t>(le(18, 4));
        info.height = static_cast<std::int32_t>(le(22, 4));
        info.bits = le(28, 2);
        info.compression = le(30, 4);
        info.used = le(46, 4);
    }
    return info;
}

// A colour table entry (blue, green, red), or a 24-bit pixel stored the same way, as an RGB
// pixel.
void put_table_colour(char* out, const std::uint8_t* entry) {
    // Stored order is blue, green, red, so bytes 2, 1 and 0 become R, G and B.
    out[0] = static_cast<char>(entry[2]);
    out[1] = static_cast<char>(entry[1]);
    out[2] = static_cast<char>(entry[0]);
}

// Run-length coded indices (RLE8 or RLE4) into `image`, which holds the first colour already:
// rows bottom-up, each ended by an escape; a delta escape skips pixels, which keep that colour.
// Pixels a run carries past the row's end are dropped; data that ends before the bitmap's end
// escape, with rows still to come, is damaged.
platform::Status decode_rle(std::string_view data, unsigned bits, const std::uint8_t* table, unsigned entry,
                            std::uint32_t colours, DecodedImage& image) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t size = data.size();
    const std::uint64_t w = image.width, h = image.height;
    std::uint64_t x = 0, y = 0;  // y counts rows from the bottom
    std::size_t at = 0;
    // Draws the next pixel; those past the row's end are only counted, so that a stream of
    // long runs costs no more than the pixels it shows.
    auto put = [&](unsigned index) -> bool {
        if (index >= colours) return false;
        // y counts from the bottom, so it lands on output row h - 1 - y; with h = 4, y = 0 is row
        // 3.
        put_table_colour(image.pixels.data() + ((h - 1 - y) * w + x) * 3, table + index * entry);
        ++x;
        return true;
    };
    auto visible = [&](unsigned count) {
        // How many of a run's pixels still fit in the row; once x has passed the width, none do.
        return x < w ? static_cast<unsigned>(std::min<std::uint64_t>(count, w - x)) : 0u;
    };
    while (y < h) {
        if (size - at < 2) return fail("Format error decoding Bmp: truncated pixel data");
        // A nonzero first byte is a run of that many pixels of one index pair; a zero first byte
        // makes the second an escape.
        unsigned count = p[at], value = p[at + 1];
        at += 2;
        if (count > 0) {
            unsigned shown = visible(count);
            for (unsigned i = 0; i < shown; ++i)
                if (!put(bits == 8 ? value : i % 2 == 0 ? value >> 4 : value & 0xF))
                    return fail("Format error decoding Bmp: colour index outside the table");
            // The run's pixels past the row's end only move x, so they cost no memory.
            x += count - shown;
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            // End of bitmap: pixels never drawn keep the first colour of the table.
            break;
        } else if (value == 2) {
            if (size - at < 2) return fail("Format error decoding Bmp: truncated pixel data");
            // A delta moves right by the first byte and up by the second; a move past the last row
            // ends the loop.
            x += p[at];
            y += p[at + 1];
            at += 2;
        } else {
            // Absolute mode: value literal indices, one a byte in RLE8 or two in RLE4, so value =
            // 5 in RLE4 takes 3 bytes, padded to 4.
            std::size_t bytes = bits == 8 ? value : (value + 1) / 2;
            bytes += bytes % 2;  // absolute runs end on a 16-bit boundary
            if (size - at < bytes) return fail("Format error decoding Bmp: truncated pixel data");
            unsigned shown = visible(value);
            for (unsigned i = 0; i < shown; ++i) {
                unsigned index = bits == 8 ? p[at + i] : i % 2 == 0 ? p[at + i / 2] >> 4 : p[at + i / 2] & 0xF;
                if (!put(index)) return fail("Format error decoding Bmp: colour index outside the table");
            }
            x += value - shown;
            at += bytes;
        }
    }
    return platform::ok();
}

// 1, 4 and 8 bits a pixel, uncompressed or run-length coded: indices into the colour table,
// decoded to RGB. OS/2 1.x bitmaps come here whatever their depth: their 24-bit pixels are
// stored as table entries are.
Result<DecodedImage> decode_palette_bmp(std::string_view bytes, const BmpInfo& info, const ImageLimits& limits) {
    const unsigned bits = info.bits;
    const bool core = info.header == 12;
    // RLE8 is accepted only at 8 bits and RLE4 only at 4.
    bool rle = (info.compression == kBiRle8 && bits == 8) || (info.compression == kBiRle4 && bits == 4);
    if (info.compression != 0 && !rle) return fail("Format error decoding Bmp: unsupported compression");
    if (bits != 1 && bits != 4 && bits != 8 && !(core && bits == 24))
        return fail("Format error decoding Bmp: unsupported bitmap format");
    const std::int32_t width = info.width, height = info.height;
    // A negative height means the rows are stored top-down; zero and INT32_MIN are refused.
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail("Format error decoding Bmp: invalid size");
    // Run-length coded rows are always stored bottom-up.
    if (rle && height < 0) return fail("Format error decoding Bmp: invalid size");
    std::uint64_t w = std::uint64_t(width),
                  h = height < 0 ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height);
    NALVO_TRY(check_image_limits(w, h, 3, limits));
    // With no count in the header the table holds 2^bits entries, for example 16 at 4 bits; 24-bit
    // OS/2 pixels use no table.
    std::uint32_t colours = bits == 24 ? 0 : info.used ? info.used : 1u << bits;
    // Entries of 4 bytes (blue, green, red, unused), 3 in OS/2 1.x's table. OS/2 2.x defines 4
    // as well, but some writers give it 3 and leave room for no more before the pixels.
    std::uint64_t table = 14 + std::uint64_t(info.header),
                  room = info.pixels_at - std::min<std::uint64_t>(info.pixels_at, table);
    // A 64-byte header gets 3-byte entries only when the room fits those and not 4-byte ones: 16
    // colours in 48 bytes of room give 3.
    unsigned entry = core || (info.header == 64 && room < colours * 4ull && room >= colours * 3ull) ? 3 : 4;
    if (colours > 256 || table + std::uint64_t(colours) * entry > bytes.size())
        return fail("Format error decoding Bmp: invalid colour table");
    const auto* palette = reinterpret_cast<const std::uint8_t*>(bytes.data() + table);
    const std::uint32_t pixels_at = info.pixels_at;
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.channels = 3;
    if (rle) {
        // Skipped pixels take the first colour of the table.
        image.pixels.resize(w * h * 3);
        // Every pixel starts as the table's first colour, which is what skipped and undrawn pixels
        // show.
        for (std::uint64_t i = 0; i < w * h; ++i) put_table_colour(image.pixels.data() + i * 3, palette);
        NALVO_TRY(decode_rle(bytes.substr(pixels_at), bits, palette, entry, colours, image));
        return image;
    }
    // Rows are padded to whole 32-bit words; 10 pixels at 24 bits take 30 bytes, stored as 32.
    std::uint64_t stride = (w * bits + 31) / 32 * 4;
    // Every row must be present; pixels_at was checked not to pass the size, so the subtraction
    // cannot wrap.
    if (stride * h > bytes.size() - pixels_at) return fail("Format error decoding Bmp: truncated pixel data");
    image.pixels.resize(w * h * 3);
    for (std::uint64_t y = 0; y < h; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(bytes.data() + pixels_at + stride * (height < 0 ? y : h - 1 - y));
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint8_t* colour = row + x * 3;
            if (bits != 24) {
                std::uint64_t bit = x * bits;
                // The leftmost pixel is in the highest bits: at 4 bits x = 0 is the high nibble
                // (shift 4) and x = 1 the low one (shift 0).
                unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index >= colours) return fail("Format error decoding Bmp: colour index outside the table");
                colour = palette + index * entry;
            }
            put_table_colour(image.pixels.data() + (y * w + x) * 3, colour);
        }
    }
    return image;
}

Result<DecodedImage> decode_bmp(std::string_view bytes, const ImageLimits& limits) {
    const BmpInfo info = NALVO_TRY(bmp_info(bytes));
    std::uint64_t h = info.height < 0 ? std::uint64_t(-std::int64_t(info.height)) : std::uint64_t(info.height);
    // The limits are checked at 4 channels before either path allocates; a negative width is
    // passed as 0.
    NALVO_TRY(check_image_limits(info.width < 0 ? 0 : std::uint64_t(info.width), h, 4, limits));
    // Every OS/2 1.x bitmap goes to the palette decoder, whatever its depth.
    if (info.bits == 1 || info.bits == 4 || info.bits == 8 || info.header == 12)
        return decode_palette_bmp(bytes, info, limits);
    // The remaining depths and compressions go to the platform's DIB decoder, given the bitmap
    // after the file header and the pixels' offset within it.
    auto dib = platform::win32::decode_dib(bytes.substr(14), info.pixels_at - 14);
    if (!dib) return fail("Format error decoding Bmp: " + dib.error());
    const auto& rgba = dib->image;
    DecodedImage image;
    image.width = rgba.width;
    image.height = rgba.height;
    if (!dib->alpha) {
        // No alpha in the file: RGB, as it was stored.
        image.channels = 3;
        image.pixels.reserve(std::size_t(image.width) * image.height * 3);
        for (std::size_t i = 0; i < rgba.rgba.size(); i += 4)
            image.pixels.append(reinterpret_cast<const char*>(rgba.rgba.data() + i), 3);
    } else {
        image.channels = 4;
        image.pixels.assign(reinterpret_cast<const char*>(rgba.rgba.data()), rgba.rgba.size());
    }
    return image;
}

Result<DecodedImage> decode_by_content(std::string_view bytes, const ImageLimits& limits) {
    // The first signature that matches decides the decoder; bytes that match none fail without a
    // decode attempt.
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, limits);
    if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes, limits);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
        return decode_rare(RareFormat::gif, bytes, limits);
    if (starts_with(bytes, "RIFF") && holds_at(bytes, 8, "WEBP")) return decode_webp(bytes, limits);
    // TIFF in either byte order: "II" for little-endian, "MM" for big-endian.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
        return decode_rare(RareFormat::tiff, bytes, limits);
    if (starts_with(bytes, "BM")) return decode_bmp(bytes, limits);
    return fail(kUnknownFormat);
}

platform::modules::ModuleSlot<ImageCodecModule>& codec_slot() {
    // Starts with default_image_codecs; testing::use_image_codecs can replace it.
    static platform::modules::ModuleSlot<ImageCodecModule> slot(&default_image_codecs);
    return slot;
}

} // namespace

const ImageCodecModule* image_codecs() { return codec_slot().get(); }

namespace testing {
void use_image_codecs(const ImageCodecModule* module) { codec_slot().replace(module); }
Result<DecodedImage> decode_png_with_libpng(std::string_view bytes, const ImageLimits& limits) {
    return decode_libpng(bytes, limits);
}
} // namespace testing

Result<DecodedImage> decode_rare(RareFormat format, std::string_view bytes, const ImageLimits& limits) {
    const auto* codecs = image_codecs();
    const bool gif = format == RareFormat::gif;
    // A null module counts as no GIF or TIFF decoder installed and fails with a format error.
    if (!codecs)
        return fail(std::string("Format error decoding ") + (gif ? "Gif" : "Tiff") + ": no decoder is installed");
    return gif ? codecs->decode_gif(bytes, limits) : codecs->decode_tiff(bytes, limits);
}

// Outside input fails here with a message, never with an exception: the limits are checked
// from each header before pixel memory is taken, and what allocation may still fail is caught.
Result<DecodedImage> decode_image(std::string_view bytes, const ImageLimits& limits) {
    // Any exception from the decoders becomes a failed Result; an allocation failure is reported
    // as the memory limit.
    try {
        return decode_by_content(bytes, limits);
    } catch (const std::bad_alloc&) {
        return fail(kMemoryLimit);
    } catch (const std::exception& error) {
        return fail(std::string("Format error decoding image: ") + error.what());
    }
}

Result<std::string> encode_png(const DecodedImage& image) {
    if (image.channels < 1 || image.channels > 4 || (image.bit_depth != 8 && image.bit_depth != 16))
        return fail("The encoder or decoder for Png does not support the color type");
    // A 10 by 10 RGB image at 16 bits needs at least 10 * 10 * 3 * 16 / 8 = 600 bytes; more is
    // accepted.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() < std::size_t(image.width) * image.height * image.channels * image.bit_depth / 8)
        return fail(kBadDimensions);
    return write_png(image);
}

Result<std::string> decode_image_to_png(std::string_view bytes, DecodedImage& decoded) {
    // Decoded with the limits' default; decoded is assigned only when decoding succeeds, and
    // encoding failures leave it filled.
    decoded = NALVO_TRY(decode_image(bytes));
    try {
        return encode_png(decoded);
    } catch (const std::bad_alloc&) {
        return fail(kMemoryLimit);
    }
}

Result<std::string> decode_image_to_png(std::string_view bytes) {
    DecodedImage decoded;
    return decode_image_to_png(bytes, decoded);
}

platform::RgbaImage to_rgba8(const DecodedImage& image) {
    platform::RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    std::size_t count = std::size_t(image.width) * image.height;
    // 8-bit RGBA is copied as it is; every other layout is converted pixel by pixel below.
    if (image.channels == 4 && image.bit_depth == 8) {
        out.rgba.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(count * 4));
        return out;
    }
    out.rgba.resize(count * 4);
    unsigned bytes_per_sample = image.bit_depth / 8;
    auto sample = [&](std::size_t pixel, unsigned channel) -> std::uint8_t {
        const auto* p = reinterpret_cast<const std::uint8_t*>(image.pixels.data()) +
                        (pixel * image.channels + channel) * bytes_per_sample;
        if (bytes_per_sample == 1) return p[0];
        // 16-bit samples are read with the high byte first, as PNG stores them, and rounded to 8
        // bits: 65535 gives 255, 32768 gives 128.
        unsigned v = (unsigned(p[0]) << 8) | p[1];
        return static_cast<std::uint8_t>((v + 128) / 257);
    };
    for (std::size_t i = 0; i < count; ++i) {
        auto* px = out.rgba.data() + i * 4;
        // Gray is copied into R, G and B, and a missing alpha channel becomes 255.
        if (image.channels <= 2) {
            px[0] = px[1] = px[2] = sample(i, 0);
            px[3] = image.channels == 2 ? sample(i, 1) : 255;
        } else {
            px[0] = sample(i, 0);
            px[1] = sample(i, 1);
            px[2] = sample(i, 2);
            px[3] = image.channels == 4 ? sample(i, 3) : 255;
        }
    }
    return out;
}

} // namespace nalvo::clipboard
