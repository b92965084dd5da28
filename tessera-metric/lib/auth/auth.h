// The tenant token: an account number with an optional project number,
// written "account" or "account:project".
//
// A plain value: safe for concurrent reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace auth {

struct Token {
  uint32_t AccountID = 0;
  uint32_t ProjectID = 0;  // 0: no project

  // Reads "account" or "account:project"; on error the token is unchanged.
  kit::Error Init(std::string_view text);
  void Set(uint32_t account, uint32_t project) {
    AccountID = account;
    ProjectID = project;
  }
  std::string String() const;
};

// The text of a token that may be absent: "multitenant" for none.
std::string String(const Token* t);

}  // namespace auth
