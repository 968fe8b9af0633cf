// The configuration's predicates; the daemon itself does not call them.
#include "service/config.h"

namespace netroster {

bool Config::IsLogfileEnabled() const { return !LogFilename.empty(); }

bool Config::IsSentryEnabled() const { return !Sentry.empty() && Sentry != "off"; }

bool Config::IsVerboseLoggingMode() const { return !LogFilename.empty(); }

}  // namespace netroster
