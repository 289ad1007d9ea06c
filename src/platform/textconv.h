#pragma once
// The one place where text changes encoding. Inside the client all text is UTF-8;
// the gateway, the state files and the tunnel log speak GBK (code page 936).
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

struct Converted {
  std::string text;
  bool lossless = true;  // false when a character had no form in the target (or the input was malformed)
};

// GBK bytes -> UTF-8. Malformed input becomes U+FFFD.
Converted GbkToUtf8(std::string_view gbk);
// UTF-8 -> GBK bytes. Characters GBK lacks (and malformed UTF-8) become '?', the code page's
// default character.
Converted Utf8ToGbk(std::string_view utf8);
// Bytes in `encoding` (an iconv name: "BIG5", "ISO-8859-1", "UTF-16LE", ...) -> UTF-8. Nothing when
// iconv has no such encoding.
std::optional<Converted> ToUtf8(std::string_view bytes, const std::string& encoding);

// UTF-8 -> the "OEM" code page of a Chinese desktop, which is GBK as well.
Converted Utf8ToOem(std::string_view utf8);

}  // namespace tessaly::platform
