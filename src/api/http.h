#pragma once
// The control plane speaks through the application's one HTTP transport; its
// code names it `http::` as it always has.
#include "net/http.h"

namespace zorv::api {
namespace http = ::zorv::net::http;
}  // namespace zorv::api
