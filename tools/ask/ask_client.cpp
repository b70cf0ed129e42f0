#include "ask_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/arguments.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"
#include "net/http_client.hpp"

namespace ask {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds POLL_INTERVAL{150};

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(core::expand_user(path), error);
  return error ? path : absolute.lexically_normal().string();
}

class ServiceClient {
 public:
  explicit ServiceClient(const AskOptions& options)
      : base_(fmt::format("http://{}:{}/api/v1", options.host, options.port)), token_(options.token) {}

  Json post(const std::string& path, const Json& body) const {
    return send("POST", path, core::compact_json(body));
  }
  Json get(const std::string& path) const { return send("GET", path, {}); }

 private:
  Json send(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest request{.method = method, .url = base_ + path, .body = std::move(body)};
    request.timeout = std::chrono::seconds(30);
    request.headers.emplace_back("Content-Type", "application/json");
    if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
    return net::http_send_json(request);
  }

  std::string base_;
  std::string token_;
};

// The `detail` of an error answer, or its body.
std::string error_detail(const net::HttpStatusError& error) {
  const std::optional<Json> body = core::parse_json(error.response().body);
  if (body && body->is_object() && body->contains("detail")) {
    const Json& detail = (*body)["detail"];
    return detail.is_string() ? detail.get<std::string>() : core::compact_json(detail);
  }
  return error.response().body;
}

}  // namespace

std::string usage() {
  return "usage: quavix-ask CLIP INSTRUCTION [options]\n"
         "Asks the running service about a MIDI clip, or for an edit of it.\n"
         "  --intent question|edit|both   skip the intent classifier\n"
         "  --context FILE                another clip of the same piece (repeatable)\n"
         "  --reasoning none|low|medium|high\n"
         "  --humanize                    keep the model's timing (default: snap to the grid)\n"
         "  --output-stem NAME            file name of the written clip\n"
         "  --logic-names                 name notes the Logic way (60 = C3)\n"
         "  --json                        print the whole result as JSON\n"
         "  --host HOST --port PORT --token TOKEN\n"
         "                                where the service listens (default: QUAVIX_API_HOST,\n"
         "                                QUAVIX_API_PORT, QUAVIX_API_TOKEN, as the service reads them)\n"
         "  --help, --version\n"
         "Exit status: 0 done, 1 the job failed or the service refused the request,\n"
         "2 usage, 3 the service cannot be reached, 130 canceled with Ctrl-C.\n";
}

ParsedOptions parse_arguments(const std::vector<std::string>& arguments, std::ostream& out,
                              std::ostream& errors) {
  const cli::Syntax syntax{
      .program = "quavix-ask",
      .usage = usage(),
      .options = {{.name = "--intent", .value_name = "INTENT", .choices = {"question", "edit", "both"}},
                  {.name = "--context", .value_name = "FILE"},
                  {.name = "--reasoning",
                   .value_name = "LEVEL",
                   .choices = {"none", "low", "medium", "high"}},
                  {.name = "--humanize"},
                  {.name = "--output-stem", .value_name = "NAME"},
                  {.name = "--logic-names"},
                  {.name = "--json"},
                  {.name = "--host", .value_name = "HOST"},
                  {.name = "--port", .value_name = "PORT"},
                  {.name = "--token", .value_name = "TOKEN"}},
      .arguments = {"CLIP", "INSTRUCTION"}};
  const cli::Parsed parsed = cli::parse(syntax, arguments, out, errors);
  if (!parsed.arguments) return {std::nullopt, parsed.exit_status};
  const cli::Arguments& given = *parsed.arguments;

  AskOptions options;
  options.host = given.value("--host").value_or(core::env_trimmed("QUAVIX_API_HOST"));
  if (options.host.empty()) options.host = "127.0.0.1";
  options.port = given.value("--port").value_or(core::env_trimmed("QUAVIX_API_PORT"));
  if (options.port.empty()) options.port = "8765";
  options.token = given.value("--token").value_or(core::env_trimmed("QUAVIX_API_TOKEN"));
  const std::optional<unsigned long long> port = core::parse_whole_number(options.port);
  if (!port || *port == 0 || *port > 65535) {
    const std::string problem = "invalid port '" + options.port + "' (a number from 1 to 65535" +
                                (given.has("--port") ? ")" : ", from QUAVIX_API_PORT)");
    return {std::nullopt, cli::usage_error(syntax, problem, errors)};
  }
  options.intent = given.value("--intent");
  for (const std::string& path : given.values("--context"))
    options.context_paths.push_back(absolute_path(path));
  options.reasoning_level = given.value("--reasoning").value_or("none");
  if (given.has("--humanize")) options.quantize_policy = "humanize";
  options.output_stem = given.value("--output-stem");
  if (given.has("--logic-names")) options.pitch_naming = "logic";
  options.json = given.has("--json");
  options.clip = absolute_path(given.positional()[0]);
  options.instruction = given.positional()[1];
  return {std::move(options), EXIT_OK};
}

