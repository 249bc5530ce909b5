// UTF-8 inside the suite, UTF-16 at the Windows API: the conversions at that edge.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace kesh_e2e {

// UTF-8 to UTF-16. An invalid sequence becomes U+FFFD, so a name the tool
// made can still be shown; code that must not lose bytes checks validity first.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8. An unpaired surrogate (which Windows file names may hold)
// becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace kesh_e2e
#endif
