/*
 * Watches the network on Linux through a netlink route socket subscribed to link, address and
 * route groups for IPv4 and IPv6. Start binds the socket and has Dump load the present links,
 * addresses and routes into Impl's maps and sets without reporting them. It then starts a thread
 * in Run. Run polls the socket and a stop pipe, and Read passes each message to OnLink, OnAddress
 * or OnRoute. These compare the message with what is known and add a line to burst only when
 * something differs. Once the burst is due, Run joins it with DescribeChanges and calls on_change.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/network_watch.h"

namespace ombrix::platform {

namespace {

Error LastErrno(std::string_view what) {
  return Error::Wrap(what, Error::FromCode(std::error_code(errno, std::generic_category())));
}

}  // namespace

struct NetworkWatch::Impl {
  int sock = -1;
  int stop_read = -1, stop_write = -1;
  std::chrono::milliseconds quiet{};
  std::function<void(const std::string&)> on_change;
  std::thread thread;

  ~Impl() {
    for (int fd : {sock, stop_read, stop_write})
      if (fd >= 0) ::close(fd);
  }

#if defined(__linux__)
  // What is known of the network, so that a notice that repeats what is known (the kernel
  // renews an IPv6 address's lifetimes with each router advertisement) is no change.
  std::map<int, std::string> names;  // interface index → name
  // Also serves as the set of known links: an index is added at its first link message and removed
  // on RTM_DELLINK.
  std::map<int, bool> running;       // interface index → up and running
  // Keyed by the strings built in OnAddress and OnRoute. A notice whose key is already present
  // adds nothing.
  std::set<std::string> addresses;
  std::set<std::string> routes;
  // Changes seen since on_change was last called. After Start returns, only the Run thread touches
  // it.
  std::vector<std::string> burst;

  // For an index no link message has named, it asks the system, then falls back to "interface N".
  std::string Name(int index) const {
    auto it = names.find(index);
    if (it != names.end()) return it->second;
    char buf[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(index), buf)) return buf;
    return fmt::format("interface {}", index);
  }

  static std::string Address(int family, const void* data) {
    char buf[INET6_ADDRSTRLEN] = {};
    // "?" when the bytes cannot be turned into text.
    if (!::inet_ntop(family, data, buf, sizeof buf)) return "?";
    return buf;
  }

  void Note(bool initial, std::string change) {
    // During Dump, initial is true, so the present state fills the maps without counting as
    // changes.
    if (!initial) burst.push_back(std::move(change));
  }

  void OnLink(const nlmsghdr* h, bool initial) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // The name is recorded first, so the message being read can name its own link.
      if (a->rta_type == IFLA_IFNAME) names[ifi->ifi_index] = static_cast<const char*>(RTA_DATA(a));
    }
    const std::string name = Name(ifi->ifi_index);
    if (h->nlmsg_type == RTM_DELLINK) {
      // Only a known link reports its removal. A second removal of the same index says nothing.
      if (running.erase(ifi->ifi_index)) Note(initial, fmt::format("link {} removed", name));
      return;
    }
    // Up means both up and running. A link that is up with no carrier counts as down.
    const bool up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    // emplace leaves an existing entry alone, so its old state is compared with the new one: a
    // link known as up that is now not running gives "link eth0 down".
    auto [it, added] = running.emplace(ifi->ifi_index, up);
    if (added) {
      Note(initial, fmt::format("link {} added ({})", name, up ? "up" : "down"));
    } else if (it->second != up) {
      it->second = up;
      Note(initial, fmt::format("link {} {}", name, up ? "up" : "down"));
    }
  }

  void OnAddress(const nlmsghdr* h, bool initial) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    std::string local, address;
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = Address(ifa->ifa_family, RTA_DATA(a));
      if (a->rta_type == IFA_ADDRESS) address = Address(ifa->ifa_family, RTA_DATA(a));
    }
    // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is always ours.
    const std::string text = fmt::format("{}/{}", local.empty() ? address : local, ifa->ifa_prefixlen);
    const std::string key = fmt::format("{} {}", ifa->ifa_index, text);
    const std::string name = Name(static_cast<int>(ifa->ifa_index));
    if (h->nlmsg_type == RTM_NEWADDR) {
      // A repeated RTM_NEWADDR for a known key, such as a lifetime renewal, inserts and notes
      // nothing.
      if (addresses.insert(key).second) Note(initial, fmt::format("address {} added on {}", text, name));
    } else if (addresses.erase(key)) {
      Note(initial, fmt::format("address {} removed on {}", text, name));
    }
  }

  void OnRoute(const nlmsghdr* h, bool initial) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Routes to our own addresses and cached ones follow from other changes; other kinds than
    // these lead nowhere that an upstream could be.
    if (rt->rtm_flags & RTM_F_CLONED) return;
    if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_BLACKHOLE && rt->rtm_type != RTN_UNREACHABLE &&
        rt->rtm_type != RTN_PROHIBIT) {
      return;
    }
    // RTA_TABLE, when present, replaces the table number from the header.
    uint32_t table = rt->rtm_table;
    std::string dst, gateway;
    int oif = 0;
    uint32_t priority = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_TABLE:
          table = *static_cast<const uint32_t*>(RTA_DATA(a));
          break;
        case RTA_DST:
          dst = Address(rt->rtm_family, RTA_DATA(a));
          break;
        case RTA_GATEWAY:
          gateway = Address(rt->rtm_family, RTA_DATA(a));
          break;
        case RTA_OIF:
          oif = *static_cast<const int*>(RTA_DATA(a));
          break;
        case RTA_PRIORITY:
          priority = *static_cast<const uint32_t*>(RTA_DATA(a));
          break;
        default:
          break;
      }
    }
    if (table == RT_TABLE_LOCAL) return;
    std::string text =
        rt->rtm_dst_len == 0 ? std::string("default") : fmt::format("{}/{}", dst, rt->rtm_dst_len);
    if (!gateway.empty()) text += " via " + gateway;
    if (oif != 0) text += " dev " + Name(oif);
    // Family, table and metric are added to the key, so the same destination in two tables or with
    // two metrics is tracked as two routes.
    const std::string key = fmt::format("{} {} {} metric {}", rt->rtm_family, table, text, priority);
    if (h->nlmsg_type == RTM_NEWROUTE) {
      if (routes.insert(key).second) Note(initial, fmt::format("route {} added", text));
    } else if (routes.erase(key)) {
      Note(initial, fmt::format("route {} removed", text));
    }
  }

  // Handles what is waiting on the socket; false when the dump asked for is complete.
  bool Read(bool initial, bool& dump_done) {
    // Aligned so that headers can be read in place. Each recv takes up to 32 KiB.
    alignas(nlmsghdr) char buf[32 * 1024];
    for (;;) {
      // MSG_DONTWAIT lets the loop read until nothing is waiting.
      const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The kernel dropped notices for want of room: something changed, we cannot say what.
        if (errno == ENOBUFS) {
          Note(initial, "changes beyond count");
          continue;
        }
        // EAGAIN means everything waiting has been handled (true). Other errors give false.
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      // A zero-length read gives false.
      if (n == 0) return false;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        switch (h->nlmsg_type) {
          case NLMSG_DONE:
          case NLMSG_ERROR:
            // NLMSG_ERROR also ends a dump, so a refused request does not leave Dump waiting for
            // more.
            dump_done = true;
            break;
          case RTM_NEWLINK:
          case RTM_DELLINK:
            OnLink(h, initial);
            break;
          case RTM_NEWADDR:
          case RTM_DELADDR:
            OnAddress(h, initial);
            break;
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            OnRoute(h, initial);
            break;
          default:
            break;
        }
      }
    }
  }

  // Learns the present state: links, addresses and routes, one dump after the other.
  Error Dump() {
    // Each request gets its own sequence number, from 1 to 3.
    uint32_t seq = 0;
    for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
      struct {
        nlmsghdr h;
        rtgenmsg g;
      } req{};
      req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
      req.h.nlmsg_type = type;
      req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      req.h.nlmsg_seq = ++seq;
      req.g.rtgen_family = AF_UNSPEC;
      // The dumps run one at a time: the next request goes out only after the previous one is
      // done.
      if (::send(sock, &req, req.h.nlmsg_len, 0) < 0) return LastErrno("netlink request");
      bool done = false;
      while (!done) {
        struct pollfd p = {sock, POLLIN, 0};
        // Each wait for more of a dump gives up after 5 seconds without data.
        if (::poll(&p, 1, 5000) <= 0) return Error::New("netlink dump: no answer");
        // A false from Read before the dump is done ends Start with an error.
        if (!Read(true, done) && !done) return LastErrno("netlink read");
      }
    }
    return {};
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{}, last{};
    for (;;) {
      int timeout = -1;
      if (!burst.empty()) {
        // Due at whichever comes first: quiet after the latest change, or four times quiet after
        // the first. With quiet at 500 ms and a change every 300 ms, the call comes at 2 s.
        const auto due = std::min(last + quiet, first + 4 * quiet);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      struct pollfd fds[2] = {{sock, POLLIN, 0}, {stop_read, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      // The stop pipe is checked before the socket.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        const size_t before = burst.size();
        bool unused = false;
        // A false from Read ends the thread.
        if (!Read(false, unused)) return;
        if (burst.size() > before) {
          last = Clock::now();
          // Only the change that starts a burst sets first. Later changes move only last.
          if (before == 0) first = last;
        }
        continue;
      }
      // Reached after poll returns with nothing ready, normally at the due time.
      if (!burst.empty()) {
        const std::string text = DescribeChanges(burst);
        burst.clear();
        on_change(text);
      }
    }
  }
#endif
};

NetworkWatch::NetworkWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkWatch::~NetworkWatch() {
  // A byte on the pipe wakes Run's poll, which returns. join then waits out any on_change in
  // progress.
  if (impl_->thread.joinable()) {
    const char stop = 1;
    (void)!::write(impl_->stop_write, &stop, 1);
    impl_->thread.join();
  }
}

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Start(std::chrono::milliseconds quiet,
                                                          std::function<void(const std::string&)> on_change) {
#if defined(__linux__)
  auto impl = std::make_unique<Impl>();
  impl->quiet = quiet;
  impl->on_change = std::move(on_change);
  // SOCK_RAW is the socket type netlink uses.
  impl->sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (impl->sock < 0) return LastErrno("netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding to the groups before Dump lets notices that arrive during the dump update the maps
  // too, so the known state is current when Run starts.
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(impl->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return LastErrno("netlink bind");
  // Dump runs on this thread before Run starts, so the maps need no lock.
  if (Error e = impl->Dump()) return e;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return LastErrno("pipe");
  impl->stop_read = pipe_fds[0];
  impl->stop_write = pipe_fds[1];
  Impl* raw = impl.get();
  // Run gets a raw pointer. The destructor joins the thread before Impl is freed.
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<NetworkWatch>(new NetworkWatch(std::move(impl)));
#else
  (void)quiet;
  (void)on_change;
  return Error::New("watching the network is not supported on this system");
#endif
}

}  // namespace ombrix::platform
#endif
