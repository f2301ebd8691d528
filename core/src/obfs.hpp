// The obfs plugin's stream over the connection to the server (obfs_wire.hpp: its wire).
#pragma once
#include "net.hpp"
#include "obfs_wire.hpp"

namespace zc {

StreamPtr obfs_wrap(StreamPtr inner, const ObfsConfig& c);

}  // namespace zc
