// Disk images and archives as places to run in: how a path is split at the container it passes
// through, and the read-only file source for a container, its kind told from its content.
#ifndef TALLY_PLATFORM_CONTAINER_CONTAINER_H
#define TALLY_PLATFORM_CONTAINER_CONTAINER_H

#include <memory>
#include <string>

#include "platform/host/file_source.h"

namespace tally {

// Splits `path` at the first of its components, from the left, that is a host file and not a
// directory: `container` becomes the path up to and with it, `inside` the rest after a '/'
// ("/" for the container's top). False when no component is such a file (a plain directory, or nothing).
bool split_container_path(const std::string& path, std::string& container, std::string& inside);

// The read-only source over the container at host path `container`: a FAT volume when the image
// starts with a FAT boot sector or a partition table with a FAT partition (or is an early floppy),
// else an archive libarchive knows. Null with `reason` when it is neither, or cannot be read.
// `inside` is checked to be a directory in it; its number on the source goes to `directory`.
// The one call that opens a container, for a single run as for a walk of a tree.
std::unique_ptr<FileSource> open_container_source(const std::string& container,
                                                  const std::string& inside, int& directory,
                                                  std::string& reason);

// True when this build reads archives (libarchive); disk images are read by every build.
bool archives_supported();

}  // namespace tally

#endif  // TALLY_PLATFORM_CONTAINER_CONTAINER_H
