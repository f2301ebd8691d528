#include "commands/records.h"

#include "dispatch/args.h"
#include "base/identity.h"

namespace zorv::commands {

using dispatch::invalid_length;
using dispatch::invalid_type;
using dispatch::missing_field;

Result<ConnectArgs, std::string> read_connect_args(const Json& v) {
  ConnectArgs out;
  // Members and elements are judged in the order the reader meets them (keys
  // in byte order, elements front to back); what is missing or left over is
  // reported only after everything present was read.
  if (v.is_object()) {
    auto cj = v.find("config_json");
    if (cj != v.end() && !cj->is_string()) return fail(invalid_type(*cj, "a string"));
    auto tm = v.find("tun_mode");
    if (tm != v.end()) {
      if (!tm->is_boolean()) return fail(invalid_type(*tm, "a boolean"));
      out.tun_mode = tm->get<bool>();
    }
    if (cj == v.end()) return fail(missing_field("config_json"));
    out.config_json = cj->get<std::string>();
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) return fail(invalid_length(0, "struct ConnectArgs with 2 elements"));
    if (!v[0].is_string()) return fail(invalid_type(v[0], "a string"));
    out.config_json = v[0].get<std::string>();
    if (v.size() >= 2) {
      if (!v[1].is_boolean()) return fail(invalid_type(v[1], "a boolean"));
      out.tun_mode = v[1].get<bool>();
    }
    if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return fail(invalid_type(v, "struct ConnectArgs"));
}

ClientIdent client_ident() {
  ClientIdent r;
  r.platform = std::string(identity::kPlatform);
  r.version = std::string(identity::kVersion);
  r.ident = r.platform + "/" + r.version;
  r.header = std::string(identity::kIdentHeader);
  r.update_check_timeout_ms = identity::kUpdateCheckTimeoutMs;
  return r;
}

std::string write(const ClientIdent& r) {
  OJson j;
  j["ident"] = r.ident;
  j["platform"] = r.platform;
  j["version"] = r.version;
  j["header"] = r.header;
  j["update_check_timeout_ms"] = r.update_check_timeout_ms;
  return dump(j);
}

}  // namespace zorv::commands
