#pragma once
// Joining window texts into one transcript, removing the words repeated by a split's overlap.
// Characters are Unicode scalar values of UTF-8 text; a malformed byte counts as one character.
#include <cstddef>
#include <span>
#include <string_view>

#include "audio.hpp"

namespace speech {

inline constexpr std::size_t kMinWordOverlap = 2;
inline constexpr std::size_t kMaxWordOverlap = 24;
inline constexpr std::size_t kMinCharOverlap = 6;
inline constexpr std::size_t kMaxCharOverlap = 80;

// The word without leading and trailing characters that are not letters or numbers.
std::string_view trim_non_alphanumeric(std::string_view word);

// True when the last k earlier words equal the first k later words after trimming and
// lower-casing; both lists hold at least k words.
bool words_overlap(std::span<const std::string_view> earlier, std::span<const std::string_view> later, std::size_t k);

} // namespace speech
