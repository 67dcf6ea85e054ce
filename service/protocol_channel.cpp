/*
 * Moves the event stream to its own descriptor, falling back to stdout when a step fails.
 */
#include "service/protocol_channel.h"

#include <fcntl.h>
#include <unistd.h>

namespace varden {

std::FILE* take_protocol_channel() {
  // Starting at 3 keeps the copy off descriptors 0 to 2 even when one is closed.
  const int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (channel < 0) return stdout;
  std::FILE* stream = fdopen(channel, "w");
  if (stream == nullptr) {
    close(channel);
    return stdout;
  }
  // Buffered text must go out before descriptor 1 changes target.
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool moved = null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
    if (null >= 0) close(null);
    if (!moved) {
      std::fclose(stream);
      return stdout;
    }
  }
  return stream;
}

}  // namespace varden
