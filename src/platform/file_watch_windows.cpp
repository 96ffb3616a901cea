/*
 * Watches a file on Windows by keeping one overlapped ReadDirectoryChangesW read pending on its
 * folder. Start opens the folder, creates manual-reset events for the read and for stopping, arms
 * the first read, and starts a thread in Run. Run waits on both events. When a read finishes, it
 * checks whether any record names the file, re-arms the read, and calls on_change after the quiet
 * period. Setting the stop event makes Run cancel the pending read and wait it out.
 */
#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#include <thread>
#include <vector>

#include "platform/file_watch.h"
#include "platform/platform.h"
#include "platform/windows_support.h"

namespace ombrix::platform {

namespace {

std::string FileName(const std::string& path) {
  // Both separators count: "C:\a/b.txt" gives "b.txt".
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// File names on Windows compare without regard to case.
bool SameName(std::wstring_view a, std::wstring_view b) {
  // Lengths are compared first. Then each wide character is folded to lower case before comparing.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

Error LastErrorAs(const std::string& what) {
  const std::error_code ec = LastError();
  return Error::Wrap(what, Error::FromCode(ec, ec.message()));
}

}  // namespace

struct FileWatch::Impl {
  Handle dir;
  Handle changed_event;  // the overlapped read's
  Handle stop_event;
  std::wstring name;
  std::chrono::milliseconds quiet{};
  std::function<void()> on_change;
  std::thread thread;
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  std::vector<DWORD> buf = std::vector<DWORD>(16 * 1024);
  OVERLAPPED ov{};

  bool Arm() {
    // The OVERLAPPED and its event are cleared before each read, so the next wait does not see the
    // last completion again.
    ov = OVERLAPPED{};
    ::ResetEvent(changed_event.Get());
    ov.hEvent = changed_event.Get();
    constexpr DWORD kFilter =
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    // FALSE watches only the folder, not its subfolders. The size is given in bytes: 16384 DWORDs
    // make 65536 bytes.
    return ::ReadDirectoryChangesW(dir.Get(), buf.data(), static_cast<DWORD>(buf.size() * sizeof(DWORD)),
                                   FALSE, kFilter, nullptr, &ov, nullptr) != 0;
  }

  // Whether the finished read names the file; a read that overflowed names nothing and counts.
  bool NamesTheFile(DWORD bytes) const {
    if (bytes == 0) return true;
    const auto* base = reinterpret_cast<const char*>(buf.data());
    for (DWORD off = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      // FileNameLength counts bytes, and the name has no terminator, hence the division by the
      // size of WCHAR.
      const std::wstring_view changed(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (SameName(changed, name)) return true;
      if (info->NextEntryOffset == 0) return false;
      // Records are chained by byte offsets from each record to the next.
      off += info->NextEntryOffset;
    }
  }

  // With the first read armed by Start.
  void Run() {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point due{};
    for (;;) {
      // INFINITE while nothing is pending. Otherwise the wait lasts only until the quiet period
      // ends.
      DWORD timeout = INFINITE;
      if (pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = left > 0 ? static_cast<DWORD>(left) : 0;
      }
      const HANDLE events[2] = {stop_event.Get(), changed_event.Get()};
      const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, timeout);
      // Stop comes first in the array, so when both events are signalled the wait reports stop.
      if (which == WAIT_OBJECT_0) break;
      if (which == WAIT_OBJECT_0 + 1) {
        DWORD bytes = 0;
        const bool ok = ::GetOverlappedResult(dir.Get(), &ov, &bytes, FALSE) != 0;
        // A failed read counts as a change too.
        if (!ok || NamesTheFile(bytes)) {
          pending = true;
          due = Clock::now() + quiet;
        }
        if (!ok || !Arm()) {  // the folder is gone, or cannot be watched any more
          if (pending) on_change();
          return;
        }
        continue;
      }
      // Any other result, such as WAIT_FAILED, leaves the loop and goes through the cancel below.
      if (which != WAIT_TIMEOUT) break;
      if (pending) {
        pending = false;
        on_change();
      }
    }
    // Stopping: the read in flight must end before its buffer and event go.
    ::CancelIoEx(dir.Get(), &ov);
    // TRUE waits for the cancelled read to finish, so the system stops writing into buf before
    // Impl is freed.
    DWORD ignored = 0;
    ::GetOverlappedResult(dir.Get(), &ov, &ignored, TRUE);
  }
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatch::~FileWatch() {
  // Setting the event makes Run leave its loop, cancel the read and return. join then waits out
  // any on_change in progress.
  if (impl_->thread.joinable()) {
    ::SetEvent(impl_->stop_event.Get());
    impl_->thread.join();
  }
}

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path, std::chrono::milliseconds quiet,
                                                    std::function<void()> on_change) {
  auto impl = std::make_unique<Impl>();
  impl->name = Wide(FileName(path));
  impl->quiet = quiet;
  impl->on_change = std::move(on_change);
  std::string dir = ParentDir(path);
  if (dir.empty()) dir.push_back('.');  // (not = ".": GCC 12 warns of a false overlap)
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder, and FILE_FLAG_OVERLAPPED allows the
  // asynchronous read. The share flags let other programs write, rename and delete inside the
  // folder while it is watched.
  impl->dir.Reset(::CreateFileW(Wide(dir).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!impl->dir.Valid()) return LastErrorAs("watch " + dir);
  // Manual-reset events that start unsignalled. Arm resets the read's event each time.
  impl->changed_event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->stop_event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->changed_event.Valid() || !impl->stop_event.Valid()) return LastErrorAs("CreateEvent");
  if (!impl->Arm()) return LastErrorAs("watch " + dir);
  // The first read is armed before Start returns, so that a change made right after is not missed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
}

}  // namespace ombrix::platform
#endif
