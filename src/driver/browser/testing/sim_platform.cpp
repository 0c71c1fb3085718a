#include "driver/browser/testing/sim_platform.hpp"
