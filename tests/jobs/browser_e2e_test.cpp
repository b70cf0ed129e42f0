// A real browser against the service: headless Chromium follows a job
// stream with the token in the query, and a web site's page, with its
// sandboxed and data: frames, reaches no route.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/chromium.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using core::Json;
using testing_support::find_chromium;
using testing_support::HeadlessChromium;
using testing_support::http_request;

// A web site of its own on a loopback port: GET / answers `page`, POST
// /report keeps the body for wait_for_report, anything else is 404.
class WebSite {
 public:
  explicit WebSite(std::string page) : page_(std::move(page)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    do_accept();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~WebSite() {
    loop_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  std::optional<Json> wait_for_report(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!reported_.wait_for(lock, timeout, [this] { return report_.has_value(); })) return std::nullopt;
    return core::parse_json(*report_);
  }

 private:
  void do_accept() {
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      answer(socket);
      do_accept();
    });
  }

  // One request per connection, read and answered in place: the pages are tiny.
  void answer(boost::asio::ip::tcp::socket& socket) {
    namespace bhttp = boost::beast::http;
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    boost::system::error_code error;
    bhttp::read(socket, buffer, request, error);
    if (error) return;
    bhttp::response<bhttp::string_body> response(bhttp::status::ok, request.version());
    response.keep_alive(false);
    if (request.method() == bhttp::verb::get && request.target() == "/") {
      response.set(bhttp::field::content_type, "text/html; charset=utf-8");
      response.body() = page_;
    } else if (request.method() == bhttp::verb::post && request.target() == "/report") {
      std::lock_guard lock(mutex_);
      report_ = request.body();
      reported_.notify_all();
    } else {
      response.result(bhttp::status::not_found);
    }
    response.prepare_payload();
    bhttp::write(socket, response, error);
  }

  std::string page_;
  boost::asio::io_context loop_;
  boost::asio::ip::tcp::acceptor acceptor_{loop_};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::string> report_;
};

TEST(Browser, EventSourceFollowsAJobWithTheTokenInTheQuery) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  auto server = testing_support::start_server(FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", "browser-token"}});
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer browser-token"}};
  auto created = http_request(
      server.port, "POST", "/api/v1/test/jobs", auth,
      Json{{"lines", {"first", "\xC3\xA9t\xC3\xA9"}}, {"delay_ms", 300}, {"result", {{"midi", "out.mid"}}}}
          .dump());
  const std::string job_id = created.json()["job_id"];

  Json report;
  {
    HeadlessChromium browser(chromium, "http://127.0.0.1:" + std::to_string(server.port) +
                                           "/api/v1/test/page?job=" + job_id + "&token=browser-token");
    for (int i = 0; i < 600; ++i) {
      report = http_request(server.port, "GET", "/api/v1/test/report").json()["report"];
      if (!report.is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(report.is_null()) << "no report from the browser:\n" << browser.output();
  }
  std::vector<std::string> types;
  for (const auto& event : report["events"])
    types.push_back(event["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"status", "status", "log", "log", "done"}));
  EXPECT_EQ(report["events"][3]["message"], "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(report["events"][4]["result"]["midi"], "out.mid");
  EXPECT_TRUE(server.process->wait_for_line("GET /api/v1/jobs/" + job_id + "/events -> 200"));
}

// What a web site tries: re-point the watch folder (a preflighted PUT), start
// watching with a simple POST the browser sends without asking, and read the
// status; from the page itself and from a sandboxed and a data: frame, whose
// origin is opaque ("null"). Each context reports how each call ended.
const char* const HOSTILE_PAGE = R"(<!doctype html><html><body><script>
async function probe(service, folder) {
  const results = {};
  const attempt = async (name, url, init) => {
    try {
      const response = await fetch(url, init);
      results[name] = response.type === 'opaque' ? 'opaque' : response.status;
    } catch (error) {
      results[name] = 'blocked';
    }
  };
  await attempt('repoint', service + '/settings/watch', {method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({watch_folder: folder, output_format: 'midi'})});
  await attempt('start', service + '/watch/start', {method: 'POST', mode: 'no-cors', body: '{}'});
  await attempt('read', service + '/watch/status', {});
  return results;
}
const service = SERVICE, folder = FOLDER, report = {};
function take(name, results) {
  report[name] = results;
  if (report.page && report.sandboxed && report.data)
    fetch('/report', {method: 'POST', body: JSON.stringify(report)});
}
window.addEventListener('message', (event) => take(event.data.frame, event.data.results));
const frameText = (name) => '<script>(' + probe.toString() + ')(' + JSON.stringify(service) + ', ' +
    JSON.stringify(folder) + ').then((results) => parent.postMessage({frame: "' + name +
    '", results}, "*"));</scr' + 'ipt>';
const sandboxed = document.createElement('iframe');
sandboxed.sandbox = 'allow-scripts';
sandboxed.srcdoc = frameText('sandboxed');
document.body.appendChild(sandboxed);
const data = document.createElement('iframe');
data.src = 'data:text/html,' + encodeURIComponent(frameText('data'));
document.body.appendChild(data);
probe(service, folder).then((results) => take('page', results));
</script></body></html>)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Browser, AWebSiteAndItsOpaqueFramesReachNoRoute) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  // No token: the default, where only the Origin check stands between a page and the routes.
  auto server = testing_support::start_server(
      FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", ""}, {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  const std::filesystem::path folder = std::filesystem::path(server.scratch_dir) / "exports";
  std::filesystem::create_directories(folder);
  const std::string service = "http://127.0.0.1:" + std::to_string(server.port) + "/api/v1";
  WebSite site(replaced(replaced(HOSTILE_PAGE, "SERVICE", Json(service).dump()), "FOLDER",
                        Json(folder.string()).dump()));
  // The site's name resolves to this computer, as a web site's name rebound
  // there or a page on the LAN would; its origin is not a loopback one.
  const std::string site_origin = "http://site.example:" + std::to_string(site.port());

  std::optional<Json> report;
  {
    HeadlessChromium browser(chromium, site_origin + "/",
                             {"--host-resolver-rules=MAP site.example 127.0.0.1", "--no-proxy-server"});
    report = site.wait_for_report(std::chrono::seconds(60));
    ASSERT_TRUE(report) << "no report from the browser:\n" << browser.output();
  }
  for (const char* context : {"page", "sandboxed", "data"}) {
    SCOPED_TRACE(context);
    EXPECT_EQ((*report)[context]["repoint"], "blocked");
    EXPECT_EQ((*report)[context]["read"], "blocked");
  }
  // Every call reached the service and was refused there, not by the browser.
  for (const std::string& line :
       {"refused OPTIONS /api/v1/settings/watch: Origin '" + site_origin + "' is not allowed",
        "refused POST /api/v1/watch/start: Origin '" + site_origin + "' is not allowed",
        std::string("refused OPTIONS /api/v1/settings/watch: Origin 'null' is not allowed"),
        std::string("refused POST /api/v1/watch/start: Origin 'null' is not allowed"),
        std::string("refused GET /api/v1/watch/status: Origin 'null' is not allowed")}) {
    EXPECT_TRUE(server.process->wait_for_line(line)) << line;
  }
  const Json status = http_request(server.port, "GET", "/api/v1/watch/status").json();
  EXPECT_NE(status["watch_folder"], folder.string());
  EXPECT_EQ(status["watching_requested"], false);
  EXPECT_EQ(server.process->output().find("updated watch settings"), std::string::npos);
  EXPECT_EQ(server.process->output().find("started watch runtime"), std::string::npos);
}

}  // namespace
