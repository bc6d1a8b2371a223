#pragma once
// What zlib refuses in a deflate stream that libdeflate inflates. libdeflate takes the fixed
// codes' reserved symbols (lengths 286 and 287, distances 30 and 31), dynamic headers that
// count more codes than the alphabets have, the unused half of a code of one codeword, a
// match in a block without distance codes and distances past the stream's declared window;
// zlib, and libpng over it, refuse each. The fast PNG reader asks this before it trusts a
// stream, so that it shows pixels only where libpng would.
#include <cstddef>
#include <string_view>

namespace nalvo::clipboard {

// Whether zlib takes the zlib stream whole, by every rule libdeflate does not apply, read from
// a stream that libdeflate has already inflated into `size` bytes: false also where the stream
// ends or reads other than libdeflate found, which leaves the file to libpng.
bool zlib_takes(std::string_view stream, std::size_t size);

} // namespace nalvo::clipboard
