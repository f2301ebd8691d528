#pragma once
// Readers for command arguments. Every failure is the bridge's argument error:
//   invalid args `key` for command `cmd`: <reason>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorv::dispatch {

using ArgError = std::string;
template <typename T>
using ArgResult = Result<T, ArgError>;

std::string invalid_args_text(std::string_view key, std::string_view cmd, std::string_view reason);
std::string missing_key_text(std::string_view key, std::string_view cmd);

ArgResult<std::string> arg_string(const Json& args, std::string_view key, std::string_view cmd);
ArgResult<std::optional<std::string>> arg_opt_string(const Json& args, std::string_view key, std::string_view cmd);
ArgResult<uint16_t> arg_u16(const Json& args, std::string_view key, std::string_view cmd);
ArgResult<std::vector<std::string>> arg_string_list(const Json& args, std::string_view key, std::string_view cmd);
// Any JSON value; a missing key is an error, null is accepted.
ArgResult<Json> arg_any(const Json& args, std::string_view key, std::string_view cmd);
// Optional JSON value: missing or null is none.
ArgResult<std::optional<Json>> arg_opt_any(const Json& args, std::string_view key, std::string_view cmd);
// The value under `key`, or the missing-key error; for records with their own readers.
ArgResult<const Json*> arg_present(const Json& args, std::string_view key, std::string_view cmd);

// JSON-reader style reasons, shared with the record readers.
std::string invalid_type(const Json& got, std::string_view expected);
std::string invalid_value(const Json& got, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
std::string missing_field(std::string_view field);

}  // namespace zorv::dispatch

// Reads one argument or returns its error from the enclosing command body.
#define ZORV_ARG(var, expr)                                                   \
  auto var##_res = (expr);                                                    \
  if (!var##_res.ok()) return ::zorv::dispatch::reply_err(var##_res.error()); \
  auto var = std::move(var##_res).value()
