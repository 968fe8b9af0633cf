// Reading a whole file, for the configuration and the process records.
#ifndef NETROSTER_SERVICE_READ_FILE_H_
#define NETROSTER_SERVICE_READ_FILE_H_

#include <string>
#include <utility>

#include "common/error.h"

namespace netroster {

// The whole file; errors read "open PATH: TEXT" or "read PATH: TEXT" and
// keep the error number.
std::pair<std::string, Error> ReadWholeFile(const std::string& path);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_READ_FILE_H_
