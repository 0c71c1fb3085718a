#include "desktop/services/config.hpp"

namespace velmoran::desktop::services {

Config default_config() { return Config{}; }

}  // namespace velmoran::desktop::services
