// What a failed job tells a client beside its text: the kind each typed
// failure carries from where it is raised, and over real sockets the
// `error_kind` of failed jobs of the real service, whose checks of the clip,
// the data directory and the provider settings come before any model call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/transcribe.hpp"
#include "core/cancel.hpp"
#include "core/data_dirs.hpp"
#include "core/failure_kind.hpp"
#include "llm/anthropic_messages.hpp"
#include "llm/errors.hpp"
#include "llm/fake_provider.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "midi/loading.hpp"
#include "net/http_client.hpp"
#include "pipeline/context.hpp"
#include "pipeline/request_frame.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using core::FailureKind;
using core::Json;

// Exceptions travel as std::exception_ptr, so each row keeps the exact thrown type until
// failure_kind_of looks at it. A type may settle the kind alone, as RateLimitError does, or
// together with a value it holds: ProviderError gives refused_key for 401 and 403 but
// provider_error for 500.
TEST(FailureKinds, EachTypedFailureSaysItsKind) {
  struct Row {
    std::string name;
    std::exception_ptr failure;
    FailureKind kind;
  };
  // Builds a failure that wraps another one. throw_with_nested captures whatever exception is
  // being handled at that moment, so it has to run inside the handler of `inner`; called elsewhere
  // it would wrap nothing. The pointer returned refers to the combined object, with the typed
  // failure inside the outer one.
  const auto nested = [](auto inner, auto outer) {
    try {
      throw inner;
    } catch (...) {
      try {
        std::throw_with_nested(outer);
      } catch (...) {
        return std::current_exception();
      }
    }
  };
  // MidiLoadError is bad_clip with undefined_status and clip_too_large with too_many_notes;
  // RequestInputError is bad_request unless it is given a kind, as in the missing clip row. The
  // wrapped rows expect the inner failure's kind. The last row is their counterpart: the same
  // outer runtime_error with nothing inside is internal, so the wrapper itself adds no kind.
  const std::vector<Row> rows = {
      {"missing key", std::make_exception_ptr(llm::missing_key_error("OPENAI_RESPONSE_KEY")),
       FailureKind::missing_key},
      {"missing Bedrock token", std::make_exception_ptr(llm::MissingBedrockCredentialError("no token")),
       FailureKind::missing_key},
      {"401", std::make_exception_ptr(llm::ProviderError("HTTP Error 401: Unauthorized", 401, "")),
       FailureKind::refused_key},
      {"403", std::make_exception_ptr(llm::ProviderError("HTTP Error 403: Forbidden", 403, "")),
       FailureKind::refused_key},
      {"500", std::make_exception_ptr(llm::ProviderError("HTTP Error 500: Internal", 500, "")),
       FailureKind::provider_error},
      {"rate limit", std::make_exception_ptr(llm::RateLimitError("Rate limit reached")),
       FailureKind::rate_limit},
      {"rate limit inside another failure",
       nested(llm::RateLimitError("slow down"), std::runtime_error("stage")), FailureKind::rate_limit},
      {"unreachable server", std::make_exception_ptr(net::ConnectionError("refused")),
       FailureKind::provider_error},
      {"unreachable, wrapped", nested(net::TimeoutError("late"), std::runtime_error("upload failed")),
       FailureKind::provider_error},
      {"canceled transfer", std::make_exception_ptr(net::TransferCancelledError("canceled")),
       FailureKind::canceled},
      {"canceled work", std::make_exception_ptr(core::CancelledError()), FailureKind::canceled},
      {"unknown provider", std::make_exception_ptr(llm::UnknownLlmProviderError("gpt")),
       FailureKind::bad_setting},
      {"unknown model", std::make_exception_ptr(llm::UnknownModelError("no such model")),
       FailureKind::bad_setting},
      {"empty instruction", std::make_exception_ptr(pipeline::RequestInputError("instructions is required")),
       FailureKind::bad_request},
      {"missing clip",
       std::make_exception_ptr(pipeline::RequestInputError("File not found: /x.mid", FailureKind::bad_clip)),
       FailureKind::bad_clip},
      {"missing context clip", std::make_exception_ptr(pipeline::ContextMidiNotFoundError("Context MIDI")),
       FailureKind::bad_clip},
      {"damaged clip",
       std::make_exception_ptr(midi::MidiLoadError("damaged", midi::ReadError::undefined_status)),
       FailureKind::bad_clip},
      {"clip with too many notes",
       std::make_exception_ptr(midi::MidiLoadError("many", midi::ReadError::too_many_notes)),
       FailureKind::clip_too_large},
      {"clip refused while read", std::make_exception_ptr(midi::ClipTooLargeError("Token limit")),
       FailureKind::clip_too_large},
      {"clip beyond the input budget", std::make_exception_ptr(llm::LlmInputLimitError("Token limit")),
       FailureKind::clip_too_large},
      {"audio too large",
       std::make_exception_ptr(audio::AudioRefusedError("big", FailureKind::clip_too_large)),
       FailureKind::clip_too_large},
      {"missing audio", std::make_exception_ptr(audio::AudioFileMissingError("File not found")),
       FailureKind::bad_clip},
      {"unwritable output", std::make_exception_ptr(core::DataDirError("cannot write")),
       FailureKind::output_unwritable},
      {"anything else", std::make_exception_ptr(std::logic_error("bug")), FailureKind::internal},
      {"a plain runtime error wrapping nothing", std::make_exception_ptr(std::runtime_error("x")),
       FailureKind::internal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::failure_kind_name(core::failure_kind_of(row.failure)), core::failure_kind_name(row.kind));
  }
  // Rethrowing a null exception_ptr is undefined, so a caller that holds no exception needs an
  // answer of its own: internal, the same as for a failure of no known type.
  EXPECT_EQ(core::failure_kind_of(nullptr), FailureKind::internal);
  // The round trip fails if two kinds share a name, or if a kind in FAILURE_KINDS has a name the
  // parser does not know.
  for (FailureKind kind : core::FAILURE_KINDS)
    EXPECT_EQ(core::parse_failure_kind(core::failure_kind_name(kind)), kind);
  EXPECT_EQ(core::parse_failure_kind("gpt"), std::nullopt);
}

