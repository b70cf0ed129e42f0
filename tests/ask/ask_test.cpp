/*
 * Tests the command-line client from its arguments to its exit status. The first part calls its
 * functions directly: arguments and environment become AskOptions, load_instruction fills in an
 * instruction from a file or standard input, request_body turns the options into the JSON to send,
 * and run_ask writes results to one stream and progress to another. Smaller tests cover the
 * display, the event splitter and the comparison of clips. Where ASK_BINARY is defined, the real
 * program then runs against a real service, whose model answers come from a fake provider or from
 * the shipped demo set.
 */
#include "ask_client.hpp"
#include "clip_summary.hpp"
#include "event_stream.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/temp_dir.hpp"
#include "render.hpp"
#include "support/http_client.hpp"
#include "support/mido.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace ask {
namespace {

using llm_testing::openai_text_answer_body;

using core::Json;

// Keeps the two streams apart, so a test can tell a refusal, written to `err`, from help that was
// asked for, written to `out`.
struct ParseRun {
  ParsedOptions parsed;
  std::string out;
  std::string err;
};

ParseRun parse_run(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  ParsedOptions parsed = parse_arguments(arguments, out, err);
  return {std::move(parsed), out.str(), err.str()};
}

std::optional<AskOptions> parse(const std::vector<std::string>& arguments) {
  return parse_run(arguments).parsed.options;
}

TEST(AskArguments, ReadsTheRequestAndTheServiceAddress) {
  // The service address comes from the environment unless an option gives it: the last check
  // passes --token other and gets that instead of tk.
  testing_support::ScopedEnv env{
      {"QUAVIX_API_HOST", "127.0.0.2"}, {"QUAVIX_API_PORT", "9000"}, {"QUAVIX_API_TOKEN", "tk"}};
  const auto options = parse({"clip.mid", "add swing", "--intent", "edit", "--context", "/abs/other.mid",
                              "--json", "--humanize", "--reasoning", "low", "--output-stem", "take"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->host, "127.0.0.2");
  EXPECT_EQ(options->port, "9000");
  EXPECT_EQ(options->token, "tk");
  EXPECT_TRUE(options->json);
  // A relative clip is made absolute against the client's own folder, since a bare name would mean
  // another file to a service that runs elsewhere. The context path is absolute already and is
  // sent as given.
  EXPECT_EQ(options->clip, (std::filesystem::current_path() / "clip.mid").string());
  EXPECT_EQ(request_body(*options).dump(), Json({{"file_path", options->clip},
                                                 {"instructions", "add swing"},
                                                 {"context_midi_paths", {"/abs/other.mid"}},
                                                 {"reasoning_level", "low"},
                                                 {"quantize_policy", "humanize"},
                                                 {"pitch_naming", "ableton"},
                                                 {"forced_intent", "edit"},
                                                 {"output_stem", "take"}})
                                               .dump());
  EXPECT_EQ(parse({"a.mid", "x", "--port", "1", "--token", "other"})->token, "other");
}

TEST(AskArguments, RefusesWhatItCannotSendWithStatusTwo) {
  testing_support::ScopedEnv env{{"QUAVIX_API_PORT", ""}};
  // Each pair holds the arguments and the first line of the refusal; the second line, the hint at
  // --help, is the same for all and is added in the check. Port 70000 is a number but above 65535,
  // so it is refused by range.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"only-a-clip.mid"}, "quavix-ask: INSTRUCTION is missing\n"},
      {{"a.mid", "x", "--intent", "operation"},
       "quavix-ask: invalid value 'operation' for --intent (choose question, edit or both)\n"},
      {{"a.mid", "x", "--reasoning"}, "quavix-ask: option '--reasoning' needs a value (LEVEL)\n"},
      {{"a.mid", "x", "--port", "70000"}, "quavix-ask: invalid port '70000' (a number from 1 to 65535)\n"},
      {{"a.mid", "x", "--swing"}, "quavix-ask: unknown option '--swing'\n"},
      {{"a.mid", "x", "more"}, "quavix-ask: unexpected argument 'more'\n"},
      {{"a.mid", "x", "--file", "instruction.txt"}, "quavix-ask: give INSTRUCTION or --file, not both\n"},
      {{"a.mid", "--quiet", "x", "-v"}, "quavix-ask: --quiet and --verbose exclude each other\n"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const ParseRun run = parse_run(arguments);
    EXPECT_FALSE(run.parsed.options);
    EXPECT_EQ(run.parsed.exit_status, EXIT_USAGE);
    EXPECT_EQ(run.err, std::string(message) + "Try 'quavix-ask --help' for more information.\n");
    EXPECT_EQ(run.out, "");
  }
  // A port from the environment that is no port is named as such.
  testing_support::ScopedEnv bad_port{{"QUAVIX_API_PORT", "eighty"}};
  // The message says that the port came from QUAVIX_API_PORT, which the 70000 case on the command
  // line does not. Only its start is compared here. `bad_port` is set on top of `env`, and the two
  // are undone in reverse order.
  EXPECT_EQ(
      parse_run({"a.mid", "x"})
          .err.rfind("quavix-ask: invalid port 'eighty' (a number from 1 to 65535, from QUAVIX_API_PORT)\n",
                     0),
      0u);
}

// Reading happens in two steps. parse_arguments accepts "-" and --file without reading anything,
// so even the row with a missing file must yield options; load_instruction then does the reading,
// puts the text into the options and reports what goes wrong as a usage error.
TEST(AskArguments, TheInstructionFromStandardInputOrAFile) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "instruction.txt";
  const std::string long_text(120'000, 'a');
  const struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string file_text, stdin_text;
    int status;
    std::string instruction, errors;
  } rows[] = {
      {"standard input, its line end dropped",
       {"a.mid", "-"},
       "",
       "make it swing\n",
       EXIT_OK,
       "make it swing",
       ""},
      {"a file of 120,000 characters",
       {"a.mid", "--file", file.string()},
       long_text + "\r\n",
       "",
       EXIT_OK,
       long_text,
       ""},
      {"--file - reads standard input",
       {"a.mid", "--file", "-"},
       "",
       "two\nlines",
       EXIT_OK,
       "two\nlines",
       ""},
      {"an empty instruction",
       {"a.mid", "-"},
       "",
       " \n",
       EXIT_USAGE,
       "",
       "quavix-ask: the instruction from standard input is empty\n"},
      {"a file that is not there",
       {"a.mid", "--file", (dir.path() / "gone.txt").string()},
       "",
       "",
       EXIT_USAGE,
       "",
       "quavix-ask: cannot read the instruction from " + (dir.path() / "gone.txt").string() + "\n"},
      {"a folder",
       {"a.mid", "--file", dir.path().string()},
       "",
       "",
       EXIT_USAGE,
       "",
       "quavix-ask: cannot read the instruction from " + dir.path().string() + " (a folder)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, in binary mode so that the \r\n after the long text reaches the
    // client unchanged. The line end after the last character is dropped, while the one inside
    // "two\nlines" stays.
    std::ofstream(file, std::ios::binary) << row.file_text;
    auto options = parse(row.arguments);
    ASSERT_TRUE(options);
    std::istringstream in(row.stdin_text);
    std::ostringstream errors;
    EXPECT_EQ(load_instruction(*options, in, errors), row.status);
    EXPECT_EQ(errors.str(), row.errors);
    if (row.status == EXIT_OK) {
      EXPECT_EQ(request_body(*options)["instructions"], row.instruction);
    }
  }
  // Only a bare "-" is read from: an instruction that holds a dash is sent as it is.
  EXPECT_EQ(parse({"a.mid", "x - y"})->instruction, "x - y");
}

TEST(AskArguments, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    // The instruction is missing in these arguments, which would be an error otherwise; a request
    // for help or the version comes first. As the status is EXIT_OK although there are no options,
    // a caller has to look at the options to know whether there is anything to run.
    const ParseRun run = parse_run({"a.mid", option});
    EXPECT_FALSE(run.parsed.options);
    EXPECT_EQ(run.parsed.exit_status, EXIT_OK);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(std::string(option) == "--version" ? "quavix-ask 1." : "usage: quavix-ask", 0),
              0u)
        << run.out;
  }
}

