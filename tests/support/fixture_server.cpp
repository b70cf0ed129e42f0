// A test-only build of the service: every product route plus /test routes
// that create scripted jobs, fail on purpose, validate a sample model and
// serve a page for the browser test. Never part of the product.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/service.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/job_store.hpp"

namespace {

using core::Json;

// Body of POST /test/jobs and, stored as the job's input, the script that run_script plays. Both
// read the fields by name without checking that they are there, so a field added here needs a
// default too. A null "fail" means the job succeeds.
const http::ModelPtr SCRIPT_MODEL = http::Model::make({
    http::Field::string("operation").default_to("openai_process"),
    http::Field::list("lines", http::Field::string("")).default_to(Json::array()),
    http::Field::integer("delay_ms").minimum(0).maximum(10000).default_to(0),
    http::Field::integer("start_delay_ms").minimum(0).maximum(60000).default_to(0),
    http::Field::any("result").default_to(Json::object()),
    http::Field::string("fail").default_to(nullptr),
    http::Field::boolean("wait_for_cancel").default_to(false),
    http::Field::string("policy").one_of({"silent", "record"}).default_to("silent"),
});

// Covers one kind of rule per field: required, choice, lower bound, list limit and nested object.
// "nested" may be left out, but an object given there must carry "bpm".
const http::ModelPtr SAMPLE_MODEL = http::Model::make({
    http::Field::string("midi_path").required(),
    http::Field::string("mode").one_of({"edit", "ask"}).default_to("edit"),
    http::Field::integer("count").minimum(1).default_to(1),
    http::Field::boolean("flag").default_to(false),
    http::Field::list("tags", http::Field::string("")).max_items(2).default_to(Json::array()),
    http::Field::object("nested", http::Model::make({http::Field::number("bpm").required()}))
        .default_to(nullptr),
});

// The latest report posted by a test page. It has no lock: the two routes that touch it both use
// Execution::loop, and moving either to a worker would call for one.
Json g_browser_report;

// Slow handlers held on named gates until the test opens them, so a test sees
// the workers busy for as long as it needs instead of for a guessed time.
class SlowGates {
 public:
  // Holds the calling worker until `gate` opens (at most 30 s).
  void hold(const std::string& gate) {
    std::unique_lock lock(mutex_);
    // Counted under the same lock that the wait releases, so a test that sees this handler in
    // held() knows it is already waiting or about to pass an open gate.
    ++held_[gate];
    // The predicate is tested before sleeping, so a gate opened earlier lets the caller straight
    // through. It also sends a waiter back to sleep when another gate was opened. The result is
    // ignored: after 30 s the handler continues as if the gate had opened.
    opened_.wait_for(lock, std::chrono::seconds(30), [&] { return open_.contains(gate); });
    --held_[gate];
  }
  // Lets every handler held on `gate` go, and any that come later.
  void open(const std::string& gate) {
    {
      // Names are never taken out of the set, so a gate stays open for the life of the process. A
      // test that wants to hold handlers again needs a new gate name.
      std::lock_guard lock(mutex_);
      open_.insert(gate);
    }
    // One condition variable serves all gates, so everyone must be woken: notify_one could pick a
    // waiter of another gate and leave the right one asleep.
    opened_.notify_all();
  }
  // Returns how many handlers `gate` holds now.
  int held(const std::string& gate) {
    std::lock_guard lock(mutex_);
    // Indexing adds a zero entry for a gate not seen before, so even this query changes the map
    // and needs the lock.
    return held_[gate];
  }

