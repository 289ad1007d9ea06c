#pragma once
// Encoding names as documents declare them, and the converters that read them.
#include <string_view>

namespace tessaly::xml {

constexpr int kAnsiCodePage = 936, kUtf8CodePage = 65001, kUtf16LeCodePage = 1200, kUtf16BeCodePage = 1201,
              kUtf32CodePage = 65005;

// The code page an encoding name stands for (the name compared ignoring ASCII case), or -1 when it
// names none. The empty name is the ANSI code page.
int CodePageOfName(std::string_view name);

// The iconv converter that reads a code page into Unicode, or null when there is none.
const char* IconvNameOf(int codePage);

}  // namespace tessaly::xml
