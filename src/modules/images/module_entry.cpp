// libnalvo-images.so's one exported symbol.
#include "clipboard/rare_codecs.hpp"

// Answers null when the version differs; otherwise it gives the shared, function-local static
// codec table.
extern "C" __attribute__((visibility("default"))) const nalvo::clipboard::ImageCodecModule* nalvo_images_module(
    int version) {
    if (version != nalvo::clipboard::kImagesModule.version) return nullptr;
    return &nalvo::clipboard::linked_image_codecs();
}
