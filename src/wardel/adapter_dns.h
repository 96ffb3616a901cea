// The registry side of a restore: finding an adapter's interface and setting or clearing the DNS
// servers that the TCP/IP service uses for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::wardel {

// Pieces of `text` between commas, in order and unchanged; empty pieces are dropped.
std::vector<std::string> SplitServerList(std::string_view text);

// The interface id (NetCfgInstanceId) of the adapter whose DriverDesc or else FriendlyName equals
// `name` exactly; empty when there is none.
std::string FindAdapterInstanceId(const std::string& name);

// Writes `servers` as the interface's static DNS servers; an empty list removes them.
bool SetAdapterNameServers(const std::string& id, const std::vector<std::string>& servers);

// Removes the static DNS servers of every interface; true when at least one interface key opened.
bool ResetAllAdaptersToDhcp();

}  // namespace ombrix::wardel
