/*
 * Checks, repairs and displays text that may not be valid UTF-8. One scanner judges the sequence
 * at the front of a view and reports its length and whether it is complete. The validity checks
 * turn an incomplete result into 0 and stop there, while the repairing and escaping loops use the
 * length to step past the bad bytes. That length is at least 1, so those loops advance on every
 * pass. The functions keep no state between calls.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace plim {

namespace {

// The number of leading bytes of `text` that begin a well-formed sequence:
// the whole sequence when it is complete, else the longest valid prefix (at
// least 1 when the first byte is bad), so that callers can skip it.
std::size_t scan(std::string_view text, bool* complete) {
  // Reading byte 0 needs a non-empty `text`; each caller checks this first.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  *complete = true;
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  // The range allowed for the next byte. Some leads narrow it for the second byte only.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
    // last before the surrogates.
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    *complete = false;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      *complete = false;
      return i;
    }
    unsigned char next = byte(i);
    if (next < low || next > high) {
      *complete = false;
      // The offending byte is not counted, so it is scanned again as a possible lead: E2 82 41
      // gives 2, and the "A" survives.
      return i;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty())
    return 0;
  bool complete = false;
  std::size_t length = scan(text, &complete);
  return complete ? length : 0;
}

std::size_t find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip ASCII eight bytes at a time; it is nearly all of a typical file.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      // Copying avoids an unaligned read, and the mask gives the same answer in either byte order.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL)
        break;
      i += 8;
    }
    if (i >= text.size())
      break;
    // The block that stopped the fast loop may still begin with ASCII.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0)
      return i;
    i += length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) {
  return find_invalid_utf8(text) == std::string_view::npos;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    std::size_t length = scan(text.substr(i), &complete);
    if (complete) {
      result.append(text.substr(i, length));
    } else {
      result.append("\xEF\xBF\xBD");
    }
    i += length;
  }
  return result;
}

std::string escaped_for_terminal(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  auto octal = [&shown](unsigned char byte) {
    // Three digits hold any byte: 0x9B is 2*64 + 3*8 + 3, shown as \233.
    const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                           static_cast<char>('0' + ((byte >> 3) & 7)),
                           static_cast<char>('0' + (byte & 7))};
    shown.append(digits, sizeof digits);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      bool complete = false;
      const std::size_t length = scan(text.substr(i), &complete);
      // U+0080 to U+009F: C2 80 to C2 9F.
      const bool control =
          complete && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      for (std::size_t k = 0; k < length; ++k) {
        if (complete && !control)
          shown += text[i + k];
        else
          octal(static_cast<unsigned char>(text[i + k]));
      }
      i += length;
      continue;
    }
    static constexpr char kCEscapes[] = "abtnvfr";  // for bytes 7 to 13
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte >= 7 && byte <= 13) {
      shown += '\\';
      // Byte 10 picks index 3, "n".
      shown += kCEscapes[byte - 7];
    } else if (byte < 0x20 || byte == 0x7F) {
      octal(byte);
    } else {
      shown += static_cast<char>(byte);
    }
    ++i;
  }
  return shown;
}

}  // namespace plim
