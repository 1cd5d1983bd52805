// How a run tells that a POSIX directory has changed since it was listed: its timestamps, and,
// once it is seen changing or the run is long, the change reports of the system.
#ifndef TALLY_PLATFORM_HOST_DIRECTORY_H
#define TALLY_PLATFORM_HOST_DIRECTORY_H

#include <stdint.h>
#include <time.h>

namespace tally {

class DirectoryWatch {
 public:
  // `fd` is an open directory, which the watch owns and closes.
  explicit DirectoryWatch(int fd) : fd_(fd) {}
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  int fd() const { return fd_; }

  // A listing of the directory starts now: what it finds is the directory as of this call.
  void before_listing();

  // False when the directory surely has the same names as at the last listing.
  bool changed();

  // The system reports the directory's changes to the index; until then its timestamps tell.
  bool watching() const { return watch_ >= 0; }

 private:
  bool changed_since_listing() const;
  // Where the system can report each change of a directory as it happens, the watch asks it to,
  // once the directory is seen changing: then a change shows without doubt, however soon after a
  // listing it came. Until then, and where there are no reports, the directory's timestamps tell.
  void start_watching();
  void stop_watching();
  bool changes_reported();
  void drop_reports();

  int fd_;
  int watch_ = -1;             // the directory's watch among the process's, once watching; -1: timestamps tell
  uint64_t reports_seen_ = 0;  // the count of its reports at the last listing or look
  bool watch_tried_ = false;
  uint32_t looks_ = 0;     // looks at the timestamps since the watch was made, while not watching
  // The directory may have changed in the same clock tick as it was listed; its timestamps would
  // not show it, so the next look lists it again.
  bool racy_ = false;
  struct timespec modified_{};
  struct timespec changed_{};
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_DIRECTORY_H