// A job's result as the client reads it from the stream.
pipeline::ProcessResult result_of(const Json& json) {
  const std::optional<pipeline::ProcessResult> read = pipeline::ProcessResult::from_json(json);
  // A mistyped test value stops here with its text in the error; dereferencing the empty optional
  // would be undefined.
  if (!read) throw std::invalid_argument("not a process result: " + json.dump());
  return *read;
}

// The text is put together in a fixed order: the answer, the edit summary, the written files. New
// tracks add their role and name to the line. An operation with nothing to report still gets a
// line of its own, so the output is not empty.
TEST(AskResult, NamesTheAnswerAndEveryWrittenFile) {
  EXPECT_EQ(describe_result(result_of(
                Json::parse(R"({"intent":"both","assistant_text":"It is in C.","edit_summary":"Up a tone.",
                                            "output_path":"/out/a_edit1.mid"})"))),
            "It is in C.\nEdit: Up a tone.\nWrote /out/a_edit1.mid\n");
  EXPECT_EQ(describe_result(result_of(Json::parse(R"({"intent":"edit","track_creation_requests":[
              {"track_name":"Drums","role":"drums","output_path":"/out/a_new1_drums.mid"}]})"))),
            "Wrote /out/a_new1_drums.mid (new drums track \"Drums\")\n");
  EXPECT_EQ(describe_result(result_of(Json::parse(R"({"intent":"operation"})"))),
            "Intent: operation (nothing to show)\n");
  EXPECT_EQ(describe_result(result_of(Json::parse(R"({"intent":"out_of_scope","assistant_text":"No."})"))),
            "No.\n");
}

struct AskRun {
  int status;
  std::string out;
  std::string shown;
};

// Runs the client inside the test program with the plain display. `interrupted` stays false, so
// the run has to end by itself. Results and progress are caught in separate streams.
AskRun run_plain(const AskOptions& options) {
  std::ostringstream out, shown;
  ProgressDisplay display(shown, DisplayMode{});
  std::atomic<bool> interrupted{false};
  const int status = run_ask(options, out, display, interrupted);
  return {status, out.str(), shown.str()};
}

TEST(AskResult, CheckedBeforeSendingAndAServiceThatIsNotThereIsSaidSo) {
  // A missing clip (or context clip) is named before anything is sent, even with no service.
  AskOptions missing{.clip = "/no/such/clip.mid", .instruction = "x", .host = "127.0.0.1", .port = "1"};
  // Nothing is expected to listen on port 1, so a client that connected first would report
  // EXIT_UNREACHABLE. Getting EXIT_USAGE shows that the files are checked before any connection.
  EXPECT_EQ(run_plain(missing).status, EXIT_USAGE);
  EXPECT_EQ(run_plain(missing).shown, "quavix-ask: no such MIDI file: /no/such/clip.mid\n");
  missing.clip = CLIP;
  // The first context clip exists and the second does not, so the check has to go through the
  // whole list.
  missing.context_paths = {CLIP, "/no/such/context.mid"};
  EXPECT_EQ(run_plain(missing).shown, "quavix-ask: no such MIDI file: /no/such/context.mid\n");
  missing.context_paths = {std::filesystem::path(CLIP).parent_path().string()};
  EXPECT_EQ(run_plain(missing).status, EXIT_USAGE) << "a folder is no clip";

  AskOptions options{.clip = CLIP, .instruction = "x", .host = "127.0.0.1", .port = "1"};
  const AskRun run = run_plain(options);
  EXPECT_EQ(run.status, EXIT_UNREACHABLE);
  EXPECT_EQ(run.shown.rfind("quavix-ask: cannot reach the service at 127.0.0.1:1: ", 0), 0u) << run.shown;
}

// Advice is worked out from the error text and the provider's name. A refusal is recognised in
// both wordings, "HTTP Error 401" and "request failed (401)"; the rows with 400 and 404 get no
// advice. Variants such as openai-terra are sent to the same settings as openai. In the last row
// the familiar ending alone is not enough, because what stands before it is no key name.
TEST(AskAdvice, NamesTheKeyToSetOrTheSettingThatHoldsARefusedOne) {
  const struct {
    const char* error;
    const char* provider;
    std::optional<std::string> advice;
  } rows[] = {
      {"OPENAI_CLASSIFIER_KEY not found in environment or .env", "openai",
       "To set a key: export OPENAI_API_KEY=... before starting quavix-backend, or add the line "
       "OPENAI_API_KEY=... to its src/.env (OPENAI_CLASSIFIER_KEY and OPENAI_RESPONSE_KEY set the two roles "
       "apart)"},
      {"ANTHROPIC_API_KEY not found in environment or .env", "anthropic",
       "To set a key: export ANTHROPIC_API_KEY=... before starting quavix-backend, or add the line "
       "ANTHROPIC_API_KEY=... to its src/.env"},
      {"HTTP Error 401: Unauthorized", "openai",
       "The provider refused the key (HTTP 401). It is set by OPENAI_RESPONSE_KEY (OPENAI_API_KEY when that "
       "is unset; OPENAI_CLASSIFIER_KEY for the intent step), in the service's environment or its src/.env."},
      {"HTTP Error 403: Forbidden", "anthropic-opus",
       "The provider refused the key (HTTP 403). It is set by ANTHROPIC_API_KEY (ANTHROPIC_RESPONSE_KEY when "
       "that is unset), or AWS_BEARER_TOKEN_BEDROCK when Bedrock routing is on, in the service's environment "
       "or its src/.env."},
      {"OpenAI API request failed (401): {\"error\":{\"message\":\"Incorrect API key provided\"}}",
       "openai-terra",
       "The provider refused the key (HTTP 401). It is set by OPENAI_RESPONSE_KEY (OPENAI_API_KEY when that "
       "is unset; OPENAI_CLASSIFIER_KEY for the intent step), in the service's environment or its src/.env."},
      {"HTTP Error 404: Not Found", "openai", std::nullopt},
      {"OpenAI API request failed (400): bad request", "openai", std::nullopt},
      {"File not found: /a.mid", "openai", std::nullopt},
      {"a clip named x not found in environment or .env", "openai", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(failure_advice(row.error, row.provider), row.advice);
  }
}

// A terminal is needed for the moving line, and colour needs the terminal too. NO_COLOR takes away
// only the colour, while a dumb TERM or a pipe takes away both. A TERM that is not set does not
// count against the terminal.
TEST(AskDisplay, ModeFollowsTheTerminalTermAndNoColor) {
  const struct {
    bool tty;
    std::optional<std::string> term, no_color;
    bool terminal, colour;
  } rows[] = {
      {true, "xterm", std::nullopt, true, true},
      {true, "xterm", "1", true, false},
      {true, "xterm", "", true, true},
      {true, "dumb", std::nullopt, false, false},
      {false, "xterm", std::nullopt, false, false},
      {true, std::nullopt, std::nullopt, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.tty << " " << row.term.value_or("-") << " "
                                    << row.no_color.value_or("-"));
    const DisplayMode mode = display_mode(row.tty, row.term, row.no_color);
    EXPECT_EQ(mode.terminal, row.terminal);
    EXPECT_EQ(mode.colour, row.colour);
  }
}

TEST(AskDisplay, LinesOnceEachAndAnActivityLineOnlyOnATerminal) {
  // The earlier line comes first, and the order matters: "Intent: edit" adds nothing after
  // "Intent: edit (forced)", but the longer line after the shorter one says something new and is
  // shown.
  EXPECT_TRUE(repeats_previous("Intent: edit (forced)", "Intent: edit"));
  EXPECT_TRUE(repeats_previous("Intent: edit", "Intent: edit"));
  EXPECT_FALSE(repeats_previous("Intent: edit (forced)", "Intent: question"));
  EXPECT_FALSE(repeats_previous("Intent: edit", "Intent: edit (forced)"));
  EXPECT_FALSE(repeats_previous("", ""));
  // A line that ends in dots names a running stage and gives the activity line its text, without
  // the dots; a line like "Intent: edit" gives the general "Working".
  EXPECT_EQ(stage_of("Running MIDI edit with gpt-5.4..."), "Running MIDI edit with gpt-5.4");
  EXPECT_EQ(stage_of("Intent: edit"), "Working");

  const std::vector<std::string> lines = {"Intent: edit (forced)", "Intent: edit", "Running MIDI edit...",
                                          "Running MIDI edit..."};
  using Clock = ProgressDisplay::Clock;
  // A made-up start time lets the test pass times to tick instead of waiting for them.
  const Clock::time_point start{};
  std::ostringstream piped;
  {
    // On a pipe the four lines shrink to two and the tick writes nothing. The inner block ends the
    // display before the text is compared, so anything its destructor wrote would be noticed.
    ProgressDisplay display(piped, DisplayMode{}, start);
    for (const std::string& line : lines)
      display.line(line);
    display.tick(start + std::chrono::seconds(3));
    display.problem("quavix-ask: failed");
  }
  EXPECT_EQ(piped.str(), "Intent: edit (forced)\nRunning MIDI edit...\nquavix-ask: failed\n");

  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    std::ostringstream shown;
    ProgressDisplay display(shown, DisplayMode{.terminal = true, .colour = colour}, start);
    // The activity line counts whole seconds from the start. At 400 ms it would still read 0s, so
    // it is left alone; at 12,400 ms it is redrawn as 12s. The next log line first clears it, then
    // prints, then draws it again as Working, still with 12s: `line` is given no time, so the last
    // tick counts, and a new stage does not restart the clock.
    display.line("Running MIDI edit...");
    display.tick(start + std::chrono::milliseconds(400));  // the same line: not drawn again
    display.tick(start + std::chrono::milliseconds(12'400));
    display.line("Intent: edit");
    display.finish();
    display.tick(start + std::chrono::seconds(13));  // after the end: nothing
    const std::string dim = colour ? "\033[2m" : "", reset = colour ? "\033[0m" : "";
    EXPECT_EQ(shown.str(), "Running MIDI edit...\n\r\033[K" + dim + "  Running MIDI edit (0s)" + reset +
                               "\r\033[K" + dim + "  Running MIDI edit (12s)" + reset +
                               "\r\033[KIntent: edit\n\r\033[K" + dim + "  Working (12s)" + reset +
                               "\r\033[K");
  }
}

TEST(AskDisplay, QuietShowsOnlyProblemsAndAdvice) {
  std::ostringstream shown;
  // Quiet wins over the terminal: no activity line is drawn, so finish has nothing to clear and
  // the output holds no escape sequences.
  ProgressDisplay display(shown, DisplayMode{.terminal = true, .colour = false, .quiet = true});
  display.line("Running MIDI edit...");
  display.tick();
  display.problem("quavix-ask: failed");
  display.advice("To set a key: ...");
  display.finish();
  EXPECT_EQ(shown.str(), "quavix-ask: failed\nTo set a key: ...\n");
}

TEST(AskEvents, FramesSplitWhereverThePiecesBreak) {
  // The splitter keeps what is left of an unfinished frame between calls. The first piece ends
  // inside a member name, the second completes that frame and leaves the last one short of its
  // blank line, and the newline that opens the third piece completes it. The comment frame that
  // follows yields no event.
  FrameSplitter splitter;
  EXPECT_TRUE(splitter.feed("data: {\"type\": \"log\", \"mess").empty());
  const auto first = splitter.feed("age\": \"a\"}\n\ndata: [1]\n\ndata: {\"type\": \"done\"}\n");
  ASSERT_EQ(first.size(), 1u) << "an array is no event; the last frame is not complete yet";
  EXPECT_EQ(first[0].value("message", ""), "a");
  const auto second = splitter.feed("\n: comment\n\n");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value("type", ""), "done");
}

TEST(AskChanges, ComparesTheWrittenFilesWithTheClip) {
  const std::filesystem::path demo = DEMO_DIR;
  const auto riff = read_clip_facts(demo / "clips" / "riff.mid");
  ASSERT_TRUE(riff);
  EXPECT_EQ(riff->notes, 16u);
  // The same notes under two naming schemes, which put the octave numbers one apart.
  EXPECT_EQ(describe_facts(*riff, "ableton"), "16 notes, F2-E3, 4 bars");
  EXPECT_EQ(describe_facts(*riff, "logic"), "16 notes, F1-E2, 4 bars");
  EXPECT_EQ(riff->tracks, std::vector<std::string>{"Bass"});
  EXPECT_FALSE(read_clip_facts(demo / "make_demo_set.py"));

  const std::string chords = (demo / "clips" / "chords.mid").string();
  const Json result = {{"intent", "edit"},
                       {"output_path", chords},
                       {"track_creation_requests",
                        {{{"role", "bass"}, {"output_path", (demo / "clips" / "riff.mid").string()}},
                         {{"role", "drums"}, {"output_path", "/no/such.mid"}}}}};
  // The counts fit together: of 16 notes 12 are removed, leaving the 4 that were changed, and 8
  // added ones make 12. The drums file does not exist; it gets no line, and the other files are
  // still described.
  EXPECT_EQ(describe_changes(result_of(result), demo / "clips" / "riff.mid", "ableton"),
            "Changed: 16 -> 12 notes, F2-E3 -> C3-E4, 4 -> 4 bars; tracks written: Keys\n"
            "Transposed 4 notes by different intervals; lengthened 4 notes to 1880 ticks each; lowered the "
            "velocity "
            "of 4 notes by 16; added 8 notes and removed 12 notes.\n"
            "New bass track: 16 notes, F2-E3, 4 bars\n");
  EXPECT_EQ(describe_changes(result_of(Json{{"intent", "question"}}), chords, "ableton"), "");
}

#ifdef ASK_BINARY
TEST(AskCommand, FollowsAJobOfTheRunningService) {
  llm_testing::TempDir dir;
  llm_testing::FakeProvider fake;
  auto server =
      testing_support::start_server(BACKEND_BINARY, llm_testing::service_env(dir.path(), fake.base_url()));
  // Queued answers are handed out in order, one for each model call: the skill picker takes the
  // first, the semantic stage the second. The 11 chars in the expected output are the length of
  // "It is in C.".
  fake.enqueue("POST", "/v1/responses",
               llm_testing::ScriptedAnswer::json(200, openai_text_answer_body(R"({"skill_ids":[]})")));
  fake.enqueue("POST", "/v1/responses",
               llm_testing::ScriptedAnswer::json(200, openai_text_answer_body("It is in C.")));
  const std::map<std::string, std::string> env = {{"QUAVIX_API_PORT", std::to_string(server.port)},
                                                  {"QUAVIX_API_HOST", "127.0.0.1"},
                                                  {"QUAVIX_API_TOKEN", "tk"}};
  testing_support::ChildProcess ask({ASK_BINARY, CLIP, "what key?", "--intent", "question"}, env);
  EXPECT_EQ(ask.wait_exit(std::chrono::seconds(30)), 0) << ask.output();
  const std::vector<std::string> lines = ask.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"Intent: question (forced)",
                                             "Running semantic analysis with gpt-5.4 via openai...",
                                             "Semantic response received (11 chars).", "It is in C."}));

  // On request, what the model calls used, as the answers reported it.
  Json counted = Json::parse(openai_text_answer_body("It is in C."));
  // Of this answer's 9,120 input tokens 6,400 are cached; the cached ones are part of the total
  // and not added to it.
  counted["usage"] = {
      {"input_tokens", 9120}, {"input_tokens_details", {{"cached_tokens", 6400}}}, {"output_tokens", 1380}};
  fake.enqueue("POST", "/v1/responses",
               llm_testing::ScriptedAnswer::json(200, openai_text_answer_body(R"({"skill_ids":[]})")));
  fake.enqueue("POST", "/v1/responses", llm_testing::ScriptedAnswer::json(200, counted.dump()));
  testing_support::ChildProcess with_usage({ASK_BINARY, CLIP, "what key?", "--intent", "question", "--usage"},
                                           env);
  EXPECT_EQ(with_usage.wait_exit(std::chrono::seconds(30)), 0) << with_usage.output();
  // The usage is a fifth line after the four of the plain run. ASSERT stops here on a wrong count,
  // since back() on an empty list is undefined.
  ASSERT_EQ(with_usage.lines().size(), 5u) << with_usage.output();
  EXPECT_TRUE(with_usage.lines().back().starts_with(
      "Model usage: 2 calls, 9,120 input tokens (6,400 cached), 1,380 output tokens, "))
      << with_usage.output();

  // A key the provider refuses is traced to the setting that holds it.
  for (int call = 0; call < 2; ++call)  // the skill picker (which degrades), then the semantic stage
    fake.enqueue(
        "POST", "/v1/responses",
        llm_testing::ScriptedAnswer::json(401, R"({"error":{"message":"Incorrect API key provided"}})"));
  testing_support::ChildProcess refused_key({ASK_BINARY, CLIP, "what key?", "--intent", "question"}, env);
  EXPECT_EQ(refused_key.wait_exit(std::chrono::seconds(30)), EXIT_JOB_FAILED) << refused_key.output();
  EXPECT_EQ(
      refused_key.lines().back(),
      "The provider refused the key (HTTP 401). It is set by OPENAI_RESPONSE_KEY (OPENAI_API_KEY when that "
      "is unset; OPENAI_CLASSIFIER_KEY for the intent step), in the service's environment or its src/.env.")
      << refused_key.output();

  // A wrong token is refused with the service's own words.
  testing_support::ChildProcess refused({ASK_BINARY, CLIP, "what key?", "--token", "wrong"}, env);
  EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), EXIT_REFUSED);
  EXPECT_NE(refused.output().find("the service refused the request (401)"), std::string::npos)
      << refused.output();
}
// The service and the fake provider one request of the tests below runs against.
struct FakeService {
  // Members are destroyed in reverse order, so the server object goes first, then the provider the
  // service calls and last the folder it was given. Moving `server` up would turn that around.
  testing_support::TempDir dir;
  llm_testing::FakeProvider fake;
  testing_support::ServerUnderTest server;
  std::map<std::string, std::string> env;

