// Splitting a path at the container it passes through, and opening that container as a file
// source of the kind its content shows.
#include "platform/container/container.h"

#include <filesystem>

#include "platform/image/byte_reader.h"
#include "platform/image/fat_source.h"
#ifdef TALLY_HAVE_LIBARCHIVE
#include "platform/archive/archive_source.h"
#endif

namespace tally {

// Walks the components from the left, growing `head` until it names an existing non-directory,
// then gathers every later component into `rest`. For example, "/data/disk.img/GAMES/X" gives
// container "/data/disk.img" and inside "/GAMES/X"; if nothing follows the file, inside is "/".
bool split_container_path(const std::string& path, std::string& container, std::string& inside) {
  const std::filesystem::path whole = std::filesystem::u8path(path);
  std::filesystem::path head;
  std::filesystem::path rest;
  bool found = false;
  for (const std::filesystem::path& part : whole) {
    if (found) {
      rest /= part;
      continue;
    }
    head /= part;
    std::error_code error;
    // A component that cannot be examined is only passed over, so the walk goes on looking further
    // right.
    const std::filesystem::file_status status = std::filesystem::status(head, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      found = true;
    }
  }
  if (!found) return false;
  container = head.u8string();
  // The generic form keeps '/' separators inside the container on every host.
  inside = "/" + rest.generic_u8string();
  return true;
}

bool archives_supported() {
#ifdef TALLY_HAVE_LIBARCHIVE
  return true;
#else
  return false;
#endif
}

std::unique_ptr<FileSource> open_container_source(const std::string& container,
                                                  const std::string& inside, int& directory,
                                                  std::string& reason) {
  std::unique_ptr<FileSource> source;
  std::unique_ptr<ByteReader> bytes = open_host_bytes(container, reason);
  if (bytes == nullptr) return nullptr;
  std::string not_fat;
  // The reader is moved into the FAT attempt, so the archive attempt below reopens the container
  // by its path; `not_fat` is kept so a double failure can give both reasons.
  source = FatSource::open(std::move(bytes), not_fat);
#ifdef TALLY_HAVE_LIBARCHIVE
  if (source == nullptr) {
    std::string not_archive;
    source = ArchiveSource::open(container, not_archive);
    if (source == nullptr) {
      reason = "neither a FAT disk image (" + not_fat + ") nor an archive (" + not_archive + ")";
      return nullptr;
    }
  }
#else
  if (source == nullptr) {
    reason = "not a FAT disk image (" + not_fat +
             "); archives are not read by this build, only disk images";
    return nullptr;
  }
#endif
  SourceError error;
  // A negative number means `inside` was not found as a directory; the caller sees the inside path
  // before the source's reason.
  directory = source->open_directory(inside, error);
  if (directory < 0) {
    reason = inside + ": " + error.reason;
    return nullptr;
  }
  return source;
}

}  // namespace tally
