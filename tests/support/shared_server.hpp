// A gtest suite base whose tests share one running server: the suite's
// SetUpTestSuite calls start_shared_server, and tests reach it through port()
// and process(). The server stops when the suite ends.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace testing_support {

class SharedServerTest : public ::testing::Test {
 protected:
  static void start_shared_server(const std::string& binary, std::map<std::string, std::string> env = {}) {
    server_ = std::make_unique<ServerUnderTest>(start_server(binary, std::move(env)));
  }
  static void TearDownTestSuite() { server_.reset(); }

  static int port() { return server_->port; }
  static ChildProcess& process() { return *server_->process; }

 private:
  // One slot for every suite: gtest runs suites one after another.
  static inline std::unique_ptr<ServerUnderTest> server_;
};

}  // namespace testing_support