  FakeService() {
    server = testing_support::start_server(
        BACKEND_BINARY, llm_testing::service_env(dir.path(), fake.base_url(), {{"QUAVIX_API_TOKEN", ""}}));
    env = {{"QUAVIX_API_PORT", std::to_string(server.port)},
           {"QUAVIX_API_HOST", "127.0.0.1"},
           {"QUAVIX_API_TOKEN", ""}};
  }
  // Queues the skill picker's answer and the semantic stage's.
  void answer_question(const std::string& text, std::chrono::milliseconds delay = {}) {
    // To be called before the client starts, once for each question. Only the second answer gets
    // the delay, so the picker is served at once and the job waits in the semantic stage.
    fake.enqueue("POST", "/v1/responses",
                 llm_testing::ScriptedAnswer::json(200, openai_text_answer_body(R"({"skill_ids":[]})")));
    auto answer = llm_testing::ScriptedAnswer::json(200, openai_text_answer_body(text));
    answer.delay = delay;
    fake.enqueue("POST", "/v1/responses", answer);
  }
};

TEST(AskCommand, TerminationAndHangUpCancelTheJobAsCtrlCDoes) {
  FakeService service;
  // The expected status follows the shell's rule of 128 plus the signal number: 15 gives 143, 1
  // gives 129 and 2 gives 130.
  for (const auto& [signal, status] :
       {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}, std::pair{SIGINT, 130}}) {
    SCOPED_TRACE(signal);
    // Sixty seconds outlasts each wait below, so the job is still running when the signal arrives.
    service.answer_question("never seen", std::chrono::seconds(60));
    testing_support::ChildProcess ask({ASK_BINARY, CLIP, "what key?", "--intent", "question"}, service.env);
    ASSERT_TRUE(ask.wait_for_line("Running semantic analysis", std::chrono::seconds(30))) << ask.output();
    // The semantic call must have reached the fake (which holds its answer)
    // before the signal: a call canceled before it is sent leaves its slow
    // answer queued for the next round's picker.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.fake.request_count() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(service.fake.request_count(), 2u);
    EXPECT_EQ(ask.stop(signal), status) << ask.output();
    const auto canceled = ask.wait_for_line("quavix-ask: canceled job ", std::chrono::seconds(1));
    ASSERT_TRUE(canceled) << ask.output();
    const std::string job_id = canceled->substr(canceled->rfind(' ') + 1);
    testing_support::HttpConnection http(service.server.port);
    // Asks the service itself: the client's message alone would not show that the job was stopped
    // there.
    EXPECT_EQ(http.request("GET", "/api/v1/jobs/" + job_id).json().value("status", ""), "canceled");
    // Sets the count back to zero; otherwise the loop above would find two calls at once in the
    // next round and the signal could come too early.
    service.fake.clear_requests();
  }
}

