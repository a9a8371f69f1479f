// The loaded configuration as /config shows it: YAML in the file's own
// format, with every default filled in. The module file holds no secrets;
// the web configuration (users' hashes, key files) is not shown.
#pragma once

#include <string>

#include "config.h"

namespace exporter {

std::string config_yaml(const config &c);

} // namespace exporter
