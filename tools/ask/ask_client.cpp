/*
 * Turns a command line into one request to a running HTTP service, follows the job that answers
 * it, and reports the outcome as text and an exit status. parse_arguments builds the AskOptions,
 * load_instruction then fills in an instruction that comes from a file or standard input, and
 * run_ask does the rest. It checks the clips, records the output folder, posts the request and
 * gives the job id to follow_job, which reads events until the job ends or the user interrupts.
 * Results go to the output stream, progress and problems to the ProgressDisplay. Errors thrown on
 * the way become exit statuses in run_ask.
 */
#include "ask_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "cli/arguments.hpp"
#include "cli/streams.hpp"
#include "clip_summary.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"
#include "event_stream.hpp"
#include "midi/payload.hpp"
#include "net/http_client.hpp"
#include "playback.hpp"

namespace ask {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The clip paths go to the service as text, and a relative path or "~" would depend on who reads
// it, so they are made absolute here. Normalising works on the text alone: from /home/x,
// "../a/./b.mid" becomes "/home/a/b.mid", and symbolic links stay as they are. If the absolute
// path cannot be formed, the path is returned as typed.
std::string absolute_path(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(core::expand_user(path), error);
  return error ? path : absolute.lexically_normal().string();
}

// Sends the short JSON requests: post and get both go through send, which adds the base address,
// the timeout and the token. Failures leave as exceptions, which run_ask sorts into exit statuses.
// The event stream does not pass through here; follow_job takes just its address from url().
class ServiceClient {
 public:
  explicit ServiceClient(const AskOptions& options)
      : base_(fmt::format("http://{}:{}/api/v1", options.host, options.port)), token_(options.token) {}

  Json post(const std::string& path, const Json& body) const {
    return send("POST", path, core::compact_json(body));
  }
  Json get(const std::string& path) const { return send("GET", path, {}); }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  Json send(const std::string& method, const std::string& path, std::string body) const {
    net::HttpRequest request{.method = method, .url = base_ + path, .body = std::move(body)};
    request.timeout = std::chrono::seconds(30);
    request.headers.emplace_back("Content-Type", "application/json");
    // With no token configured the header is left out altogether, rather than sent as a bare
    // "Bearer ".
    if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
    return net::http_send_json(request);
  }

  std::string base_;
  std::string token_;
};

// The `detail` of an error answer, or its body. A list of refused fields
// is told as "field: why; ..." without the values that were refused, which
// may be as long as the request.
std::string error_detail(const std::string& text) {
  const std::optional<Json> body = core::parse_json(text);
  // Text that is not a JSON object with a "detail" is shown unchanged. This check must come before
  // the lookup below, which needs the key to exist because the object is const.
  if (!body || !body->is_object() || !body->contains("detail")) return text;
  const Json& detail = (*body)["detail"];
  if (detail.is_string()) return detail.get<std::string>();
  std::string fields;
  // A detail that is neither a string nor an array makes this loop run over an empty array, so
  // fields stays empty and the detail is returned as compact JSON.
  for (const Json& problem : detail.is_array() ? detail : Json::array()) {
    const Json loc = problem.is_object() ? problem.value("loc", Json::array()) : Json::array();
    // One entry without a text "msg" or a non-empty "loc" array gives up the whole summary,
    // including the fields gathered so far, so that no entry is dropped silently.
    if (!problem.is_object() || !problem.contains("msg") || !problem["msg"].is_string() || !loc.is_array() ||
        loc.empty())
      return core::compact_json(detail);
    // The last element of loc names the field: loc ["body", "port"] with msg "too big" gives
    // "port: too big". A numeric element, such as a list index, is written as its number.
    const Json& field = loc.back();
    fields += (fields.empty() ? "" : "; ") + (field.is_string() ? field.get<std::string>() : field.dump()) +
              ": " + problem["msg"].get<std::string>();
  }
  return fields.empty() ? core::compact_json(detail) : fields;
}

}  // namespace

