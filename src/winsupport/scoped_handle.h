// A Win32 handle that is closed with its own function when it goes out of scope.
#pragma once

namespace ombrix::winsupport {

// Close is the function that releases this kind of handle (CloseHandle, CloseServiceHandle ...); a
// null handle is never passed to it.
template <typename Handle, auto Close>
class ScopedHandle {
 public:
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (handle_ != nullptr) Close(handle_);
  }
  Handle Get() const { return handle_; }

 private:
  Handle handle_;
};

}  // namespace ombrix::winsupport
