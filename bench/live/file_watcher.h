// The files a live panel is made of (its configuration, background and modules), watched for a
// change that has settled: a rebuild writes a module in pieces, so a change counts once two
// looks in a row see the same new stamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace bench {

class FileWatcher {
 public:
  // Watches these files from now on, as they stand now.
  void watch(const std::vector<std::filesystem::path>& files);
  // True once a watched file changed (written, removed, created) and then stayed unchanged
  // for one more look; the files are then watched as they stand.
  bool settled_change();

 private:
  struct Stamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size                                = 0;
    bool exists                                        = false;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  using Stamps = std::map<std::filesystem::path, Stamp>;
  Stamps now() const;

  std::vector<std::filesystem::path> files_;
  Stamps stamps_;
  Stamps pending_;  // the changed stamps seen at the last look
  bool change_seen_ = false;
};

}  // namespace bench
