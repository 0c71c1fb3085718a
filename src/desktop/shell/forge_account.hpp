#pragma once

// The forge sign-in as the Usage pane reads it. Settings' forge tab holds
// the sign-in and fills this; the pane only asks which account it is.

#include <optional>
#include <string>

#include "service/forge/record.hpp"

namespace velmoran::desktop::shell {

class ForgeAccount {
 public:
  // The sign-in as forge.json was last read.
  [[nodiscard]] virtual const service::forge::ForgeStatus& status() const = 0;
  // The account signed in, as forge.json says now.
  virtual std::optional<std::string> read_account() = 0;

 protected:
  ForgeAccount() = default;
  ForgeAccount(const ForgeAccount&) = default;
  ForgeAccount& operator=(const ForgeAccount&) = default;
  ~ForgeAccount() = default;
};

}  // namespace velmoran::desktop::shell
