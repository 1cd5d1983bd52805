// The platform services on Windows: the DOS view over the system's files and console.
#ifndef TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H
#define TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H

#include "platform/host/dos_view.h"
#include "platform/windows/windows_source.h"
#include "platform/windows/windows_system.h"

namespace tally {

// The system's pieces, made before the view that uses them and ended after it.
struct WindowsParts {
  WindowsSystem host_system;
  WindowsSource host_source;
};

class WindowsPlatform final : private WindowsParts, public DosView {
 public:
  explicit WindowsPlatform(const HostOptions& options) : DosView(options, host_source, host_system) {}
};

}  // namespace tally

#endif  // TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H
