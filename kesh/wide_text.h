// UTF-8 inside kesh, UTF-16 at the Windows API: the conversions at that edge.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace kesh {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate (which Windows names may hold) becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace kesh
#endif
