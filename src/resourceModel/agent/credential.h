// Credentials of a validation request from the agent core (JSON body of the request, decoded
// from Base64). Only Address, Username and Password are used; Port and Protocol are accepted
// and ignored.
#pragma once

#include <string>
#include <tuple>

#include "common/json/json.h"
#include "common/runtime/format.h"

namespace vmwp::resourceModel::agent {

struct Credential {
  long long Port = 0;
  std::string Protocol;
  std::string Address;
  std::string Username;
  std::string Password;

  // %v / %+v: the address only; user name and password are never rendered.
  void GoFormat(std::string& out, const FmtSpec& spec) const {
    out += spec.plus ? "{Address:" + Address + "}" : "{" + Address + "}";
  }
};

constexpr auto JsonFields(const Credential*) {
  using json::Field;
  return std::tuple{Field("port", &Credential::Port), Field("protocol", &Credential::Protocol),
                    Field("address", &Credential::Address), Field("username", &Credential::Username),
                    Field("password", &Credential::Password)};
}

}  // namespace vmwp::resourceModel::agent
