// Noticing that another program changed a file: the folder that holds it is watched (inotify on
// Linux, ReadDirectoryChangesW on Windows), so that a file replaced by a rename, which is how
// careful writers save, is seen as well as one written in place, created or removed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace ombrix::platform {

class FileWatch {
 public:
  // Watches `path`; `on_change` runs on a thread of the watch once the file has changed and then
  // stayed unchanged for `quiet`, so that a burst of changes (a write, then a rename) gives one
  // call. The folder must exist. Fails where the system offers no way to watch.
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path, std::chrono::milliseconds quiet,
                                                  std::function<void()> on_change);

  // Stops watching; waits for a call of `on_change` in progress. No call begins afterwards.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  struct Impl;

 private:
  explicit FileWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
