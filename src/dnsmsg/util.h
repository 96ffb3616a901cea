// Message helpers for logs and synthetic replies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/netip.h"
#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

// The addresses of the A and AAAA answers in order; an IPv4-mapped IPv6 address becomes IPv4.
std::vector<netip::IpAddr> MsgToIp(const Message& msg);

// One-line summary for logs: "[1.2.3.4 5.6.7.8] A", or "[alpn:h2;ipv4hint] HTTPS" for HTTPS questions.
std::string MsgToLogString(const Message& msg);

// "alpn:h2,h3;pn:public.example;ipv4hint;ipv6hint" from the HTTPS answers; the parts found, or empty.
std::string MsgToHttpsRrInfo(const Message& msg);

// The first question's type number and mnemonic; (0, "") without a question.
std::pair<uint16_t, std::string> MsgToQtype(const Message& msg);

}  // namespace ombrix::dnsmsg