// The options and exit statuses told here are kept by hand beside the syntax table in
// parse_arguments and the EXIT_ values returned below, so a change to one needs the same change in
// the other.
std::string usage() {
  return "usage: quavix-ask CLIP INSTRUCTION [options]\n"
         "       quavix-ask CLIP --file FILE [options]\n"
         "Asks the running service about a MIDI clip, or for an edit of it.\n"
         "INSTRUCTION \"-\" reads the instruction from standard input.\n"
         "  --file FILE                   read the instruction from FILE (\"-\": standard input)\n"
         "  --intent question|edit|both   skip the intent classifier\n"
         "  --context FILE                another clip of the same piece (repeatable)\n"
         "  --reasoning none|low|medium|high\n"
         "  --humanize                    keep the model's timing (default: snap to the grid)\n"
         "  --output-stem NAME            file name of the written clip\n"
         "  --logic-names                 name notes the Logic way (60 = C3)\n"
         "  --demo                        let the service answer from its demo cache when it\n"
         "                                holds this request (no model call, no key needed)\n"
         "  --json                        print the whole result as JSON\n"
         "  --show                        after an edit, draw the clip before and after as piano\n"
         "                                rolls, with what changed marked\n"
         "  --play                        after an edit, render it with a General MIDI soundfont\n"
         "                                and play it (aplay, paplay or pw-play; else say where)\n"
         "  --usage                       also what the request's model calls used: calls,\n"
         "                                tokens (cached among them) and seconds\n"
         "  --quiet, -q                   no progress lines: the answer, the files and problems\n"
         "  --verbose, -v                 also the job, the service's address and the counts of\n"
         "                                what changed, note by note\n"
         "  --host HOST --port PORT --token TOKEN\n"
         "                                where the service listens (default: QUAVIX_API_HOST,\n"
         "                                QUAVIX_API_PORT, QUAVIX_API_TOKEN, as the service reads them)\n"
         "  --help, --version\n"
         "Progress goes to standard error: on a terminal with a live line naming the stage\n"
         "and the time so far (coloured unless NO_COLOR is set); in a pipe, plain lines.\n"
         "Exit status:\n"
         "  0    done: the answer, the files written and what changed in them\n"
         "  1    the job failed (a missing or refused key, a model or clip problem)\n"
         "  2    usage: a bad option or value, or a clip that does not exist\n"
         "  3    the service cannot be reached, or the connection to it broke\n"
         "  4    the service refused the request (wrong token, invalid request)\n"
         "  130  canceled with Ctrl-C (the job is canceled too); 129 on SIGHUP, 143 on SIGTERM\n";
}

