#pragma once

#include <string>

namespace quv::policy {

// The shortest decimal that reads back as the same double, without an
// exponent and without a trailing ".0": 1, 0.5, 1000000000000000000000,
// inf and NaN as such.
std::string plain_decimal(double value);

}  // namespace quv::policy
