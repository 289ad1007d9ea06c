#include "platform/textconv.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace tessaly::platform {
namespace {

// One converter per direction and thread: opening one costs more than a short conversion.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Bytes to drop at a character that cannot be converted: the whole character when it is well
// formed, else only its first byte, so that what follows a malformed byte survives.
size_t Utf8Skip(const unsigned char* p, size_t left) {
  size_t n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3 : p[0] >= 0xC2 && p[0] < 0xE0 ? 2 : 1;
  n = std::min(n, left);  // a character cut short at the end goes as one
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 1;
  return n;
}

size_t GbkSkip(const unsigned char* p, size_t left) {
  bool pair = p[0] >= 0x81 && p[0] <= 0xFE && left >= 2 && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F;
  return pair ? 2 : 1;
}

Converted Convert(const Iconv& conv, std::string_view in, std::string_view replacement,
                  size_t (*skip)(const unsigned char*, size_t)) {
  Converted out;
  if (!conv.ok()) {
    out.text.assign(in);
    out.lossless = false;
    return out;
  }
  iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
  out.text.reserve(in.size() * 3 / 2 + 4);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t rc = iconv(conv.get(), &src, &srcLeft, &dst, &dstLeft);
    out.text.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ (no form in the target or malformed) or EINVAL (cut short at the end).
    out.lossless = false;
    out.text.append(replacement);
    size_t n = skip(reinterpret_cast<const unsigned char*>(src), srcLeft);
    src += n;
    srcLeft -= n;
  }
  return out;
}

}  // namespace

Converted GbkToUtf8(std::string_view gbk) {
  thread_local Iconv conv("UTF-8", "GBK");
  return Convert(conv, gbk, "\xEF\xBF\xBD", GbkSkip);
}

Converted Utf8ToGbk(std::string_view utf8) {
  thread_local Iconv conv("GBK", "UTF-8");
  return Convert(conv, utf8, "?", Utf8Skip);
}

Converted Utf8ToOem(std::string_view utf8) { return Utf8ToGbk(utf8); }

std::optional<Converted> ToUtf8(std::string_view bytes, const std::string& encoding) {
  Iconv conv("UTF-8", encoding.c_str());
  if (!conv.ok()) return std::nullopt;
  // Unknown multibyte forms: drop a byte at a time (a UTF-16 unit when the source is UTF-16).
  const bool utf16 = encoding.rfind("UTF-16", 0) == 0;
  return Convert(conv, bytes, "\xEF\xBF\xBD",
                 utf16 ? +[](const unsigned char*, size_t left) { return std::min<size_t>(2, left); }
                       : +[](const unsigned char*, size_t) { return size_t{1}; });
}

}  // namespace tessaly::platform