Json request_body(const AskOptions& options) {
  Json body = {{"file_path", options.clip},
               {"instructions", options.instruction},
               {"context_midi_paths", options.context_paths},
               {"reasoning_level", options.reasoning_level},
               {"quantize_policy", options.quantize_policy},
               {"pitch_naming", options.pitch_naming}};
  if (options.intent) body["forced_intent"] = *options.intent;
  if (options.output_stem) body["output_stem"] = *options.output_stem;
  return body;
}

std::string describe_result(const Json& result) {
  std::string out;
  if (const auto text = result.find("assistant_text"); text != result.end() && text->is_string())
    out += text->get<std::string>() + "\n";
  if (const auto summary = result.find("edit_summary"); summary != result.end() && summary->is_string())
    out += "Edit: " + summary->get<std::string>() + "\n";
  if (const auto path = result.find("output_path"); path != result.end() && path->is_string())
    out += "Wrote " + path->get<std::string>() + "\n";
  if (const auto tracks = result.find("track_creation_requests");
      tracks != result.end() && tracks->is_array()) {
    for (const Json& track : *tracks)
      out += fmt::format("Wrote {} (new {} track \"{}\")\n", track.value("output_path", ""),
                         track.value("role", ""), track.value("track_name", ""));
  }
  if (out.empty()) out = fmt::format("Intent: {} (nothing to show)\n", result.value("intent", "?"));
  return out;
}

int run_ask(const AskOptions& options, std::ostream& out, std::ostream& progress, std::ostream& errors,
            const std::atomic<bool>& interrupted) {
  const ServiceClient service(options);
  std::string job_id;
  try {
    job_id = service.post("/ai/openai/process", request_body(options)).at("job_id").get<std::string>();
    for (std::size_t seen = 0;;) {
      if (interrupted.load()) {
        service.post("/jobs/" + job_id + "/cancel", Json::object());
        errors << "quavix-ask: canceled job " << job_id << "\n";
        return EXIT_INTERRUPTED;
      }
      const Json page = service.get(fmt::format("/jobs/{}/events-since/{}", job_id, seen));
      for (const Json& event : page.at("events")) {
        ++seen;
        const std::string type = event.value("type", "");
        if (type == "log") {
          progress << event.value("message", "") << std::endl;
        } else if (type == "done") {
          const Json& result = event.contains("result") ? event["result"] : Json(nullptr);
          out << (options.json ? result.dump(2) + "\n" : describe_result(result));
          return EXIT_OK;
        } else if (type == "error") {
          errors << "quavix-ask: " << event.value("error", event.value("message", "job failed")) << "\n";
          return EXIT_JOB_FAILED;
        }
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  } catch (const net::HttpStatusError& error) {
    errors << "quavix-ask: the service refused the request (" << error.status()
           << "): " << error_detail(error) << "\n";
    return EXIT_JOB_FAILED;
  } catch (const net::TransportError& error) {
    errors << "quavix-ask: cannot reach the service at " << options.host << ":" << options.port << ": "
           << error.what() << "\n";
    return EXIT_UNREACHABLE;
  } catch (const std::exception& error) {
    errors << "quavix-ask: unexpected answer from the service: " << error.what() << "\n";
    return EXIT_JOB_FAILED;
  }
}

}  // namespace ask
