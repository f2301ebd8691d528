#include "dispatch/args.h"

namespace zorv::dispatch {

std::string invalid_args_text(std::string_view key, std::string_view cmd, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += cmd;
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_text(std::string_view key, std::string_view cmd) {
  std::string reason = "command ";
  reason += cmd;
  reason += " missing required key ";
  reason += key;
  return invalid_args_text(key, cmd, reason);
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return "invalid type: " + describe_value(got) + ", expected " + std::string(expected);
}
std::string invalid_value(const Json& got, std::string_view expected) {
  return "invalid value: " + describe_value(got) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

namespace {
const Json* find(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

ArgResult<const Json*> arg_present(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v) return fail(missing_key_text(key, cmd));
  return v;
}

ArgResult<std::string> arg_string(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v) return fail(missing_key_text(key, cmd));
  if (!v->is_string()) return fail(invalid_args_text(key, cmd, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> arg_opt_string(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(invalid_args_text(key, cmd, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<uint16_t> arg_u16(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v) return fail(missing_key_text(key, cmd));
  if (v->is_number_integer()) {
    // Small literals may be stored signed; only the value decides.
    bool in_range =
        v->is_number_unsigned() ? v->get<uint64_t>() <= 65535 : (v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535);
    if (!in_range) return fail(invalid_args_text(key, cmd, invalid_value(*v, "u16")));
    return static_cast<uint16_t>(v->get<int64_t>());
  }
  return fail(invalid_args_text(key, cmd, invalid_type(*v, "u16")));
}

ArgResult<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v) return fail(missing_key_text(key, cmd));
  if (!v->is_array()) return fail(invalid_args_text(key, cmd, invalid_type(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(invalid_args_text(key, cmd, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<Json> arg_any(const Json& args, std::string_view key, std::string_view cmd) {
  const Json* v = find(args, key);
  if (!v) return fail(missing_key_text(key, cmd));
  return *v;
}

ArgResult<std::optional<Json>> arg_opt_any(const Json& args, std::string_view key, std::string_view) {
  const Json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

}  // namespace zorv::dispatch
