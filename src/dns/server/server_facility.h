// The DNS server facility: serves DNS over UDP and TCP sockets, admits requests by their header,
// and hands each admitted request to a handler together with a writer for its one reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "async/context.h"
#include "common/error.h"
#include "common/result.h"
#include "dns/exchanger.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

// Writes the one reply of a request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Packs `msg` (compressed when its `compress` flag is set) and sends it.
  virtual asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) = 0;
  // Sends a reply already packed by the caller, so that it is not packed twice.
  virtual asio::awaitable<Error> WritePacked(std::string_view wire);
  virtual std::string RemoteAddr() const = 0;
};

// What the facility calls for each admitted request (exactly one question, QUERY or NOTIFY).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<void> ServeDns(ResponseWriter& w, ConstMsgPtr request) = 0;
  // For a UDP datagram, before it is admitted: the complete reply when the handler can give it at
  // once, without a task of its own; false admits and serves the datagram as usual.
  virtual bool TryPackedReply(std::string_view /*wire*/, std::string& /*out*/) { return false; }
};

// "1.2.3.4:53" or "[::1]:53".
template <class Endpoint>
std::string EndpointString(const Endpoint& ep) {
  auto a = ep.address().to_string();
  return ep.address().is_v6() ? "[" + a + "]:" + std::to_string(ep.port())
                              : a + ":" + std::to_string(ep.port());
}

// The facility's settings; the defaults are the ones clients see.
struct FacilitySettings {
  size_t udp_buffer = 512;
  std::chrono::milliseconds tcp_first_read{2000};
  std::chrono::milliseconds tcp_idle{8000};
  // A peer that stops reading its replies would otherwise hold its connection for ever.
  std::chrono::milliseconds tcp_write{8000};
  int tcp_max_queries = 128;
  // Upper bound of UDP requests being handled at once per socket; beyond it the socket is not read
  // until one finishes, so a flood waits in the kernel's buffer instead of in our memory.
  size_t udp_max_inflight = 16384;
};

// The admission checks, shared by both transports. Returns the reply to send at once (FORMERR,
// NOTIMP), nothing when the message is dropped, or the decoded request in `request`.
struct Admission {
  enum Kind { kDrop, kReply, kServe } kind = kDrop;
  dnsmsg::Message reply;
  MsgPtr request;
};
Admission Admit(std::string_view wire);

// A running UDP or TCP server instance. Shutdown stops reading at once and then waits, without a
// time limit, for the serving loops and every request they were handling. It must not be called
// from one of the instance's own threads.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Shutdown() = 0;
  virtual std::string LocalAddr() const = 0;
};

// Serves UDP on `sockets`, all bound to the same address (several SO_REUSEPORT sockets, or
// duplicates of one socket's descriptor); each is read by its own loop on its own executor, and
// its requests are handled on that executor.
std::shared_ptr<Listener> ServeUdp(std::vector<asio::ip::udp::socket> sockets,
                                   std::shared_ptr<RequestHandler> handler, FacilitySettings settings = {});

// Serves TCP on `acceptor`; every connection runs on the acceptor's executor.
std::shared_ptr<Listener> ServeTcp(asio::ip::tcp::acceptor acceptor, std::shared_ptr<RequestHandler> handler,
                                   FacilitySettings settings = {});

}  // namespace ombrix::dns
