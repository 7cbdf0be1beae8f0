// Watching a live panel's files for a settled change (file_watcher.h).
#include "live/file_watcher.h"

namespace bench {

namespace fs = std::filesystem;

void FileWatcher::watch(const std::vector<fs::path>& files) {
  files_       = files;
  stamps_      = now();
  change_seen_ = false;
}

FileWatcher::Stamps FileWatcher::now() const {
  Stamps out;
  for (const auto& file : files_) {
    Stamp st;
    std::error_code ec;
    st.time = fs::last_write_time(file, ec);
    if (!ec) {
      st.size   = fs::file_size(file, ec);
      st.exists = !ec;
    }
    out[file] = st;
  }
  return out;
}

bool FileWatcher::settled_change() {
  const Stamps stamps = now();
  if (stamps == stamps_) {
    change_seen_ = false;
    return false;
  }
  // Wait until the file has stopped changing.
  if (!change_seen_ || stamps != pending_) {
    change_seen_ = true;
    pending_     = stamps;
    return false;
  }
  change_seen_ = false;
  stamps_      = stamps;
  return true;
}

}  // namespace bench
