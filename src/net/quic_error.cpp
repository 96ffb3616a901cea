/*
 * Gives the QuicErrc codes an error category of their own, with a fixed message for each code, and
 * builds Error values from them. CloseError sorts the fields of a connection close into one of
 * four codes, by whether the close was an application or a transport one and whether its code is
 * zero, and writes a text that names the side that closed.
 */
#include "net/quic_error.h"

#include <fmt/format.h>

namespace ombrix::net {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    switch (static_cast<QuicErrc>(ev)) {
      case QuicErrc::kApplicationNoError:
        return "application close without error";
      case QuicErrc::kApplicationError:
        return "application close with error";
      case QuicErrc::kTransportNoError:
        return "transport close without error";
      case QuicErrc::kTransportError:
        return "transport error";
      case QuicErrc::kIdleTimeout:
        return "timeout: no recent network activity";
      case QuicErrc::kHandshakeTimeout:
        return "timeout: handshake did not complete in time";
      case QuicErrc::kStatelessReset:
        return "received a stateless reset";
      case QuicErrc::kEarlyDataRejected:
        return "0-rtt rejected";
      case QuicErrc::kLocallyClosed:
        return "connection closed";
      case QuicErrc::kStreamReset:
        return "stream reset by peer";
      case QuicErrc::kHandshakeFailed:
        return "handshake failed";
    }
    // Reached only for an int outside the enum, so a stray value still gets a message instead of
    // falling off the end of the function.
    return "quic error";
  }
  // Both time-outs answer "is this a time-out?" like a socket time-out does.
  std::error_condition default_error_condition(int ev) const noexcept override {
    auto e = static_cast<QuicErrc>(ev);
    if (e == QuicErrc::kIdleTimeout || e == QuicErrc::kHandshakeTimeout) return std::errc::timed_out;
    return {ev, *this};
  }
};

}  // namespace

const std::error_category& QuicCategory() {
  // A function-local static gives the program one category object, and error codes compare their
  // categories by that object's address.
  static const Category kCategory;
  return kCategory;
}

Error QuicError(QuicErrc e, std::string text) {
  return Error::FromCode(make_error_code(e), std::move(text));
}

Error CloseError(bool application, uint64_t code, bool remote, std::string_view reason) {
  // Example: application true, code 0x10c, remote true, reason "bye" gives "application error
  // 0x10c (remote): bye" with kApplicationError; code 0 would give kApplicationNoError.
  std::string text = fmt::format("{} error 0x{:x} ({})", application ? "application" : "transport", code,
                                 remote ? "remote" : "local");
  if (!reason.empty()) text += fmt::format(": {}", reason);
  QuicErrc e;
  if (application) {
    e = code == 0 ? QuicErrc::kApplicationNoError : QuicErrc::kApplicationError;
  } else {
    e = code == 0 ? QuicErrc::kTransportNoError : QuicErrc::kTransportError;
  }
  return QuicError(e, std::move(text));
}

}  // namespace ombrix::net
