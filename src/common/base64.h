// Base64 (RFC 4648): the standard alphabet with padding (HTTP Basic authorization) and the URL
// alphabet without padding (the "dns" parameter of DNS over HTTPS GET requests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);  // no "=" padding
// Decodes the URL alphabet with or without padding; nothing for any other text.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace ombrix
