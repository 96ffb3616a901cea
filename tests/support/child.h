// Running a piece of a test in a child process whose environment is made hostile on purpose:
// file writes that fail, another user's identity. The child reports a status and a text back.
#pragma once

#include <functional>
#include <string>

namespace ombrix::testing {

struct ChildResult {
  int status = -1;  // what the function returned; -1 when the child did not exit normally
  std::string text;
};

// Runs `fn` in a child process and hands back its status and the text it filled in.
ChildResult RunInChild(const std::function<int(std::string& text)>& fn);

// In a child: from now on no file can grow beyond zero bytes (writes fail with "file too large"),
// whoever the process is. Creating, renaming and removing files still work.
void ForbidFileWrites();

}  // namespace ombrix::testing
