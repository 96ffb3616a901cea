#include "common/url.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"

namespace ombrix {

namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether the byte must appear percent-encoded in the given part of a URL. Letters, digits and
// "-_.~" never need it; the reserved characters may stand as they are in some parts.
bool ShouldEscape(unsigned char c, Mode mode) {
  constexpr std::string_view kUnreserved = "-_.~";
  constexpr std::string_view kReserved = "$&+,/:;=?@";
  auto in = [c](std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; };
  if (IsAlnum(c) || in(kUnreserved)) return false;
  switch (mode) {
    case Mode::kHost:
    case Mode::kZone:
      // The sub-delimiters, the port's colon, the IPv6 brackets, and "<>\"" that hosts in the wild carry.
      return !in("!$&'()*+,;=:[]<>\"");
    case Mode::kPath:
      return c == '?' || !in(kReserved);
    case Mode::kUserPassword:
      return in("@/?:") || !in(kReserved);
    case Mode::kFragment:
      return !in(kReserved) && !in("!()*");
  }
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      const std::string_view seq = s.substr(i, 3);
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // In a host only a zone's own "%25" and bytes of non-ASCII names may be escaped.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && seq != "%25") {
        return Error::New("invalid URL escape " + Quote(seq));
      }
      if (mode == Mode::kZone && seq != "%25" && v != ' ' && v < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
        return Error::New("invalid URL escape " + Quote(seq));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    const auto uc = static_cast<unsigned char>(c);
    if ((mode == Mode::kHost || mode == Mode::kZone) && uc < 0x80 && ShouldEscape(uc, mode)) {
      return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto uc = static_cast<unsigned char>(c);
    if (ShouldEscape(uc, mode)) {
      out.push_back('%');
      out.push_back(kHex[uc >> 4]);
      out.push_back(kHex[uc & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    // An IPv6 zone ("%25eth0") may hold characters that are otherwise not allowed in a host.
    if (const size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return Error::New("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    if (IsAlnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  u.has_user = true;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    // Not the reader's own message: it would quote a piece of the password.
    if (!pass) return Error::New("net/url: invalid userinfo");
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return {};
}

// Splits off "scheme:" when the text starts with one. A first character that cannot begin a
// scheme means there is none; a leading ":" is an error.
Error GetScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      *scheme = std::string(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return {};
}

Result<Url> Parse(std::string_view raw) {
  Url u;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag) return frag.error();
    u.fragment = std::move(*frag);
    rest = raw.substr(0, hash);
  }
  if (rest.empty()) return u;
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  if (Error err = GetScheme(rest, &u.scheme, &rest)) return err;
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // "udp:8.8.8.8" names no host
      return u;
    }
    // "host:port" without a scheme cannot be told apart from "scheme:opaque".
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

// Whether `s` is a path as it may stand in a URL: every byte allowed there as it is, or escaped.
bool ValidEncodedPath(std::string_view s) {
  constexpr std::string_view kPathChars = "!$&'()*+,;=:@[]%";
  for (const char c : s) {
    if (kPathChars.find(c) != std::string_view::npos) continue;
    if (ShouldEscape(static_cast<unsigned char>(c), Mode::kPath)) return false;
  }
  return true;
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  auto u = Parse(raw);
  // The text goes into messages: its password stays hidden there too.
  if (!u) return Error::Wrap("parse " + Quote(RedactUrl(raw)), u.error());
  return u;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::Redacted() const {
  return RedactUrl(String());
}

std::string RedactUrl(std::string_view text) {
  // The authority follows the first "//" when nothing but a scheme and its ":" stands before it
  // (a text that is all authority starts with it). The scheme is not checked: a misspelt one still
  // hides the password behind it.
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const std::string_view before = text.substr(0, slashes);
  if (!before.empty() && (!before.ends_with(':') || before.find_first_of("/?#") != std::string_view::npos))
    return std::string(text);
  const size_t start = slashes + 2;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  // As the reader splits it: the user information runs to the last "@", the password from its
  // first ":".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) {
          out += ':';
          out += Escape(password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    std::string escaped = EscapedPath();
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // With nothing in front, a path would read back as something else: "//x" as an authority,
      // "a:b" as a scheme. Escaping the character that misleads keeps the same path.
      if (escaped.starts_with("//") && !escaped.starts_with("///")) escaped.replace(1, 1, "%2F");
      for (size_t i = 0; i < escaped.size() && escaped[i] != '/'; ++i) {
        if (escaped[i] == ':') escaped.replace(i, 1, "%3A");
      }
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

}  // namespace ombrix
