// Base64 encodings (RFC 4648): the standard alphabet with padding, as HTTP Basic credentials use
// it, and the URL-safe alphabet without padding, as DNS messages travel in a DoH query string.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

std::string Base64Encode(std::string_view data);
std::string Base64UrlEncode(std::string_view data);

}  // namespace ombrix
