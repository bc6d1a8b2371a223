// One image decoder, chosen by the program's name: decode under limits, convert and re-encode
// as the clipboard does, and read the PNG back.
#include <algorithm>

#include "clipboard/image_codec.hpp"
#include "clipboard/png_reader.hpp"
#include "fuzz_support.hpp"

using namespace nalvo::clipboard;

namespace {

// The format this executable decodes, from its name (fuzz_image_<format>).
std::string_view target_format;

bool is_target_format(std::string_view bytes) {
    if (target_format == "png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
    if (target_format == "jpeg") return bytes.starts_with("\xFF\xD8\xFF");
    if (target_format == "gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
    if (target_format == "webp") return bytes.starts_with("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
    if (target_format == "tiff")
        return bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4));
    if (target_format == "bmp") return bytes.starts_with("BM");
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string_view name = *argc > 0 ? (*argv)[0] : "";
    auto at = name.rfind("fuzz_image_");
    if (at == std::string_view::npos) nalvo::fuzz::broken("run as fuzz_image_<format>");
    target_format = name.substr(at + 11);
    constexpr std::string_view kFormats[] = {"png", "jpeg", "gif", "webp", "tiff", "bmp"};
    if (std::find(std::begin(kFormats), std::end(kFormats), target_format) == std::end(kFormats))
        nalvo::fuzz::broken("unknown image format in the program name");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = nalvo::fuzz::bytes_of(data, size);
    // Inputs of another format exercise another target's decoder; keep them out of this corpus.
    if (!is_target_format(bytes)) return -1;
    // Smaller limits than the clipboard's keep every input fast; the checks are the same code.
    const ImageLimits limits{1024, 1024, 8 * 1024 * 1024};
    auto image = decode_image(bytes, limits);
    // What the fast PNG reader takes, libpng reads the same; what it leaves, libpng decides.
    if (target_format == "png") {
        auto reference = testing::decode_png_with_libpng(bytes, limits);
        if (image.has_value() != reference.has_value() ||
            (image && (image->pixels != reference->pixels || image->channels != reference->channels ||
                       image->bit_depth != reference->bit_depth || image->width != reference->width ||
                       image->height != reference->height)) ||
            (!image && image.error() != reference.error()))
            nalvo::fuzz::broken("the fast PNG reader and libpng disagree");
    }
    if (!image) return 0;
    const std::size_t samples = std::size_t(image->width) * image->height * image->channels;
    if (image->pixels.size() != samples * (image->bit_depth / 8))
        nalvo::fuzz::broken("pixel buffer does not match the dimensions");
    (void)to_rgba8(*image);
    auto png = encode_png(*image);
    if (!png) return 0;
    auto again = decode_image(*png, limits);
    if (!again || again->width != image->width || again->height != image->height || again->pixels != image->pixels)
        nalvo::fuzz::broken("the re-encoded PNG reads back different");
    return 0;
}
