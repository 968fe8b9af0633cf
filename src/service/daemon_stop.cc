// Stopping an instance; the daemon itself does not call it.
#include "service/daemon.h"

namespace netroster {

void Daemon::Stop() {}

}  // namespace netroster