 private:
  // Guards both held_ and open_.
  std::mutex mutex_;
  std::condition_variable opened_;
  std::map<std::string, int> held_;
  std::set<std::string> open_;
};

SlowGates g_slow_gates;

// Plays the script in a job's input: start delay, lines, optional wait for cancellation, a last
// delay, then the failure or the result. With start_delay_ms 100, delay_ms 20 and two lines,
// progress comes at about 120 and 140 ms and the outcome at about 160 ms.
Json run_script(jobs::JobContext& context) {
  const Json& input = context.input();
  const auto delay = std::chrono::milliseconds(input["delay_ms"].get<int>());
  std::this_thread::sleep_for(std::chrono::milliseconds(input["start_delay_ms"].get<int>()));
  for (const auto& line : input["lines"]) {
    std::this_thread::sleep_for(delay);
    context.progress(line.get<std::string>());
  }
  if (input["wait_for_cancel"].get<bool>()) {
    // Bounds the wait, so a job that is never canceled still ends after about 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!context.canceled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    context.progress("work noticed the cancellation");
  }
  // Applies even without lines, so delay_ms alone is enough to keep a job running for a while.
  std::this_thread::sleep_for(delay);
  // Checked last, so a failing job has already reported its lines.
  if (!input["fail"].is_null()) throw std::runtime_error(input["fail"].get<std::string>());
  return input["result"];
}

void mount_test_routes(http::Router& router, app::Services& services) {
  using http::Execution;
  using http::TokenCheck;
  // Answers with the job id without waiting for the script. The handler keeps a reference to the
  // job runner, which must therefore outlive the router.
  router.add(
      "POST", "/test/jobs", TokenCheck::bearer, Execution::loop,
      [&runner = services.job_runner](http::RequestContext& ctx) {
        auto job = runner.store().create_job(ctx.body["operation"].get<std::string>(), ctx.body);
        jobs::JobOptions options;
        // The model admits only "silent" and "record", so the other branch stands for "silent".
        options.cancel_policy = ctx.body["policy"] == "record" ? jobs::CancelPolicy::record_outcome
                                                               : jobs::CancelPolicy::stop_silently;
        options.failure_log = "scripted job failed";
        runner.schedule_background_job(job, run_script, options);
        return http::Response::json({{"job_id", job->job_id}});
      },
      SCRIPT_MODEL);
  // Echoes the body as the handler receives it, so a test can compare it with what it sent.
  router.add(
      "POST", "/test/model", TokenCheck::bearer, Execution::loop,
      [](http::RequestContext& ctx) { return http::Response::json(ctx.body); }, SAMPLE_MODEL);
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  router.add("GET", "/test/boom", TokenCheck::none, Execution::loop,
             [](http::RequestContext&) -> http::Response { throw std::logic_error("boom on purpose"); });
  // GET /test/slow?gate=NAME holds a worker until POST /test/slow/open?gate=NAME;
  // GET /test/slow/held?gate=NAME counts the workers held there.
  router.add("GET", "/test/slow", TokenCheck::none, Execution::worker, [](http::RequestContext& ctx) {
    g_slow_gates.hold(ctx.request.query_param("gate").value_or(""));
    return http::Response::json({{"slow", true}});
  });
  // Runs on the loop, not on a worker: with every worker held at a gate, an open request that
  // needed one would have to wait for a hold to time out.
  router.add("POST", "/test/slow/open", TokenCheck::none, Execution::loop, [](http::RequestContext& ctx) {
    g_slow_gates.open(ctx.request.query_param("gate").value_or(""));
    return http::Response::json({{"open", true}});
  });
  router.add("GET", "/test/slow/held", TokenCheck::none, Execution::loop, [](http::RequestContext& ctx) {
    return http::Response::json({{"held", g_slow_gates.held(ctx.request.query_param("gate").value_or(""))}});
  });
  // The page follows the job's events and posts them all once "done" or "error" arrives. The token
  // travels in the query because EventSource cannot set request headers. The source is closed
  // explicitly, since a browser reconnects when a stream ends.
  router.add("GET", "/test/page", TokenCheck::none, Execution::loop, [](http::RequestContext& ctx) {
    http::Response response;
    response.content_type = "text/html; charset=utf-8";
    const std::string job_id = ctx.request.query_param("job").value_or("");
    const std::string token = ctx.request.query_param("token").value_or("");
    response.body = R"(<!doctype html><html><body><script>
const received = [];
const source = new EventSource('/api/v1/jobs/)" +
                    job_id + R"(/events?token=)" + token + R"(');
source.onmessage = (e) => {
  const event = JSON.parse(e.data);
  received.push(event);
  if (event.type === 'done' || event.type === 'error') {
    source.close();
    fetch('/api/v1/test/report', {method: 'POST', body: JSON.stringify({events: received})});
  }
};
</script></body></html>)";
    return response;
  });
  // The docs page in a frame of the same origin, driven as a user would:
  // wait for the operations, open GET /version, execute it, report.
  router.add("GET", "/test/docs-harness", TokenCheck::none, Execution::loop, [](http::RequestContext&) {
    http::Response response;
    response.content_type = "text/html; charset=utf-8";
    // Each until() polls up to 1200 times at 50 ms, so a step gives up after about 60 s. A failure
    // lands in report.error, and the fetch sits after the try block so that a report is sent
    // either way. Reading the frame's document works only while both pages share an origin.
    response.body = R"(<!doctype html><html><body><script>
const frame = document.createElement('iframe');
frame.style.width = '1400px';
frame.style.height = '3000px';
frame.src = '/api/v1/docs';
document.body.appendChild(frame);
const report = {violations: []};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(test, what) {
  for (let i = 0; i < 1200; ++i) {
    const value = test();
    if (value) return value;
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what);
}
(async () => {
  try {
    // The frame's first document is an empty one; wait for the page itself.
    const doc = await until(() => frame.contentWindow.location.pathname === '/api/v1/docs' &&
                                  frame.contentDocument.readyState === 'complete' && frame.contentDocument,
                            'the page');
    doc.addEventListener('securitypolicyviolation', (e) => report.violations.push(e.blockedURI + ' ' + e.violatedDirective));
    await until(() => doc.querySelectorAll('.opblock-summary-path').length > 0, 'the operations');
    report.title = (doc.querySelector('.info .title') || {}).textContent || null;
    report.operations = [...doc.querySelectorAll('.opblock')].map((block) =>
        ((block.querySelector('.opblock-summary-method') || {}).textContent || '') + ' ' +
        block.querySelector('.opblock-summary-path').getAttribute('data-path'));
    const block = [...doc.querySelectorAll('.opblock')].find((b) =>
        b.querySelector('.opblock-summary-path').getAttribute('data-path') === '/api/v1/version');
    (block.querySelector('.opblock-summary-control') || block.querySelector('.opblock-summary')).click();
    const execute = await until(() => block.querySelector('button.execute'), 'the Execute button');
    execute.click();
    const status = await until(() => block.querySelector('.live-responses-table tr.response .response-col_status'), 'the answer');
    report.status = status.textContent.trim();
    const body = block.querySelector('.live-responses-table .response-col_description pre');
    report.body = body ? body.textContent : null;
  } catch (error) {
    report.error = String(error);
  }
  fetch('/api/v1/test/report', {method: 'POST', body: JSON.stringify(report)});
})();
</script></body></html>)";
    return response;
  });
  router.add("POST", "/test/report", TokenCheck::none, Execution::loop, [](http::RequestContext& ctx) {
    // Parsed by hand, as the route has no model. Text that is not valid JSON is stored as null,
    // and each post replaces the report before it.
    g_browser_report = core::parse_json(ctx.request.body).value_or(Json(nullptr));
    return http::Response::json({{"ok", true}});
  });
  // Lets the test process fetch what the browser posted, wrapped under "report".
  router.add("GET", "/test/report", TokenCheck::none, Execution::loop, [](http::RequestContext&) {
    return http::Response::json({{"report", g_browser_report}});
  });
}

}  // namespace

int main() {
  return app::run_service(mount_test_routes);
}
