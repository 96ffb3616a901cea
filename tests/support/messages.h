// Small builders for tests of every layer: running a coroutine to completion, queries and records.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dnsmsg/message.h"

namespace ombrix::testing {

// Spawns the coroutine on `ex` and blocks on its future, so another thread must be running the
// executor. An exception thrown inside the coroutine is rethrown by get().
template <class T>
T RunSync(const asio::any_io_executor& ex, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(ex, std::move(aw), asio::use_future);
  return fut.get();
}

// A query with recursion desired and one IN-class question. The name is dereferenced unchecked, so
// it must parse as text.
inline dnsmsg::Message Query(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
  dnsmsg::Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({*dnsmsg::Name::FromText(name), type, dnsmsg::kClassINET});
  return m;
}

// Only name, type, TTL and the four address bytes are set; other fields keep their defaults.
inline dnsmsg::RR ARecord(const std::string& name, std::array<uint8_t, 4> addr, uint32_t ttl = 60) {
  dnsmsg::RR rr;
  rr.name = *dnsmsg::Name::FromText(name);
  rr.type = dnsmsg::kTypeA;
  rr.ttl = ttl;
  rr.data = dnsmsg::rdata::A{addr};
  return rr;
}

// Like ARecord, with a 16-byte address and type AAAA.
inline dnsmsg::RR AAAARecord(const std::string& name, std::array<uint8_t, 16> addr, uint32_t ttl = 60) {
  dnsmsg::RR rr;
  rr.name = *dnsmsg::Name::FromText(name);
  rr.type = dnsmsg::kTypeAAAA;
  rr.ttl = ttl;
  rr.data = dnsmsg::rdata::AAAA{addr};
  return rr;
}

}  // namespace ombrix::testing
