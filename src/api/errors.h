#pragma once
// What goes wrong in a control-plane request, turned into what the user sees:
// transport failures sorted into a `FailureClass`, unsuccessful answers mapped
// to an error value, the control plane's error body, and `CmdError`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/types.h"
#include "base/error.h"
#include "base/json.h"

namespace zorv::api {

inline constexpr const char* kLogTarget = "zorvvpn_lib::api";

// The one text the user sees whenever no base can be reached or a base
// answers with an HTML page, a server error or a rate limit without an error body.
std::string connect_message();

// The control plane's error body, as an error value.
struct ServerError {
  uint16_t status = 0;
  std::string code;
  std::string message;
  std::optional<int64_t> device_limit;
};

// The application's error chain (outermost first) that may carry a
// `ServerError` beneath the context that operations added.
class ApiError : public Error {
 public:
  ApiError() = default;
  explicit ApiError(std::string message) : Error(std::move(message)) {}
  explicit ApiError(ServerError se) : Error(se.message), server_(std::move(se)) {}

  ApiError context(std::string message) && {
    static_cast<Error&>(*this) = std::move(static_cast<Error&>(*this)).context(std::move(message));
    return std::move(*this);
  }
  // The display text: the outermost message.
  const std::string& message() const { return outermost(); }
  const std::optional<ServerError>& server() const { return server_; }

 private:
  std::optional<ServerError> server_;
};

template <typename T>
using ApiResult = Result<T, ApiError>;

FailureClass classify(const http::TransportError& e);

ApiError classify_http_error(uint16_t status, std::string_view body, std::string_view fallback);
// The answer's body is already in memory; reading cannot fail here.
ApiError http_error(const http::Response& resp, std::string_view fallback);
bool our_error_body(std::string_view body);
std::optional<ServerError> parse_server_error(uint16_t status, std::string_view body);
std::string friendly_error(std::string_view body, std::string_view fallback);
ServerError rate_limited_error(std::string_view body);

struct CmdError {
  std::string message;
  std::optional<std::string> code;
  std::optional<uint16_t> status;
  std::optional<int64_t> device_limit;
};
CmdError cmd_error_from(const ApiError& e);
// Keys in byte order: "code", "device_limit", "message", "status"; null where absent.
Json cmd_error_json(const CmdError& e);

}  // namespace zorv::api
