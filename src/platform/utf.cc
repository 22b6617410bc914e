#include "platform/utf.h"

#include <string.h>

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the sequence at `s` (with `left` bytes left). Returns its length
// and the code point (a lone surrogate's own value included), or 0 when the
// bytes at `s` begin no well-formed sequence: overlong forms, values past
// U+10FFFF, stray or missing continuation bytes.
size_t decode(const unsigned char* s, size_t left, char32_t* point) {
  unsigned char lead = s[0];
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || s[1] < low || s[1] > high) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(s[i])) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  *point = value;
  return length;
}

}  // namespace

size_t next_utf16_units(const char* text, size_t size, char16_t* units, size_t* count,
                        bool* well_formed) {
  char32_t point;
  size_t length = decode(reinterpret_cast<const unsigned char*>(text), size, &point);
  if (length == 0) {
    if (well_formed) *well_formed = false;
    point = 0xFFFD;
    length = 1;
  }
  if (point < 0x10000) {
    units[0] = static_cast<char16_t>(point);
    *count = 1;
  } else {
    point -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (point >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    *count = 2;
  }
  return length;
}

std::string utf16_to_utf8(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char32_t point = units[i];
    // Only a high surrogate directly followed by a low one is a pair; any
    // other surrogate stands for itself.
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return out;
}

bool utf8_to_utf16(const char* text, size_t size, std::u16string* out) {
  bool well_formed = true;
  out->reserve(out->size() + size);
  for (size_t i = 0; i < size;) {
    char16_t units[2];
    size_t count;
    // Two lone surrogates that meet (the end of one name and the start of
    // another) make a pair in UTF-16, as they would have there.
    i += next_utf16_units(text + i, size - i, units, &count, &well_formed);
    out->append(units, count);
  }
  return well_formed;
}

size_t utf16_length(const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t size = strlen(text);
  size_t units = 0;
  for (size_t i = 0; i < size;) {
    char32_t point;
    size_t length = decode(s + i, size - i, &point);
    if (length == 0) length = 1;
    units += (length == 4) ? 2 : 1;
    i += length;
  }
  return units;
}
