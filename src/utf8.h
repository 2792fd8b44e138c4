// UTF-8 checks shared by the command line, the profile reader and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plim {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (overlong forms, surrogates and code points
// above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text);

// The offset of the first byte of `text` that does not belong to well-formed
// UTF-8, or npos when all of it does.
std::size_t find_invalid_utf8(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed sequence (each maximal subpart of one) replaced
// by U+FFFD, as decoders commonly do.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace plim