// A scratch folder with a MIDI clip and files that only look like one.
class Clips {
 public:
  // The process id keeps test programs that run at the same time out of each other's folder. Tests
  // of one program share the path, which works because each Clips is destroyed before the next
  // test builds its own. The folder comes first, since neither copy_file nor ofstream creates
  // parent folders.
  Clips() : dir_(fs::temp_directory_path() / ("quavix-kinds-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    fs::copy_file(CLIP, dir_ / "loop.mid", fs::copy_options::overwrite_existing);
    // Both files have the same text, so only the extension differs: riff.txt is refused for its
    // type, while riff.mid passes that check and is refused for its missing header.
    std::ofstream(dir_ / "riff.txt") << "C E G\n";
    std::ofstream(dir_ / "riff.mid") << "C E G\n";
    // Makes 3000 notes of 8 bytes plus a 4-byte ending, a track of 24,004 bytes. The clip is well
    // formed, so it gets past reading and fails on the input limit.
    write_many_notes(dir_ / "dense.mid", 3000);
    // A MIDI header, then a first track and a second one cut off halfway.
    const std::string track("\x00\x90\x3C\x40\x60\x80\x3C\x00\x00\xFF\x2F\x00", 12);
    // The second track announces 12 bytes but substr keeps only 5 of them, so a reader runs out
    // inside track 2 while track 1 is whole. The strings with zero bytes are built with an
    // explicit length, since a plain C string would end at the first zero.
    std::ofstream(dir_ / "cut.mid", std::ios::binary)
        << std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x02\x01\xE0", 14) << "MTrk"
        << std::string("\x00\x00\x00\x0C", 4) << track << "MTrk" << std::string("\x00\x00\x00\x0C", 4)
        << track.substr(0, 5);
    // A track holding a status byte that is no MIDI event.
    std::ofstream(dir_ / "noise.mid", std::ios::binary)
        << std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xE0", 14) << "MTrk"
        << std::string("\x00\x00\x00\x06", 4) << std::string("\x00\xF4\x00\xFF\x2F\x00", 6);
  }
  ~Clips() { fs::remove_all(dir_); }
  // Only joins the name to the folder and does not ask whether the file exists, which is how a
  // test gets the path of a missing clip from clips("gone.mid").
  std::string operator()(const std::string& name) const { return (dir_ / name).string(); }

 private:
  // A one-track clip of `count` notes of scattered pitch, so that its
  // payload cannot be folded into repeats.
  static void write_many_notes(const fs::path& path, int count) {
    std::string track;
    unsigned state = 12345;
    for (int i = 0; i < count; ++i) {
      state = state * 1103515245u + 12345u;
      // Takes the upper bits of the state because the low bits of such a generator repeat after a
      // few steps. With a 32-bit unsigned the first state is 3554416254; shifted by 16 it is
      // 54236, and 54236 % 48 is 44, so the first pitch is 36 + 44 = 80. Pitches stay within 36 to
      // 83.
      const char pitch = static_cast<char>(36 + (state >> 16) % 48);
      // Each note is an on event with no delay and an off event 48 ticks later, so the notes
      // follow one another without overlapping. The braces build the string from single chars,
      // which keeps the zero bytes.
      track += std::string{0x00, static_cast<char>(0x90), pitch, 0x50};
      track += std::string{0x30, static_cast<char>(0x80), pitch, 0x00};
    }
    track += std::string{0x00, static_cast<char>(0xFF), 0x2F, 0x00};
    const auto be32 = [](std::size_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    std::ofstream(path, std::ios::binary)
        << "MThd" << be32(6) << std::string{0, 0, 0, 1, 0, 96} << "MTrk" << be32(track.size()) << track;
  }
  fs::path dir_;
};

Json process_body(const std::string& file, const std::string& instructions = "make it swing") {
  return {{"file_path", file}, {"instructions", instructions}, {"forced_intent", "edit"}};
}

// Runs a process job to its end; returns its closing event and checks that
// the snapshot carries the same error and kind.
Json failed_job(int port, const Json& body) {
  // Reads the snapshot only after follow_job has returned with the closing event, so the job has
  // ended by then. The checks are EXPECT because ASSERT returns without a value and so cannot be
  // used in a function that returns Json. A member the event lacks is read as null.
  const std::string job_id = testing_support::post_job(port, "/api/v1/ai/openai/process", body, "");
  const testing_support::JobRun run = testing_support::follow_job(port, job_id, "");
  const Json snapshot = testing_support::http_request(port, "GET", "/api/v1/jobs/" + job_id).json();
  EXPECT_EQ(snapshot["status"], "failed");
  EXPECT_EQ(snapshot["error"], run.last.value("error", Json()));
  EXPECT_EQ(snapshot["error_kind"], run.last.value("error_kind", Json()));
  return run.last;
}

// `extra` is applied last and so wins over the fixed entries: the provider test passes
// OPENAI_API_KEY as k, and that replaces the entry listed here. It is taken by value, which is why
// its strings can be moved out.
std::map<std::string, std::string> service_env(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                            {"QUAVIX_API_TOKEN", ""},
                                            {"DEMO_CACHE_ENABLED", ""},
                                            {"ORVANE_PROXY_URL", ""},
                                            {"ORVANE_BETA_TOKEN", ""},
                                            {"ORVANE_LLM_PROVIDER", ""},
                                            {"ORVANE_RESPONSE_PROVIDER", ""},
                                            {"OPENAI_API_KEY", ""},
                                            {"OPENAI_CLASSIFIER_KEY", ""},
                                            {"OPENAI_RESPONSE_KEY", ""}};
  for (auto& [name, value] : extra)
    env[name] = std::move(value);
  return env;
}

// The first row is the control: a good clip and instruction on this server end in missing_key. The
// other rows fail on the same server with their own kinds, so their checks must run before the key
// is looked up; in the opposite order each would report missing_key too.
TEST(FailureKindsEndToEnd, RequestAndClipFailuresComeBeforeTheMissingKey) {
  const Clips clips;
  auto server = testing_support::start_server(
      BACKEND_BINARY, service_env({{"QUAVIX_APP_DIR", fs::temp_directory_path().string()}}));
  struct Row {
    std::string name;
    Json body;
    std::string kind;
    std::string error;
  };
  // The messages are compared whole. Those about content name only the file, while a missing file
  // is shown with its full path. The 0xf4 is the stray byte Clips writes into noise.mid, and an
  // instruction of two spaces counts as none.
  const std::vector<Row> rows = {
      {"no key", process_body(clips("loop.mid")), "missing_key",
       "OPENAI_CLASSIFIER_KEY not found in environment or .env"},
      {"a text file", process_body(clips("riff.txt")), "bad_clip",
       "Unsupported file type for OpenAI edit: .txt (riff.txt is not a MIDI file; export the clip from the "
       "DAW "
       "as .mid)"},
      {"a text file named .mid", process_body(clips("riff.mid")), "bad_clip",
       "riff.mid is not a MIDI file: it does not begin with a MIDI file header"},
      {"a .mid cut off in its second track", process_body(clips("cut.mid")), "bad_clip",
       "cut.mid is damaged: track 2 ends early"},
      {"a .mid holding no MIDI event", process_body(clips("noise.mid")), "bad_clip",
       "noise.mid is damaged: track 1 holds a byte that is no MIDI event (0xf4)"},
      {"no file", process_body(clips("gone.mid")), "bad_clip", "File not found: " + clips("gone.mid")},
      {"a blank instruction", process_body(clips("loop.mid"), "  "), "bad_request",
       "instructions is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json last = failed_job(server.port, row.body);
    EXPECT_EQ(last["type"], "error");
    EXPECT_EQ(last["error"], row.error);
    EXPECT_EQ(last["error_kind"], row.kind);
  }
}

TEST(FailureKindsEndToEnd, ProviderRefusalsAndLimitsHaveTheirKinds) {
  const Clips clips;
  struct Row {
    std::string name;
    int status;  // of every model answer
    std::string file;
    std::string kind;
  };
  const std::vector<Row> rows = {
      {"a refused key", 401, "loop.mid", "refused_key"},
      {"a rate limit", 429, "loop.mid", "rate_limit"},
      {"a provider failure", 500, "loop.mid", "provider_error"},
      {"a clip beyond the input budget", 200, "dense.mid", "clip_too_large"},
  };
  llm_testing::FakeProvider fake;
  auto server = testing_support::start_server(
      BACKEND_BINARY, service_env({{"QUAVIX_APP_DIR", fs::temp_directory_path().string()},
                                   {"QUAVIX_OPENAI_BASE_URL", fake.base_url()},
                                   {"OPENAI_API_KEY", "k"}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.clear_requests();
    fake.set_default("POST", "/v1/responses",
                     llm_testing::ScriptedAnswer::json(row.status, R"({"error":{"message":"refused"}})"));
    const Json last = failed_job(server.port, process_body(clips(row.file)));
    EXPECT_EQ(last["error_kind"], row.kind) << last.dump();
    // rfind with position 0 matches only at the very start, so this checks the beginning of the
    // message and leaves the rest open. A count of zero shows that the limit is applied before the
    // clip is sent.
    if (row.kind == "clip_too_large") {
      EXPECT_EQ(last["error"].get<std::string>().rfind("Token limit exceeded", 0), 0u) << last.dump();
      EXPECT_EQ(fake.request_count(), 0u);
    }
  }
}

TEST(FailureKindsEndToEnd, AnOutputFolderThatBecomesUnwritableFailsTheJobBeforeAnyModelCall) {
  const Clips clips;
  llm_testing::FakeProvider fake;
  const fs::path data = fs::temp_directory_path() / ("quavix-kinds-data-" + std::to_string(::getpid()));
  fs::remove_all(data);
  auto server = testing_support::start_server(
      BACKEND_BINARY, service_env({{"QUAVIX_APP_DIR", fs::temp_directory_path().string()},
                                   {"QUAVIX_DATA_DIR", data.string()},
                                   {"QUAVIX_OPENAI_BASE_URL", fake.base_url()},
                                   {"OPENAI_API_KEY", "k"}}));
  // The service made its folders at start; now a file stands where one must be.
  ASSERT_TRUE(fs::is_directory(data / "outputs" / "midi"));
  // The folder has to go first, because ofstream cannot open a path that is a directory. A file in
  // its place blocks even root, whom permission bits would not stop.
  fs::remove_all(data / "outputs");
  std::ofstream(data / "outputs") << "not a folder";

  for (const std::string route : {"/api/v1/ai/openai/process", "/api/v1/ai/openai/edit-midi"}) {
    SCOPED_TRACE(route);
    const std::string job_id =
        testing_support::post_job(server.port, route, process_body(clips("loop.mid")), "");
    const Json last = testing_support::follow_job(server.port, job_id, "").last;
    EXPECT_EQ(last["error_kind"], "output_unwritable");
    EXPECT_EQ(last["error"], "cannot create the MIDI output directory " +
                                 (data / "outputs" / "midi").string() + ": " + (data / "outputs").string() +
                                 " is a file, not a folder; set QUAVIX_DATA_DIR to a folder this service can "
                                 "write to");
  }
  EXPECT_EQ(fake.request_count(), 0u);
  fs::remove_all(data);
}

// Runs the binary as a plain child process, because here the service is expected to end by itself
// with status 2. Each row gives the complete output, so an extra line fails the test as well as a
// missing one.
TEST(StartUpChecks, ADataFolderThatCannotBeMadeStopsTheStartNamingTheSetting) {
  const fs::path scratch = fs::temp_directory_path() / ("quavix-start-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "root");
  std::ofstream(scratch / "file") << "x";
  std::ofstream(scratch / "root" / "analytics") << "x";
  struct Row {
    std::string name;
    fs::path data_dir;
    std::vector<std::string> lines;
  };
  const std::string advice = "set QUAVIX_DATA_DIR to a folder this service can write to";
  const fs::path file = scratch / "file";
  // The first row expects three lines from one start, so the checks go on after the first failure.
  // Each line names the folder wanted and then what is in its way: the data folder itself in the
  // first row, the analytics path again in the second.
  const std::vector<Row> rows = {
      {"the data folder is a file",
       file,
       {"[backend] CRITICAL: cannot create the MIDI output directory " + (file / "outputs/midi").string() +
            ": " + file.string() + " is a file, not a folder; " + advice,
        "[backend] CRITICAL: cannot create the text output directory " + (file / "outputs/text").string() +
            ": " + file.string() + " is a file, not a folder; " + advice,
        "[backend] CRITICAL: cannot create the analytics directory " + (file / "analytics").string() + ": " +
            file.string() + " is a file, not a folder; " + advice}},
      {"a file where the analytics folder goes",
       scratch / "root",
       {"[backend] CRITICAL: cannot create the analytics directory " + (scratch / "root/analytics").string() +
        ": " + (scratch / "root/analytics").string() + " is a file, not a folder; " + advice}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ChildProcess service({BACKEND_BINARY}, {{"QUAVIX_API_PORT", "0"},
                                                             {"QUAVIX_LOG_LEVEL", "warning"},
                                                             {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                             {"QUAVIX_DATA_DIR", row.data_dir.string()},
                                                             {"HOME", scratch.string()},
                                                             {"TMPDIR", scratch.string()}});
    EXPECT_EQ(service.wait_exit(), 2);
    EXPECT_EQ(service.lines(), row.lines);
  }
  fs::remove_all(scratch);
}

// Unlike a data folder that cannot be made, a wrong provider name does not stop the start:
// start_server must come back with a running service, and the complaint is only a warning.
TEST(StartUpChecks, AnUnknownProviderNameIsAWarningThatListsTheValidOnes) {
  auto server = testing_support::start_server(BACKEND_BINARY, service_env({{"ORVANE_LLM_PROVIDER", "gpt"}}));
  EXPECT_TRUE(server.process->wait_for_line(
      "[backend] WARNING: ORVANE_LLM_PROVIDER must be 'openai', 'openai-terra', 'anthropic', "
      "'anthropic-opus', "
      "'anthropic-opus-4-6', or 'openai_compatible' (got 'gpt'). ORVANE_RESPONSE_PROVIDER is accepted as a "
      "deprecated alias. Every AI request fails until it names one of them."));
}

}  // namespace
