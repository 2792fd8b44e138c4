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

// `text` as a terminal is to show it, in the form of `ls -b`: each control
// character (C0, DEL, and C1 written in UTF-8, U+0080 to U+009F) and each
// byte of an ill-formed sequence as a backslash and a C escape (\a \b \t
// \n \v \f \r) or three octal digits (\033, \302\233), and a
// backslash as two; anything else unchanged. A name or a path then cannot
// move the cursor, retitle the window or erase a line, and what is shown
// reads back as the bytes. For output that goes to a terminal; a pipe or a
// file gets the bytes themselves.
std::string escaped_for_terminal(std::string_view text);

}  // namespace plim
