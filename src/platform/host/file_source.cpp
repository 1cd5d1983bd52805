// What a read-only file source answers to every call that would write: no, not permitted.
#include "platform/host/file_source.h"

namespace tally {
namespace {

// Sets a denied failure and returns false, so each refusing call that answers with a bool can
// return it as is.
bool refuse(SourceError& error) {
  error.kind = Failure::kDenied;
  error.reason = "Read-only file system";
  return false;
}

}  // namespace

bool FileSource::create(int, const std::string&, bool, SourceFile&, FileFacts&,
                        SourceError& error) {
  return refuse(error);
}

// Returns -1 as a failed write; write_out maps it through write_error_code, where a denied failure
// falls to kErrorWriteFault.
int64_t FileSource::write(SourceFile, const uint8_t*, size_t, SourceError& error) {
  refuse(error);
  return -1;
}

bool FileSource::sync(SourceFile, SourceError& error) { return refuse(error); }

bool FileSource::rename_new(int, const std::string&, const std::string&, SourceError& error) {
  return refuse(error);
}

bool FileSource::replace(int, const std::string&, const std::string&, SourceError& error) {
  return refuse(error);
}

bool FileSource::remove(int, const std::string&, SourceError& error) { return refuse(error); }

bool FileSource::sync_directory(int, SourceError& error) { return refuse(error); }

// No directory is held: wait_in_group sees the negative value and does not queue the list for a
// group.
int FileSource::hold_directory(int, SourceError& error) {
  refuse(error);
  return -1;
}

}  // namespace tally
