// The "~" shorthand for the home directory in stored paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace plim {

// The value of HOME when it is set (even to the empty text), else the home
// directory of the real user's password database entry, else none. Looked up
// anew at each call.
std::optional<std::string> home_dir();

// Replaces a leading home directory text of `path` by "~" (a plain byte
// prefix). Without a home directory that is valid UTF-8, returns `path`.
std::string contract_home(std::string path);

// Replaces a leading "~" of `path` by the home directory text. Paths that do
// not begin with "~" come back unchanged without a lookup. Fails with
// "Error: Failed to expand ~ to home path" when there is no home directory or
// it is not valid UTF-8.
Result<std::string> expand_home(std::string path);

// The home directory text that the shorthand stands for: home_dir() when it
// is valid UTF-8, else none.
std::optional<std::string> home_text();

// expand_home with the home directory text already looked up by home_text(),
// for expanding many paths with one lookup. Fails like expand_home when `home`
// is none and `path` begins with "~".
Result<std::string> expand_home(std::string path, const std::optional<std::string>& home);

// The same into `out`, reusing its room: a walk over many paths then
// allocates only while `out` grows.
Status expand_home(std::string_view path, const std::optional<std::string>& home, std::string& out);

}  // namespace plim
