// The platform services on a POSIX host: the DOS view over the system's files, console and
// signals.
#ifndef TALLY_PLATFORM_HOST_PLATFORM_H
#define TALLY_PLATFORM_HOST_PLATFORM_H

#include "platform/host/dos_view.h"
#include "platform/posix/posix_source.h"
#include "platform/posix/posix_system.h"

namespace tally {

// The system's pieces, made before the view that uses them and ended after it.
struct PosixParts {
  explicit PosixParts(const HostOptions& options) : host_system(options.console_fd) {}
  PosixSystem host_system;
  PosixSource host_source;
};

class HostPlatform final : private PosixParts, public DosView {
 public:
  explicit HostPlatform(const HostOptions& options)
      : PosixParts(options), DosView(options, host_source, host_system) {}

  const PosixSource& posix_source() const { return host_source; }
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_PLATFORM_H
