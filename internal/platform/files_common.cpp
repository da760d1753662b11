// The file operations that are built from the others alone, the same on every
// system.
#include "internal/platform/files.h"

#include <algorithm>
#include <thread>

#include "internal/platform/random.h"

namespace volmar::platform {

// The pauses double from 10 ms up to the 500 ms cap: 10, 20, 40, 80, 160, 320, then 500 each time.
// After 14 pauses 4630 ms are spent and another 500 would pass the budget of 5000, so the 15th
// attempt is the last. Only pauses count, not the time the attempts take.
Error RetryTransient(const std::function<Error()>& attempt, const std::function<bool(std::uint32_t)>& transient,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
  std::chrono::milliseconds next = kRetryFirstPause;
  std::chrono::milliseconds spent{0};
  for (;;) {
    Error e = attempt();
    if (!e || !transient(e.systemCode()) || spent + next > kRetryBudget) return e;
    pause(next);
    spent += next;
    next = std::min(next * 2, kRetryLongestPause);
  }
}

Error RetryTransient(const std::function<Error()>& attempt) {
  return RetryTransient(attempt, IsTransientFileError,
                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Error WriteNewFile(const std::string& path, std::string_view content, Flush flush) {
  NewFile file;
  if (Error e = file.Create(path)) return e;
  if (Error e = file.Write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})) return e;
  return file.Finish(flush);
}

Error WriteFileAtomic(const std::string& path, std::string_view content) {
  std::string id;
  if (Error e = NewGuidHex(id)) return e;
  const std::string temp = path + ".new-" + id;
  Error e = WriteNewFile(temp, content, Flush::ToDisk);
  if (!e) e = RenameReplacing(temp, path);
  if (e) (void)RemoveFile(temp);  // the failure that matters is `e`
  return e;
}

}  // namespace volmar::platform
