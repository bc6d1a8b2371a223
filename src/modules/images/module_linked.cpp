// Tests and tools: libgif and libtiff linked into the program.
#include "clipboard/rare_codecs.hpp"

const nalvo::clipboard::ImageCodecModule* nalvo::clipboard::default_image_codecs() { return &linked_image_codecs(); }
