/*
 * Watches the network on Windows with IP helper notifications for interface and unicast address
 * changes. The system runs OnInterface and OnAddress on its own threads. Each formats a line, and
 * Add appends it to burst under mu and wakes the watch's thread. Run holds mu except while calling
 * on_change, waits until the burst is due, then hands on the text from DescribeChanges. Start
 * starts the thread before registering, and the destructor cancels both registrations before
 * stopping and joining it.
 */
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/network_watch.h"

namespace ombrix::platform {

namespace {

const char* What(MIB_NOTIFICATION_TYPE type) {
  switch (type) {
    case MibAddInstance:
      return "added";
    case MibDeleteInstance:
      return "removed";
    case MibParameterNotification:
      return "changed";
    default:
      // Any other type is reported as a change as well.
      return "changed";
  }
}

std::string Address(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  } else {
    // Families other than IPv4 and IPv6 print as "?".
    return "?";
  }
  return buf;
}

}  // namespace

// The system calls back on threads of its own; the changes are collected here and handed on in
// bursts by the watch's thread.
struct NetworkWatch::Impl {
  std::chrono::milliseconds quiet{};
  std::function<void(const std::string&)> on_change;
  HANDLE interface_handle = nullptr;
  HANDLE address_handle = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> burst;
  std::chrono::steady_clock::time_point first{}, last{};
  bool stop = false;
  std::thread thread;

  void Add(std::string change) {
    std::lock_guard lk(mu);
    // Each change moves last. Only the first change of a burst sets first.
    last = std::chrono::steady_clock::now();
    if (burst.empty()) first = last;
    burst.push_back(std::move(change));
    // Wakes Run, which then works out its due time again.
    cv.notify_one();
  }

  static void CALLBACK OnInterface(PVOID self, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    // The first call, made at registration, carries no change.
    if (type == MibInitialNotification) return;
    // A null row is shown as IPv4, interface 0.
    const char* family = row && row->Family == AF_INET6 ? "IPv6" : "IPv4";
    static_cast<Impl*>(self)->Add(
        fmt::format("{} interface {} {}", family, row ? row->InterfaceIndex : 0, What(type)));
  }

  static void CALLBACK OnAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification) return;
    if (!row) {
      // Without a row, only the kind of change is known.
      static_cast<Impl*>(self)->Add(fmt::format("address {}", What(type)));
      return;
    }
    static_cast<Impl*>(self)->Add(fmt::format("address {}/{} {} on interface {}", Address(row->Address),
                                              static_cast<int>(row->OnLinkPrefixLength), What(type),
                                              row->InterfaceIndex));
  }

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (stop) return;
      if (burst.empty()) {
        // Spurious wakeups do no harm: the loop checks stop and burst again.
        cv.wait(lk);
        continue;
      }
      // The earlier of quiet after the last change and four times quiet after the first.
      const auto due = std::min(last + quiet, first + 4 * quiet);
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(lk, due);
        continue;
      }
      const std::string text = DescribeChanges(burst);
      burst.clear();
      // The lock is released during on_change so callbacks can keep adding. A change that arrives
      // then starts a new burst, since burst was cleared.
      lk.unlock();
      on_change(text);
      lk.lock();
    }
  }
};

NetworkWatch::NetworkWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkWatch::~NetworkWatch() {
  // Cancelling waits for callbacks in progress; none comes afterwards.
  if (impl_->interface_handle) ::CancelMibChangeNotify2(impl_->interface_handle);
  if (impl_->address_handle) ::CancelMibChangeNotify2(impl_->address_handle);
  {
    std::lock_guard lk(impl_->mu);
    // stop is set under mu, so Run cannot miss it between its check and its wait.
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Start(std::chrono::milliseconds quiet,
                                                          std::function<void(const std::string&)> on_change) {
  auto impl = std::make_unique<Impl>();
  impl->quiet = quiet;
  impl->on_change = std::move(on_change);
  Impl* raw = impl.get();
  // The thread starts before registration, so Add has a reader from the first callback on.
  impl->thread = std::thread([raw] { raw->Run(); });
  // From here on the destructor stops the thread and cancels what was registered.
  std::unique_ptr<NetworkWatch> watch(new NetworkWatch(std::move(impl)));
  DWORD rc = ::NotifyIpInterfaceChange(AF_UNSPEC, &Impl::OnInterface, raw, FALSE, &raw->interface_handle);
  if (rc != NO_ERROR) {
    // A failed registration leaves the handle null, so the destructor does not cancel it.
    raw->interface_handle = nullptr;
    return Error::FromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                           fmt::format("NotifyIpInterfaceChange: error {}", rc));
  }
  rc = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &Impl::OnAddress, raw, FALSE, &raw->address_handle);
  if (rc != NO_ERROR) {
    raw->address_handle = nullptr;
    return Error::FromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                           fmt::format("NotifyUnicastIpAddressChange: error {}", rc));
  }
  // Returning watch hands over both registrations and the thread.
  return watch;
}

}  // namespace ombrix::platform
#endif
