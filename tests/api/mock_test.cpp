#include <gtest/gtest.h>

#include <stdexcept>

#include "mock.h"

namespace zorv::test {
namespace {

// Tests and the demo take the loopback deployment's fixed ports. A second
// listener on a port that is already had must fail at once: were both bound,
// the kernel would split the connections between them and each side would
// miss requests at random.
TEST(MockServer, AFixedPortIsHadByOneListenerOnly) {
  mockcp::Server first(ZORV_TEST_PKI), second(ZORV_TEST_PKI);
  const int port = first.add_http("probe");
  EXPECT_THROW(second.add_http("probe", port), std::runtime_error);
  EXPECT_THROW(second.add_https("cp", "server", port), std::runtime_error);
  first.stop();
  // once it is free again the port can be had
  EXPECT_EQ(second.add_http("probe", port), port);
}

}  // namespace
}  // namespace zorv::test