TEST(AskCommand, ALongInstructionFromStandardInputQuietOrVerbose) {
  FakeService service;
  // 120,000 characters reach the service whole, which takes at most 100,000
  // and says so without repeating them.
  testing_support::ChildProcess too_long({ASK_BINARY, CLIP, "-", "--intent", "question"}, service.env,
                                         std::string(120'000, 'x'));
  // The client reads and sends the text whatever its length; the limit belongs to the service, so
  // the exit status is EXIT_REFUSED and not EXIT_USAGE.
  EXPECT_EQ(too_long.wait_exit(std::chrono::seconds(30)), EXIT_REFUSED);
  EXPECT_EQ(too_long.lines(),
            std::vector<std::string>{"quavix-ask: the service refused the request (422): "
                                     "instructions: String should have at most 100000 characters"});

  // Ten characters and 99,000 more make 99,010, just below the limit of 100,000.
  const std::string instruction = "what key? " + std::string(99'000, 'x');
  service.answer_question("It is in C.");
  testing_support::ChildProcess quiet({ASK_BINARY, CLIP, "-", "--intent", "question", "-q"}, service.env,
                                      instruction + "\n");
  ASSERT_EQ(quiet.wait_exit(std::chrono::seconds(30)), 0) << quiet.output();
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{"It is in C."});
  // The calls are searched without fixing which of them carries the text. A plain search in the
  // JSON body works because the instruction has no character that JSON would escape.
  bool sent = false;
  for (const auto& request : service.fake.requests())
    sent |= request.body.find(instruction) != std::string::npos;
  EXPECT_TRUE(sent) << "the whole instruction reaches the model";

  service.answer_question("It is in C.");
  testing_support::ChildProcess verbose({ASK_BINARY, CLIP, "what key?", "--intent", "question", "--verbose"},
                                        service.env);
  ASSERT_EQ(verbose.wait_exit(std::chrono::seconds(30)), 0) << verbose.output();
  const std::vector<std::string> lines = verbose.lines();
  ASSERT_GE(lines.size(), 3u) << verbose.output();
  EXPECT_EQ(lines[0],
            "Asking the service at http://127.0.0.1:" + std::to_string(service.server.port) + "/api/v1");
  EXPECT_EQ(lines[1].rfind("Job ", 0), 0u) << lines[1];
  EXPECT_EQ(lines.back(), "It is in C.");
}

// The demo of the README: the shipped demo set answers a question and an edit
// with no key at all; anything else fails with the missing key and how to set it.
constexpr const char* DEMO_EDIT_WORDS =
    "Moved 8 notes an eighth earlier; shortened 16 notes to about an eighth each; no notes added or removed.";
// One service on a copy of the demo set answers all the client runs, and their order matters: the
// repeated edit relies on the file the first one wrote. The runs are a question, an edit, the same
// edit again, the edit with pictures and sound, a playback without a player, an exact operation, a
// request outside the set and a missing clip.
TEST(AskCommand, ReplaysTheDemoSetWithoutKeys) {
  llm_testing::TempDir dir;
  // A copy, so that nothing the service writes lands in the source tree.
  const std::filesystem::path demo = dir.path() / "demo";
  std::filesystem::copy(DEMO_DIR, demo, std::filesystem::copy_options::recursive);
  std::map<std::string, std::string> service_env = {{"QUAVIX_APP_DIR", demo.string()},
                                                    {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                    {"QUAVIX_DEMO_REPLAY_TIME_SCALE", "0.05"},
                                                    {"QUAVIX_API_TOKEN", ""},
                                                    {"DEMO_CACHE_ENABLED", ""}};
  for (const char* name :
       {"ORVANE_PROXY_URL", "ORVANE_BETA_TOKEN", "ORVANE_LLM_PROVIDER", "ORVANE_RESPONSE_PROVIDER",
        "OPENAI_CLASSIFIER_KEY", "OPENAI_RESPONSE_KEY", "OPENAI_API_KEY", "QUAVIX_OPENAI_BASE_URL"})
    service_env[name] = "";
  auto server = testing_support::start_server(BACKEND_BINARY, service_env);
  EXPECT_TRUE(server.process->wait_for_line(
      "[backend] WARNING: provider openai has no OPENAI_CLASSIFIER_KEY and no OPENAI_RESPONSE_KEY "
      "(OPENAI_API_KEY serves both): set it in the environment or in " +
      (demo / "src" / ".env").string() + "; until then only demo-cache replays answer AI requests"));

  const std::map<std::string, std::string> env = {{"QUAVIX_API_PORT", std::to_string(server.port)},
                                                  {"QUAVIX_API_HOST", "127.0.0.1"},
                                                  {"QUAVIX_API_TOKEN", ""}};
  const std::string riff = (demo / "clips" / "riff.mid").string();
  testing_support::ChildProcess question({ASK_BINARY, "--demo", riff, "What key is  this in?"}, env);
  ASSERT_EQ(question.wait_exit(std::chrono::seconds(30)), 0) << question.output();
  std::vector<std::string> lines = question.lines();
  ASSERT_EQ(lines.size(), 6u) << question.output();
  EXPECT_EQ(lines[0], "Classifying intent with gpt-5.4-mini...");
  EXPECT_EQ(lines[1], "Intent: question");
  EXPECT_EQ(lines[3].rfind("Semantic response received (", 0), 0u);
  EXPECT_EQ(lines[4], REPLAYED_LINE) << "a replay says so";
  EXPECT_EQ(lines[5].rfind("A minor.", 0), 0u);

  // The client reads the data folder from the same setting as the service.
  std::map<std::string, std::string> same_data = env;
  same_data["QUAVIX_DATA_DIR"] = server.scratch_dir + "/data";
  testing_support::ChildProcess edit({ASK_BINARY, "--demo", riff, "make it more syncopated"}, same_data);
  ASSERT_EQ(edit.wait_exit(std::chrono::seconds(30)), 0) << edit.output();
  lines = edit.lines();
  ASSERT_EQ(lines.size(), 8u) << edit.output();
  EXPECT_EQ(lines[1], "Intent: edit");
  EXPECT_EQ(lines[3], REPLAYED_EDIT_LINE) << "not the model the recorded answer came from";
  const std::string wrote = "Wrote " + server.scratch_dir;
  // The start is asserted because the next line cuts off a fixed six characters, the length of
  // "Wrote ", to get the path.
  ASSERT_EQ(lines[5].rfind(wrote, 0), 0u) << lines[5];
  const std::filesystem::path written = lines[5].substr(6);
  EXPECT_EQ(written.filename(), "riff_edit1.mid");
  // Counts the notes with a separate reader, so the client's own figures are not the only
  // evidence.
  EXPECT_EQ(testing_support::mido_note_count(written), 16);
  EXPECT_EQ(lines[6], "Changed: 16 -> 16 notes, F2-E3 -> F2-E3, 4 -> 4 bars; tracks written: Bass");
  EXPECT_EQ(lines[7], DEMO_EDIT_WORDS);

  // The same edit again writes the same file: the client says it replaced the first.
  testing_support::ChildProcess again({ASK_BINARY, "--demo", riff, "make it more syncopated", "--quiet"},
                                      same_data);
  ASSERT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.output();
  // --quiet drops the progress lines but not the result, so the last four lines of the first run
  // come back, followed by one about the replaced file.
  EXPECT_EQ(again.lines(), (std::vector<std::string>{lines[4], lines[5], lines[6], lines[7],
                                                     "Replaced the earlier " + written.string()}))
      << again.output();

  // The rolls before and after, and the edit played by the first player on PATH.
  const std::filesystem::path players = dir.path() / "players";
  std::filesystem::create_directories(players);
  // This script plays nothing: it copies the file it is given to played.wav, so the test can look
  // at what would have been heard.
  std::ofstream(players / "aplay") << "#!/bin/sh\ncp \"$1\" " << (dir.path() / "played.wav").string() << "\n";
  std::filesystem::permissions(players / "aplay", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> with_player = env;
  // The script's folder comes first in PATH; the system folders stay because the script needs cp.
  with_player["PATH"] = players.string() + ":/usr/bin:/bin";
  testing_support::ChildProcess shown(
      {ASK_BINARY, "--demo", riff, "make it more syncopated", "--show", "--play"}, with_player);
  ASSERT_EQ(shown.wait_exit(std::chrono::seconds(60)), 0) << shown.output();
  const std::string output = shown.output();
  EXPECT_NE(output.find("Before: " + riff + "\n    |1               |2"), std::string::npos) << output;
  EXPECT_NE(output.find("\nAfter: "), std::string::npos) << output;
  EXPECT_NE(output.find("m moved  r resized  = held"), std::string::npos) << output;
  EXPECT_EQ(output.find('\033'), std::string::npos) << "no colour in a pipe";
  // Sound needs a build with rendering and a soundfont on the machine, so the test asks the same
  // two functions and accepts either outcome. In both cases the run has ended with 0 above: a
  // failed playback does not make the edit a failure.
  if (midi_view::rendering_built() && midi_view::find_soundfont()) {
    EXPECT_NE(output.find(" with aplay..."), std::string::npos) << output;
    // A plain WAV header takes 44 bytes, so a larger file holds samples.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "played.wav"), 44u);
  } else {
    EXPECT_NE(output.find("quavix-ask: cannot play the edit: "), std::string::npos) << output;
  }
  std::map<std::string, std::string> no_player = env;
  no_player["PATH"] = "/nonexistent";
  testing_support::ChildProcess unplayed(
      {ASK_BINARY, "--demo", riff, "make it more syncopated", "--play", "-q"}, no_player);
  ASSERT_EQ(unplayed.wait_exit(std::chrono::seconds(60)), 0) << unplayed.output();
  if (midi_view::rendering_built() && midi_view::find_soundfont()) {
    EXPECT_NE(unplayed.output().find("(no paplay, pw-play or aplay here to play it)"), std::string::npos)
        << unplayed.output();
  }

  // Outside the demo set: an exact operation needs no key, it is done locally ...
  testing_support::ChildProcess exact({ASK_BINARY, "--demo", riff, "reverse the whole riff please"}, env);
  ASSERT_EQ(exact.wait_exit(std::chrono::seconds(30)), 0) << exact.output();
  EXPECT_EQ(exact.lines().at(0), "Applied locally: reverse (no model call)");

  // ... while any other request's real run needs the key it lacks.
  testing_support::ChildProcess other({ASK_BINARY, "--demo", riff, "make the whole riff darker please"}, env);
  EXPECT_EQ(other.wait_exit(std::chrono::seconds(30)), EXIT_JOB_FAILED);
  lines = other.lines();
  // With fewer than two lines, size() - 2 would wrap around to a huge index.
  ASSERT_GE(lines.size(), 2u) << other.output();
  EXPECT_EQ(lines[lines.size() - 2], "quavix-ask: OPENAI_CLASSIFIER_KEY not found in environment or .env");
  EXPECT_EQ(lines.back().rfind("To set a key: export OPENAI_API_KEY=... before starting quavix-backend", 0),
            0u);

  // A clip that is not there is named as such, before any request.
  testing_support::ChildProcess missing({ASK_BINARY, "--demo", riff + ".gone", "what key is this in?"}, env);
  EXPECT_EQ(missing.wait_exit(std::chrono::seconds(30)), EXIT_USAGE);
  EXPECT_EQ(missing.lines(), std::vector<std::string>{"quavix-ask: no such MIDI file: " + riff + ".gone"});
}
#endif

}  // namespace
}  // namespace ask
