// The installed program's GIF and TIFF decoders: libnalvo-images.so beside the executable.
#include "clipboard/rare_codecs.hpp"

const nalvo::clipboard::ImageCodecModule* nalvo::clipboard::default_image_codecs() {
    return platform::modules::load_module_beside_executable<ImageCodecModule>(kImagesModule);
}
