#pragma once
// The PNG encoder of the clipboard's images. They are handed on at once rather than archived,
// so it is built for speed at about zlib's size at level 1: every row with the Sub filter, then
// a deflate stream of its own making with per-block Huffman codes and greedy matches of three
// kinds: runs, repeats of the row above, and other earlier repeats found through a table that
// is asked less often while it finds nothing (a photo has almost none of them, a screen shot
// many). A block that would not shrink is stored.
#include <string>

#include "clipboard/image_codec.hpp"

namespace nalvo::clipboard {

// The whole file: signature, IHDR, one IDAT, IEND. The image's layout is taken as valid
// (encode_png checks it).
std::string write_png(const DecodedImage& image);

} // namespace nalvo::clipboard
