#include "driver/contract/verification.hpp"

namespace quv::contract {

std::optional<std::string> check_verify_state_output(const boost::json::value& output) {
  return reader_check<VerifyStateOutput>(output);
}

boost::json::value verify_state_output_schema() {
  return output_schema_for<VerifyStateOutput>(true, true);
}

}  // namespace quv::contract
