// Noticing that the machine's network changed under a running server: an address added or
// removed, a route changed, a link that went down or came up (a netlink route socket on Linux;
// the IP helper's interface and unicast address notifications on Windows). Connections opened
// before such a change may lead nowhere after it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix::platform {

class NetworkWatch {
 public:
  // Starts watching. `on_change` runs on a thread of the watch once per burst of changes (a link
  // that comes up brings its address and its routes within moments): when the changes have
  // stopped for `quiet`, or `quiet` times four after the first one at the latest. Its text says
  // what changed ("address 10.1.0.2/24 removed on eth0, route 10.2.0.0/24 via 10.1.0.1 added"),
  // in the order seen, with no more than a few items. Fails where the system offers no way to watch.
  static Result<std::unique_ptr<NetworkWatch>> Start(std::chrono::milliseconds quiet,
                                                     std::function<void(const std::string&)> on_change);

  // Stops watching; waits for a call of `on_change` in progress. No call begins afterwards.
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  struct Impl;

 private:
  explicit NetworkWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Joins the descriptions of one burst of changes: the first few in order, then how many more.
std::string DescribeChanges(const std::vector<std::string>& changes);

}  // namespace ombrix::platform
