// The fake-address pools kept in a file between runs: clients and applications hold fake addresses
// longer than the server runs, so a name must get the same address after a restart, and an address
// must not come to stand for another name. The file is written in batches from a thread of its
// own, at most once a second and once more at the end, each time as one atomic replacement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "dns/fakeip/pool.h"

namespace ombrix::dns::fakeip {

// The file's name in the folder of the policy file.
inline constexpr std::string_view kPoolFileName = "fakeip-pools.json";

std::string EncodePoolFile(const std::vector<PoolState>& pools);
Result<std::vector<PoolState>> DecodePoolFile(std::string_view text);

class PoolFile {
 public:
  using ErrorSink = std::function<void(const Error&)>;

  // Fills each pool from the file's state for its family when the saved range is the pool's own;
  // a saved range that differs leaves the pool empty and adds one warning. A file that is missing
  // is a first start; one that cannot be read or decoded is a warning. Then starts the writer.
  // Write errors go to `on_error`, once until a write succeeds again.
  static std::unique_ptr<PoolFile> Open(std::string path, std::vector<std::shared_ptr<Pool>> pools,
                                        std::vector<std::string>& warnings, ErrorSink on_error,
                                        std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Stops the writer and writes what changed since its last write.
  ~PoolFile();
  PoolFile(const PoolFile&) = delete;
  PoolFile& operator=(const PoolFile&) = delete;

  // Writes now when anything changed since the last write.
  Error Flush();
  const std::string& Path() const { return path_; }

 private:
  PoolFile(std::string path, std::vector<std::shared_ptr<Pool>> pools, ErrorSink on_error,
           std::chrono::milliseconds interval);
  void Run();

  const std::string path_;
  const std::vector<std::shared_ptr<Pool>> pools_;
  const ErrorSink on_error_;
  const std::chrono::milliseconds interval_;
  std::mutex write_mu_;            // one write at a time
  std::vector<uint64_t> written_;  // each pool's Changes() as last written; under write_mu_
  bool failing_ = false;           // under write_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace ombrix::dns::fakeip