// Returns either the options with EXIT_OK, or no options and the status to exit with. The
// instruction may still be unread at the end: when instruction_from is set, load_instruction has
// to run before the request is built.
ParsedOptions parse_arguments(const std::vector<std::string>& arguments, std::ostream& out,
                              std::ostream& errors) {
  // INSTRUCTION is optional in the syntax because --file can take its place. The table cannot
  // express that exactly one of the two is needed, so the checks after parsing do.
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
                  {.name = "--demo"},
                  {.name = "--json"},
                  {.name = "--file", .value_name = "FILE"},
                  {.name = "--show"},
                  {.name = "--play"},
                  {.name = "--usage"},
                  {.name = "--quiet", .short_name = "-q"},
                  {.name = "--verbose", .short_name = "-v"},
                  {.name = "--host", .value_name = "HOST"},
                  {.name = "--port", .value_name = "PORT"},
                  {.name = "--token", .value_name = "TOKEN"}},
      .arguments = {"CLIP", "[INSTRUCTION]"}};
  const cli::Parsed parsed = cli::parse(syntax, arguments, out, errors);
  // No arguments means there is nothing to run, and the parser's own exit status is passed on.
  if (!parsed.arguments) return {std::nullopt, parsed.exit_status};
  const cli::Arguments& given = *parsed.arguments;
  const bool instruction_given = given.positional().size() > 1;
  if (!instruction_given && !given.has("--file"))
    return {std::nullopt, cli::usage_error(syntax, "INSTRUCTION is missing", errors)};
  if (instruction_given && given.has("--file"))
    return {std::nullopt, cli::usage_error(syntax, "give INSTRUCTION or --file, not both", errors)};
  if (given.has("--quiet") && given.has("--verbose"))
    return {std::nullopt, cli::usage_error(syntax, "--quiet and --verbose exclude each other", errors)};

  AskOptions options;
  options.host = given.value("--host").value_or(core::env_trimmed("QUAVIX_API_HOST"));
  if (options.host.empty()) options.host = "127.0.0.1";
  options.port = given.value("--port").value_or(core::env_trimmed("QUAVIX_API_PORT"));
  if (options.port.empty()) options.port = "8765";
  options.token = given.value("--token").value_or(core::env_trimmed("QUAVIX_API_TOKEN"));
  // The port stays text in the options, since it is just pasted into the address; the number is
  // parsed for the range check alone. 0 and 65536 are refused, 1 and 65535 pass.
  const std::optional<unsigned long long> port = core::parse_whole_number(options.port);
  if (!port || *port == 0 || *port > 65535) {
    // The message names QUAVIX_API_PORT when no --port was given, as the user would not find the
    // bad value on the command line.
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
  options.demo_replay = given.has("--demo");
  options.show = given.has("--show");
  options.play = given.has("--play");
  options.usage = given.has("--usage");
  options.verbosity = given.has("--quiet")     ? Verbosity::quiet
                      : given.has("--verbose") ? Verbosity::verbose
                                               : Verbosity::normal;
  options.clip = absolute_path(given.positional()[0]);
  // Exactly one of instruction_from and instruction is set here. The "-" of standard input counts
  // as a source to read later, not as the instruction's text. The source path is not made
  // absolute, because this process reads it itself.
  if (given.has("--file"))
    options.instruction_from = *given.value("--file");
  else if (cli::is_standard_stream(given.positional()[1]))
    options.instruction_from = given.positional()[1];
  else
    options.instruction = given.positional()[1];
  return {std::move(options), EXIT_OK};
}

// Replaces instruction_from by the text it leads to, and does nothing when the instruction came on
// the command line. On failure it reports the problem, leaves the options unchanged and returns
// EXIT_USAGE.
int load_instruction(AskOptions& options, std::istream& in, std::ostream& errors) {
  if (!options.instruction_from) return EXIT_OK;
  const std::string& source = *options.instruction_from;
  const std::string name = cli::is_standard_stream(source) ? "standard input" : source;
  std::error_code error;
  // A folder is told apart before reading so that the message can say so. If the check itself
  // fails, the source counts as no folder and the read below decides.
  const bool folder = !cli::is_standard_stream(source) && fs::is_directory(source, error);
  std::optional<std::string> text = folder ? std::nullopt : cli::read_input(source, in);
  if (!text) {
    errors << "quavix-ask: cannot read the instruction from " << name << (folder ? " (a folder)" : "")
           << "\n";
    return EXIT_USAGE;
  }
  // The line end an editor or echo leaves is no part of the instruction.
  if (text->ends_with("\n")) text->pop_back();
  // The "\n" has to go first for the "\r" of a "\r\n" pair to be at the end. One line end is
  // removed at most: "louder\r\n" becomes "louder", while "louder\n\n" keeps one "\n".
  if (text->ends_with("\r")) text->pop_back();
  // Text of nothing but blanks is refused, but blanks around real text are kept.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
    errors << "quavix-ask: the instruction from " << name << " is empty\n";
    return EXIT_USAGE;
  }
  options.instruction = std::move(*text);
  // source refers to the string inside instruction_from, so it must not be used after this reset.
  // Clearing it also makes a second call do nothing.
  options.instruction_from.reset();
  return EXIT_OK;
}

// Builds the JSON for the process request; load_instruction must have run first, or the
// instruction would be missing from it. An unset intent or output stem is left out rather than
// sent as null.
Json request_body(const AskOptions& options) {
  Json body = {{"file_path", options.clip},
               {"instructions", options.instruction},
               {"context_midi_paths", options.context_paths},
               {"reasoning_level", options.reasoning_level},
               {"quantize_policy", options.quantize_policy},
               {"pitch_naming", options.pitch_naming}};
  if (options.intent) body["forced_intent"] = *options.intent;
  if (options.output_stem) body["output_stem"] = *options.output_stem;
  if (options.demo_replay) body["demo_cache_replay"] = true;
  return body;
}

