// QUAVIX_API_HOST at start: host names are resolved, an empty value is the
// default, and a bind address other computers can reach without a token is
// said at start. The end-to-end cases start the service binary itself.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "app/service.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace app {
namespace {

using testing_support::ChildProcess;

// This computer's own name and the first IPv4 address the system resolver
// gives for it, or nothing when it has none.
std::optional<std::pair<std::string, std::string>> own_name_and_address() {
  std::array<char, 256> name{};
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name stays
  // null-terminated even when it is cut short.
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  addrinfo hints{};
  // AF_INET keeps IPv6 results out, and SOCK_STREAM stops the resolver from listing an address
  // once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::array<char, NI_MAXHOST> address{};
  // NI_NUMERICHOST gives the address in digits rather than a name. The result is kept in `failed`
  // so that the list is freed before either return.
  const int failed = ::getnameinfo(found->ai_addr, found->ai_addrlen, address.data(), address.size(), nullptr,
                                   0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (failed != 0) return std::nullopt;
  return std::pair{std::string(name.data()), std::string(address.data())};
}

TEST(BindHost, NamesAndLiteralsBecomeTheAddressToBind) {
  struct Row {
    const char* text;
    const char* address;
  };
  const Row rows[] = {
      {"", "127.0.0.1"},
      {"  ", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {" LocalHost ", "127.0.0.1"},
      {"localhost.", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"::", "::"},
  };
  for (const Row& row : rows) {
    // The quotes keep the empty and the blank row apart in a failure message.
    SCOPED_TRACE(std::string("'") + row.text + "'");
    EXPECT_EQ(resolve_bind_host(row.text), row.address);
  }
  // A computer whose name has no IPv4 address skips this check instead of failing it.
  if (const auto own = own_name_and_address()) {
    SCOPED_TRACE(own->first);
    EXPECT_EQ(resolve_bind_host(own->first), own->second);
  }
}

TEST(BindHost, ANameThatDoesNotResolveIsNamedInTheError) {
  // .invalid never resolves: the name is reserved for exactly that.
  try {
    resolve_bind_host("no-such-host.invalid");
    // FAIL() returns from the test, so reaching it means that the name resolved after all.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // A backward search from position 0 can match nowhere but at the start, so a result of 0 means
    // the message begins with this text. The detail after the opening parenthesis is left
    // unchecked.
    EXPECT_EQ(std::string(error.what())
                  .rfind("QUAVIX_API_HOST 'no-such-host.invalid' is neither an address "
                         "nor a host name that resolves (",
                         0),
              0u)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("set it to an address of this computer (default 127.0.0.1)"),
              std::string::npos);
  }
}

TEST(BindHost, OnlyAnOpenAddressWithoutATokenIsWarnedAbout) {
  struct Row {
    const char* address;
    const char* token;
    bool warned;
  };
  const Row rows[] = {
      {"0.0.0.0", "", true},      {"::", "", true},
      {"192.168.1.20", "", true}, {"0.0.0.0", "secret", false},
      {"127.0.0.1", "", false},   {"127.0.0.2", "", false},
      {"::1", "", false},         {"::ffff:127.0.0.1", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " / '" + row.token + "'");
    EXPECT_EQ(open_bind_warning(row.address, row.token).has_value(), row.warned);
  }
  EXPECT_EQ(open_bind_warning("0.0.0.0", ""),
            "QUAVIX_API_HOST 0.0.0.0 is reachable from the network and no token is set: anyone who can reach "
            "this computer can use the service; set QUAVIX_API_TOKEN to a secret to require it (clients then "
            "send \"Authorization: Bearer <secret>\")");
}

// A service process with its own scratch home; `argv` may put env(1) in
// front to set a variable to the empty string, which the process helper
// cannot (it unsets variables given empty).
class BindHostService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the path has to sit in a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quavix-bind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    // The process object goes before the directory, which is the child's HOME, TMPDIR and data
    // directory. The error_code overload keeps a failed removal from throwing.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  // Replaces `process_`, which owns the child, so a reference returned by an earlier call must not
  // be used after the next one.
  ChildProcess& start(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    // insert leaves keys that are already present alone, so a test's own values win over these.
    // Port 0 lets the system pick a free port, which listening_port() then reads from the output.
    env.insert({{"QUAVIX_API_PORT", "0"},
                {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                {"HOME", scratch_},
                {"TMPDIR", scratch_},
                {"QUAVIX_DATA_DIR", scratch_ + "/data"}});
    process_ = std::make_unique<ChildProcess>(std::move(argv), std::move(env));
    return *process_;
  }
  // Waits for the listening line; returns the port it names (0 when none came).
  int listening_port(ChildProcess& process, const std::string& address) {
    const auto line = process.wait_for_line("listening on http://" + address + ":");
    if (!line) return 0;
    return std::stoi(line->substr(line->rfind(':') + 1));
  }

  std::string scratch_;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(BindHostService, LocalhostAndAnEmptyValueListenOnTheLoopbackAddress) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };
  const Row rows[] = {
      {"localhost", {BACKEND_BINARY}, {{"QUAVIX_API_HOST", "localhost"}}},
      {"empty", {"/usr/bin/env", "QUAVIX_API_HOST=", BACKEND_BINARY}, {}},
      {"blanks", {BACKEND_BINARY}, {{"QUAVIX_API_HOST", "  "}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess& service = start(row.argv, row.env);
    const int port = listening_port(service, "127.0.0.1");
    // A port of 0 means no listening line for this address came, so the request below would have
    // nothing to reach.
    ASSERT_NE(port, 0) << service.output();
    EXPECT_EQ(testing_support::http_request(port, "GET", "/api/v1/health").status, 200);
    EXPECT_EQ(service.output().find("WARNING: QUAVIX_API_HOST"), std::string::npos) << service.output();
    EXPECT_EQ(service.stop(SIGTERM), 0);
  }
}

TEST_F(BindHostService, AnOpenAddressWithoutATokenIsWarnedAboutAtStart) {
  const std::string warning =
      "[backend] WARNING: QUAVIX_API_HOST 0.0.0.0 is reachable from the network and no token is set";
  ChildProcess& open = start({BACKEND_BINARY}, {{"QUAVIX_API_HOST", "0.0.0.0"}});
  const int port = listening_port(open, "0.0.0.0");
  ASSERT_NE(port, 0) << open.output();
  EXPECT_TRUE(open.wait_for_line(warning)) << open.output();
  EXPECT_EQ(testing_support::http_request(port, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(open.stop(SIGTERM), 0);

  // This start destroys the first process object, so `open` is dangling from here on.
  ChildProcess& guarded =
      start({BACKEND_BINARY}, {{"QUAVIX_API_HOST", "0.0.0.0"}, {"QUAVIX_API_TOKEN", "s3cret"}});
  ASSERT_NE(listening_port(guarded, "0.0.0.0"), 0) << guarded.output();
  EXPECT_EQ(guarded.output().find("QUAVIX_API_HOST 0.0.0.0 is reachable"), std::string::npos)
      << guarded.output();
  EXPECT_EQ(guarded.stop(SIGTERM), 0);
}

TEST_F(BindHostService, AnUnresolvableNameStopsTheStartWithItsName) {
  ChildProcess& service = start({BACKEND_BINARY}, {{"QUAVIX_API_HOST", "no-such-host.invalid"}});
  // The start must end by itself with exit code 2; no signal is sent.
  EXPECT_EQ(service.wait_exit(), 2);
  EXPECT_NE(service.output().find("[backend] ERROR: QUAVIX_API_HOST 'no-such-host.invalid' is neither an "
                                  "address nor a host name that resolves"),
            std::string::npos)
      << service.output();
}

}  // namespace
}  // namespace app
