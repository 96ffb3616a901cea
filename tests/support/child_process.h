// A program run by a test (a client such as curl, a small server such as python3's http.server),
// its standard output and error read through one pipe. It dies with the test program, and is killed
// by its own PID when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a full path) with the test's environment. Throws std::runtime_error on failure.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output without its line end; none when the program ended or `limit` passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Waits for the program to end, gathering its output. Its exit status, or -1 when it was still
  // running after `limit` (it is killed then).
  int Wait(std::chrono::milliseconds limit);
  // All output read so far, lines taken by ReadLine included.
  const std::string& Output() const { return output_; }

 private:
  // Reads what is there, waiting up to `limit`; false at the end of the output.
  bool ReadMore(std::chrono::milliseconds limit);
  void Kill();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  size_t line_pos_ = 0;
};

}  // namespace ombrix::testing