// Adds a line for each part the result holds, in the order answer, edit, written file, new tracks.
// When none of them is present it names the intent, so the user does not get an empty output.
std::string describe_result(const pipeline::ProcessResult& result) {
  std::string out;
  if (result.assistant_text) out += *result.assistant_text + "\n";
  if (result.edit_summary) out += "Edit: " + *result.edit_summary + "\n";
  if (result.output_path) out += "Wrote " + *result.output_path + "\n";
  if (result.track_creation_requests)
    for (const pipeline::CreatedTrack& track : *result.track_creation_requests)
      out += fmt::format("Wrote {} (new {} track \"{}\")\n", track.output_path, track.role(),
                         track.track_name());
  if (out.empty()) out = fmt::format("Intent: {} (nothing to show)\n", pipeline::intent_name(result.intent));
  return out;
}

// Returns the first path that is not a regular file, the clip before the context clips. A folder
// counts as missing, and so does a path that cannot be examined, because the error code form
// answers false instead of throwing.
std::optional<std::string> missing_file(const AskOptions& options) {
  std::vector<std::string> files{options.clip};
  files.insert(files.end(), options.context_paths.begin(), options.context_paths.end());
  for (const std::string& file : files) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

// Recognises two kinds of key trouble by the wording of the job's error, so a change in that
// wording silently turns the advice off. Other errors give no advice.
std::optional<std::string> failure_advice(const std::string& error, const std::string& provider) {
  constexpr std::string_view MISSING_KEY = " not found in environment or .env";
  // The strict length test ensures that a name stands before the suffix. "OPENAI_RESPONSE_KEY not
  // found in environment or .env" leaves "OPENAI_RESPONSE_KEY", and the advice then speaks of
  // OPENAI_API_KEY, with the role keys mentioned in brackets.
  if (error.size() > MISSING_KEY.size() && error.ends_with(MISSING_KEY)) {
    std::string name = error.substr(0, error.size() - MISSING_KEY.size());
    // A blank or line break means that the text before the suffix is a sentence and not a lone
    // variable name, so it cannot go into an export line.
    if (name.find_first_of(" \n") != std::string::npos) return std::nullopt;
    const bool openai_role = name.starts_with("OPENAI_");
    if (openai_role) name = "OPENAI_API_KEY";
    return fmt::format(
        "To set a key: export {0}=... before starting quavix-backend, or add the line {0}=... to its "
        "src/.env{1}",
        name, openai_role ? " (OPENAI_CLASSIFIER_KEY and OPENAI_RESPONSE_KEY set the two roles apart)" : "");
  }
  for (const int status : {401, 403}) {
    // The pipeline's "OpenAI API request failed (401): ..." or a bare transport failure.
    if (error.find(fmt::format("request failed ({})", status)) == std::string::npos &&
        error.find(fmt::format("HTTP Error {}", status)) == std::string::npos)
      continue;
    // An empty provider, as service_provider returns when it cannot find out, falls to the OpenAI
    // wording.
    const std::string holder =
        provider.starts_with("anthropic")
            ? "ANTHROPIC_API_KEY (ANTHROPIC_RESPONSE_KEY when that is unset), or AWS_BEARER_TOKEN_BEDROCK "
              "when Bedrock routing is on"
            : "OPENAI_RESPONSE_KEY (OPENAI_API_KEY when that is unset; OPENAI_CLASSIFIER_KEY for the intent "
              "step)";
    return fmt::format(
        "The provider refused the key (HTTP {}). It is set by {}, in the service's environment or its "
        "src/.env.",
        status, holder);
  }
  return std::nullopt;
}

namespace {

// The provider the service uses, from its health answer ("" when unknown).
std::string service_provider(const ServiceClient& service) {
  // The provider merely shapes the advice after a failed job, so a failing health request is
  // swallowed here; otherwise its exception would replace the exit status of the job's own error.
  try {
    return service.get("/health").value("llm_provider", "");
  } catch (const std::exception&) {
    return "";
  }
}

// Follows the job's events to its end; returns the exit status.
// What follows the description of an edit: the counts (verbose), the rolls
// (--show) and the playback (--play).
void finish_edit(const pipeline::ProcessResult& result, const AskOptions& options, std::ostream& out,
                 ProgressDisplay& display, const std::atomic<bool>& interrupted) {
  const bool edited = result.output_path && !result.output_path->empty();
  if (edited && options.verbosity == Verbosity::verbose)
    out << diff_counts_line(options.clip, *result.output_path);
  if (edited && options.show)
    out << before_after_rolls(options.clip, *result.output_path, options.pitch_naming, options.colour);
  // Playback can take a while, so the text is pushed out before it starts.
  out.flush();
  if (!options.play) return;
  if (!edited) {
    display.advice("quavix-ask: nothing to play: the answer wrote no edited clip");
    return;
  }
  play_clip(*result.output_path, display, interrupted);
}

// Reads the job's events through two handlers that share the locals below, and turns what they
// leave behind into an exit status. A handler returns true to go on and false to stop. Exceptions
// from the stream or from a request pass through to run_ask.
int follow_job(const ServiceClient& service, const AskOptions& options, const std::string& job_id,
               const FolderSnapshot& before, std::ostream& out, ProgressDisplay& display,
               const std::atomic<bool>& interrupted) {
  // Empty until a "done" or "error" event arrives. Still empty after the stream, and without a
  // cancel, it means the connection ended before the job did.
  std::optional<int> status;
  std::optional<pipeline::ProcessResult> finished;  // rolled and played once the stream is closed
  bool canceled = false;
  // A line that names the model, held until the job says whether a model
  // answered at all or the demo cache did.
  std::optional<std::string> model_line;
  // Prints the held line, or the replay notice in its place, and clears it, so a later call with
  // false prints nothing. A replay with no held line still gets a notice of its own.
  const auto release_model_line = [&](bool replayed) {
    if (model_line)
      display.line(replayed ? std::string(REPLAYED_EDIT_LINE) : *model_line);
    else if (replayed)
      display.line(std::string(REPLAYED_LINE));
    model_line.reset();
  };
  StreamHandlers handlers;
  handlers.on_event = [&](const Json& event) {
    const std::string type = event.value("type", "");
    if (type == "log") {
      std::string message = event.value("message", "");
      // Another log line came before the job's end, so the held one goes out first to keep the
      // lines in order.
      release_model_line(false);
      // The line is held just under --demo, where the final "done" event may show that the cache
      // answered and no model did.
      if (options.demo_replay && message.starts_with("MIDI edit complete. provider="))
        model_line = std::move(message);
      else
        display.line(message);
      return true;
    }
    if (type == "done") {
      // A missing result becomes JSON null, which the branches below can handle: --json prints
      // null, and the object test keeps value() from throwing.
      const Json& result = event.contains("result") ? event["result"] : Json(nullptr);
      release_model_line(result.is_object() && result.value("provider", "") == "cache");
      // Ends the progress display before the result is written, so that a live line does not run
      // into it on a terminal.
      display.finish();
      // With --json the output is the result alone, so it stays one JSON document: finished is not
      // set, and the counts, rolls and playback of finish_edit are skipped.
      if (options.json) {
        out << result.dump(2) << "\n";
      } else if (auto read = pipeline::ProcessResult::from_json(result)) {
        out << describe_result(*read) << describe_changes(*read, options.clip, options.pitch_naming, before);
        if (options.usage && read->usage) out << read->usage->line() << "\n";
        // Moved last, since the lines above still read it. finish_edit uses it after the stream is
        // closed.
        finished = std::move(read);
      } else {
        out << "Intent: ? (nothing to show)\n";
      }
      status = EXIT_OK;
      return false;
    }
    if (type == "error") {
      release_model_line(false);
      // Takes "error", else "message", else a fixed text, so the user is told something in any
      // case.
      const std::string error = event.value("error", event.value("message", "job failed"));
      display.finish();
      display.problem("quavix-ask: " + error);
      if (const auto advice = failure_advice(error, service_provider(service))) display.advice(*advice);
      status = EXIT_JOB_FAILED;
      return false;
    }
    return true;
  };
  handlers.on_tick = [&] {
    // Tested before the interrupt, so that Ctrl-C after the job's end does not turn a finished job
    // into a canceled one.
    if (status) return false;
    if (interrupted.load()) {
      canceled = true;
      return false;
    }
    display.tick();
    return true;
  };
  follow_event_stream(service.url("/jobs/" + job_id + "/events"), options.token, handlers);
  // Covers a stream that stopped without "done" or "error", including a cancel, where a model line
  // may still be held. After a normal end it does nothing.
  release_model_line(false);
  display.finish();
  if (finished) finish_edit(*finished, options, out, display, interrupted);
  // The handler just sets the flag, and the cancel request is sent here, after the stream has been
  // left. If that request throws, run_ask picks the exit status and the "canceled" line is not
  // shown.
  if (canceled) {
    service.post("/jobs/" + job_id + "/cancel", Json::object());
    display.problem("quavix-ask: canceled job " + job_id);
    return EXIT_INTERRUPTED;
  }
  if (!status) {
    display.problem("quavix-ask: the service ended the job's event stream before the job ended");
    return EXIT_UNREACHABLE;
  }
  return *status;
}

}  // namespace

// Expects options that load_instruction has completed. Missing files are reported before any
// request is made, and errors from the service or the connection end as a message and a status
// here.
int run_ask(const AskOptions& options, std::ostream& out, ProgressDisplay& display,
            const std::atomic<bool>& interrupted) {
  if (const auto missing = missing_file(options)) {
    display.problem("quavix-ask: no such MIDI file: " + *missing);
    return EXIT_USAGE;
  }
  const ServiceClient service(options);
  try {
    if (options.verbosity == Verbosity::verbose) display.line("Asking the service at " + service.url(""));
    // The service writes where it reads its data folder from, as this client does.
    const FolderSnapshot before = snapshot_folder(core::output_dirs().second);
    // The snapshot above must come before this post; taken later, it could already hold files the
    // job wrote, and the comparison in describe_changes would be off. An answer without a text
    // job_id throws and ends in the last handler.
    const std::string job_id =
        service.post("/ai/openai/process", request_body(options)).at("job_id").get<std::string>();
    if (options.verbosity == Verbosity::verbose) display.line("Job " + job_id);
    return follow_job(service, options, job_id, before, out, display, interrupted);
  } catch (const net::HttpStatusError& error) {
    display.problem(fmt::format("quavix-ask: the service refused the request ({}): {}", error.status(),
                                error_detail(error.response().body)));
    // The service did answer in this case, which sets EXIT_REFUSED apart from EXIT_UNREACHABLE for
    // a connection that failed or broke.
    return EXIT_REFUSED;
  } catch (const StreamRefused& error) {
    display.problem(fmt::format("quavix-ask: the service refused the event stream ({}): {}", error.status(),
                                error_detail(error.body())));
    return EXIT_REFUSED;
  } catch (const net::TransportError& error) {
    display.problem(fmt::format("quavix-ask: cannot reach the service at {}:{}: {}", options.host,
                                options.port, error.what()));
    return EXIT_UNREACHABLE;
  } catch (const StreamError& error) {
    display.problem(
        fmt::format("quavix-ask: lost the service at {}:{}: {}", options.host, options.port, error.what()));
    return EXIT_UNREACHABLE;
  } catch (const std::exception& error) {
    // This general handler has to stay last, because the first matching one wins and it would take
    // errors meant for the others. It catches, for example, JSON of an unexpected shape met here
    // or in follow_job.
    display.problem(std::string("quavix-ask: unexpected answer from the service: ") + error.what());
    return EXIT_JOB_FAILED;
  }
}

}  // namespace ask
