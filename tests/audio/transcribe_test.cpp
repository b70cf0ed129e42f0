/*
 * Runs the transcription call in process against a fake HTTP service and checks the request it
 * sends, the MIDI file it stores and the exact text of its failures. The fixture points the data
 * folder at a temporary directory and unsets the endpoint variables, so a test first sets its
 * endpoint, then queues an answer, then makes the call. Failures go through failure_of, which
 * turns an exception into its message for comparison. The tests without the fixture exercise the
 * file reader, the Base64 decoder and the output naming directly, with no service involved.
 */
#include "audio/transcribe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "audio_test_support.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "llm/temp_dir.hpp"
#include "net/http_client.hpp"
#include "support/closed_port.hpp"

namespace audio {
namespace {

namespace fs = std::filesystem;
using audio_testing::base64;
using core::Json;
using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::TempDir;

// The path depends on the endpoint in use: a direct service URL gets DIRECT_PATH, either proxy
// gets PROXY_PATH. The fake's answers are queued by path.
const std::string DIRECT_PATH = "/transcribe";
const std::string PROXY_PATH = "/api/v1/audio/transcribe";

// A temporary data root, a recording in it, and a clean endpoint environment.
class TranscribeTest : public ::testing::Test {
 protected:
  // The variables are cleared before anything is set, so settings of the machine running the tests
  // cannot choose an endpoint. The space in "my take.wav" is deliberate: it must become "+" in the
  // query and stay a space in the output name.
  TranscribeTest() {
    audio_testing::clear_transcribe_environment(env_);
    env_.set("QUAVIX_DATA_DIR", (dir_.path() / "data").string());
    recording_ = dir_.write("in/my take.wav", "RIFF....WAVEfmt fake audio bytes");
  }
  // Builds a successful answer. Keys in extra are added to the two standard ones or replace them.
  std::string ok_answer(Json extra = Json::object()) const {
    Json body = {{"midi_base64", base64(audio_testing::midi_bytes())}, {"note_count", 8}};
    for (auto& [key, value] : extra.items())
      body[key] = value;
    return body.dump();
  }
  fs::path midi_dir() const { return dir_.path() / "data" / "outputs" / "midi"; }
  // A call that succeeds gives "no failure", which matches none of the expected messages, so an
  // unexpected success fails the comparison. The exception's type is not checked here, just its
  // text.
  std::string failure_of(const std::string& path, const std::string& timing = "as_recorded") {
    try {
      transcribe_audio(path, timing);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  TempDir dir_;
  ScopedEnv env_;
  fs::path recording_;
  FakeProvider fake_;
};

// The two slashes added to the base URL must be dropped, or the target would not begin with
// "/transcribe". Of the answer's extra keys, the null tempo_source and the unknown "ignored" must
// not reach the result.
TEST_F(TranscribeTest, DirectFormSendsTheFileAndStoresTheMidi) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url() + "//");
  fake_.enqueue("POST", DIRECT_PATH,
                ScriptedAnswer::json(200, ok_answer({{"estimated_bpm", 120.0},
                                                     {"tempo_source", nullptr},
                                                     {"engine", "basic"},
                                                     {"ignored", 1}})));
  const Json result = transcribe_audio(recording_.string(), "infer_grid").to_json();

  ASSERT_EQ(fake_.request_count(), 1u);
  const auto request = fake_.requests()[0];
  EXPECT_EQ(request.target, "/transcribe?timing=infer_grid&filename=my+take.wav");
  EXPECT_EQ(request.body, "RIFF....WAVEfmt fake audio bytes");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  // No token is configured, so neither token header may be sent.
  EXPECT_FALSE(request.header("X-Service-Token"));
  EXPECT_FALSE(request.header("X-Beta-Token"));

  const fs::path output = midi_dir() / "my take_transcribed.mid";
  EXPECT_EQ(result.dump(), Json({{"input_path", recording_.string()},
                                 {"output_path", output.string()},
                                 {"note_count", 8},
                                 {"estimated_bpm", 120.0},
                                 {"engine", "basic"}})
                               .dump());
  EXPECT_EQ(llm_testing::read_file(output), audio_testing::midi_bytes());
}

// Pins which variables win when several are set. Endpoints that must lose point to a closed port,
// so choosing one of them fails the call instead of passing unnoticed.
TEST_F(TranscribeTest, EndpointResolutionAndHeaders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // expected X- headers in order
  };
  const std::string base = fake_.base_url();
  // The order the rows fix is: scoped proxy, then app-wide proxy, then direct URL. A proxy counts
  // only with both its URL and its token; blank values are treated as unset, and " svc " is sent
  // trimmed as "svc".
  const std::vector<Case> cases = {
      {"direct with token",
       {{"ORVANE_TRANSCRIBE_URL", base}, {"ORVANE_TRANSCRIBE_TOKEN", " svc "}},
       DIRECT_PATH,
       {{"X-Service-Token", "svc"}}},
      {"app-wide proxy with version and install id",
       {{"ORVANE_PROXY_URL", base + "///"},
        {"ORVANE_BETA_TOKEN", "beta"},
        {"ORVANE_APP_VERSION", "2.1"},
        {"ORVANE_BETA_INSTALL_ID", "inst-1"},
        {"ORVANE_TRANSCRIBE_URL", testing_support::closed_port_url()}},
       PROXY_PATH,
       {{"X-Beta-Token", "beta"}, {"X-Orvane-App-Version", "2.1"}, {"X-Orvane-Install-Id", "inst-1"}}},
      {"scoped proxy wins over app-wide",
       {{"ORVANE_TRANSCRIBE_PROXY_URL", base + "/"},
        {"ORVANE_TRANSCRIBE_BETA_TOKEN", "scoped"},
        {"ORVANE_PROXY_URL", testing_support::closed_port_url()},
        {"ORVANE_BETA_TOKEN", "beta"}},
       PROXY_PATH,
       {{"X-Beta-Token", "scoped"}}},
      {"scoped URL without its token falls back to app-wide",
       {{"ORVANE_TRANSCRIBE_PROXY_URL", testing_support::closed_port_url()},
        {"ORVANE_PROXY_URL", base},
        {"ORVANE_BETA_TOKEN", "beta"}},
       PROXY_PATH,
       {{"X-Beta-Token", "beta"}}},
      {"blank values count as unset",
       {{"ORVANE_TRANSCRIBE_PROXY_URL", "  "},
        {"ORVANE_TRANSCRIBE_BETA_TOKEN", "x"},
        {"ORVANE_TRANSCRIBE_URL", base},
        {"ORVANE_TRANSCRIBE_TOKEN", " "}},
       DIRECT_PATH,
       {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh environment for each row, cleared again, keeps the variables of one row out of the
    // next.
    ScopedEnv env;
    audio_testing::clear_transcribe_environment(env);
    for (const auto& [name, value] : row.env)
      env.set(name, value);
    // Forgets the previous row's request, so that the count of 1 and requests()[0] below refer to
    // this row.
    fake_.clear_requests();
    fake_.enqueue("POST", row.path, ScriptedAnswer::json(200, ok_answer()));
    transcribe_audio(recording_.string());
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto request = fake_.requests()[0];
    EXPECT_EQ(request.path, row.path);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : request.headers) {
      // True for names that start with "X-". The whole list is compared, so a missing, extra or
      // reordered header fails the row.
      if (name.rfind("X-", 0) == 0) sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, row.headers);
  }
}

// Checks when the service's own words are shown and when a fixed message replaces them. For 401,
// 403 and 413 the rows expect the fixed text even if the body has a detail.
TEST_F(TranscribeTest, ErrorStatusesBecomeTheirMessages) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // Text is taken from detail, from error as a string, or from error.message, and is trimmed: "
  // Slow down  " becomes "Slow down". A list, a blank string, a body that is not JSON or an empty
  // body falls back to the message for the status, as the 502 row does with a blank detail and an
  // error without a message.
  const Case cases[] = {
      {401, R"({"detail":"bad token"})",
       "Audio transcription authorization failed — check your Orvane beta access."},
      {403, "", "Audio transcription authorization failed — check your Orvane beta access."},
      {413, R"({"detail":"too big"})", "Audio file is too large to transcribe (limit 32 MB)."},
      {422, R"({"detail":"  Audio is silent.  "})", "Audio is silent."},
      {422, R"({"detail":[{"loc":["query"],"msg":"x"}]})",
       "The transcription service could not process this audio file."},
      {429, "not json", "Daily transcription limit reached — try again tomorrow."},
      {429, R"({"error":"  Slow down  "})", "Slow down"},
      {503, R"({"error":{"message":"   Engine warming up "}})", "Engine warming up"},
      {503, R"({"error":{"message":"   "}})",
       "Transcription service error (HTTP 503) — try again in a moment."},
      {500, "", "Transcription service error (HTTP 500) — try again in a moment."},
      {502, R"({"detail":"   ","error":{"code":1}})",
       "Transcription service error (HTTP 502) — try again in a moment."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    fake_.enqueue("POST", DIRECT_PATH, ScriptedAnswer::json(row.status, row.body));
    EXPECT_EQ(failure_of(recording_.string()), row.message);
  }
  // After this run of failures no output file may exist.
  EXPECT_FALSE(fs::exists(midi_dir() / "my take_transcribed.mid"));
}

// The service's detail reaches the job's error, its events and the log: a
// broken service's megabytes are cut with a marker, and a NUL or a bad byte
// never ends the message early.
TEST_F(TranscribeTest, ServiceDetailsAreBoundedAndNeverCutShort) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  // The UTF-8 bytes of U+FFFD, the replacement character expected wherever the detail holds a NUL.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::size_t huge = 5 * 1024 * 1024;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"5 MB detail", 500, Json{{"detail", std::string(huge, 'x')}}.dump(),
       std::string(core::MAX_PROVIDER_ERROR_TEXT_BYTES, 'x') + "\u2026 [" +
           std::to_string(huge - core::MAX_PROVIDER_ERROR_TEXT_BYTES) + " more bytes]"},
      {"5 MB error message", 429, Json{{"error", {{"message", std::string(huge, 'y')}}}}.dump(),
       std::string(core::MAX_PROVIDER_ERROR_TEXT_BYTES, 'y') + "\u2026 [" +
           std::to_string(huge - core::MAX_PROVIDER_ERROR_TEXT_BYTES) + " more bytes]"},
      {"NUL-led detail", 429, R"({"detail":"\u0000Quota used up"})", replacement + "Quota used up"},
      {"NUL inside", 422, R"({"error":"silent\u0000audio"})", "silent" + replacement + "audio"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.enqueue("POST", DIRECT_PATH, ScriptedAnswer::json(row.status, row.body));
    EXPECT_EQ(failure_of(recording_.string()), row.message);
  }
}

TEST_F(TranscribeTest, BadAnswersAndUnreachableService) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string message;
  };
  // Closes the connection instead of answering, which must give the same message as a port where
  // nobody listens.
  ScriptedAnswer dropped;
  dropped.drop_connection = true;
  const std::string no_data = "Transcription service returned no MIDI data";
  const std::string invalid = "Transcription service returned invalid MIDI data";
  const std::string encoded = base64(audio_testing::midi_bytes());
  // A missing, empty or non-string field counts as no data; text that is not strict Base64 counts
  // as invalid. The line break goes in after 8 characters, a boundary between groups of four, so
  // it is the sole defect. "TVRoZA" is "MThd" without its two padding signs.
  const Case cases[] = {
      {"dropped connection", dropped,
       "Could not reach the transcription service — check your internet connection and try again."},
      {"no midi_base64", ScriptedAnswer::json(200, R"({"note_count":3})"), no_data},
      {"empty midi_base64", ScriptedAnswer::json(200, R"({"midi_base64":""})"), no_data},
      {"not a string", ScriptedAnswer::json(200, R"({"midi_base64":42})"), no_data},
      {"line break",
       ScriptedAnswer::json(200,
                            Json{{"midi_base64", encoded.substr(0, 8) + "\n" + encoded.substr(8)}}.dump()),
       invalid},
      {"missing padding", ScriptedAnswer::json(200, R"({"midi_base64":"TVRoZA"})"), invalid},
      {"url-safe alphabet", ScriptedAnswer::json(200, R"({"midi_base64":"TVRo-A=="})"), invalid},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fake_.enqueue("POST", DIRECT_PATH, row.answer);
    EXPECT_EQ(failure_of(recording_.string()), row.message);
  }
  // An answer past the cap is refused, never held whole.
  fake_.enqueue("POST", DIRECT_PATH,
                ScriptedAnswer::json(200, std::string(net::MAX_RESPONSE_BODY_BYTES + 1, ' ')));
  // The body was one byte over the response cap. It gets its own message, not the one for invalid
  // data.
  EXPECT_EQ(failure_of(recording_.string()),
            "Transcription service returned an answer larger than 64 MB; nothing was stored.");
  // Overrides the URL for the rest of the test, so nothing that needs the fake service can follow
  // it.
  ScopedEnv closed{{"ORVANE_TRANSCRIBE_URL", testing_support::closed_port_url()}};
  EXPECT_EQ(failure_of(recording_.string()),
            "Could not reach the transcription service — check your internet connection and try again.");
  // Not even the folder may exist: it must not be created before there is valid MIDI data to
  // store.
  EXPECT_FALSE(fs::exists(midi_dir()));
}

TEST_F(TranscribeTest, InputChecksComeBeforeAnythingIsSent) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  // The tail shared by both format errors. Adding a supported suffix to the code means updating
  // this list.
  const std::string supported = ". Supported: .aif, .aiff, .flac, .m4a, .mp3, .ogg, .wav";
  const fs::path missing = dir_.path() / "in" / "nothing.wav";
  struct Case {
    const char* name;
    std::string path;
    std::string timing;
    std::string message;
  };
  // ".aifc" is close to the accepted .aif and .aiff and must still be refused. A name without a
  // suffix leaves the format empty, so its message reads "Unsupported audio format . Supported:
  // ...".
  const Case cases[] = {
      {"missing file", missing.string(), "as_recorded", "File not found: " + missing.string()},
      {"aifc", dir_.write("in/take.aifc", "x").string(), "as_recorded",
       "Unsupported audio format .aifc" + supported},
      {"no suffix", dir_.write("in/take", "x").string(), "as_recorded",
       "Unsupported audio format " + supported},
      {"timing", recording_.string(), "quantized",
       "Unsupported timing mode 'quantized'. Supported: as_recorded, infer_grid"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of(row.path, row.timing), row.message);
  }

  // One byte over the limit is refused; exactly the limit is uploaded.
  const fs::path big = dir_.path() / "in" / "big.mp3";
  // Resizing sets the length without the test writing 32 MB of data. One byte over the limit still
  // prints as "32.0 MB", since the size is rounded to one decimal.
  fs::resize_file(dir_.write("in/big.mp3", ""), MAX_UPLOAD_BYTES + 1);
  EXPECT_EQ(failure_of(big.string()), "Audio file is too large to transcribe (32.0 MB; limit is 32 MB)");
  // Covers the table above as well as the oversized file: none of them reached the service.
  EXPECT_EQ(fake_.request_count(), 0u);
  fs::resize_file(big, MAX_UPLOAD_BYTES);
  fake_.enqueue("POST", DIRECT_PATH, ScriptedAnswer::json(200, ok_answer()));
  transcribe_audio(big.string());
  // Fatal, because the next line reads the first request.
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].body.size(), MAX_UPLOAD_BYTES);

  // Nothing configured: the checks pass, then the configuration message; nothing sent.
  ScopedEnv none{{"ORVANE_TRANSCRIBE_URL", std::nullopt}};
  // The recording itself is valid, so the missing endpoint is what fails. The message must name
  // the variables of the three ways to configure one.
  EXPECT_EQ(failure_of(recording_.string()),
            "Audio transcription requires the Orvane proxy (ORVANE_PROXY_URL + ORVANE_BETA_TOKEN, or "
            "ORVANE_TRANSCRIBE_PROXY_URL + ORVANE_TRANSCRIBE_BETA_TOKEN) or a direct service URL "
            "(ORVANE_TRANSCRIBE_URL).");
  // Still the one upload of the file at the limit.
  EXPECT_EQ(fake_.request_count(), 1u);
}

// A FIFO (with or without a writer) or a device named like a recording is
// refused at once, before a byte is read: neither blocks the worker nor is
// read without end. Each call runs apart so that a hang fails the test.
TEST_F(TranscribeTest, SpecialFilesAreRefusedWithoutReading) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  // With no writer, a plain blocking open for reading would wait here for one to appear.
  const fs::path fifo = dir_.path() / "in" / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fed = dir_.path() / "in" / "fed.flac";
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for a partner on Linux. The
  // descriptor stays open, so a reader would get the 8 bytes written below and then wait without
  // reaching end of file.
  int writer = ::open(fed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer that stays
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "RIFFdata", 8), 8);
  const fs::path device = dir_.path() / "in" / "zero.wav";
  // Creating a device node usually needs privileges, so the row is added only if this succeeds and
  // the test still runs without them.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;  // /dev/zero

  struct Case {
    const char* name;
    fs::path path;
  };
  std::vector<Case> cases = {{"fifo without a writer", fifo}, {"fifo fed by a writer", fed}};
  if (have_device) cases.push_back({"character device", device});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The lambda holds row by reference, so the call must have ended before the loop moves on;
    // get() or wait() below sees to that.
    auto outcome = std::async(std::launch::async, [&] { return failure_of(row.path.string()); });
    // A future from std::async waits for its task when destroyed. Returning with the call still
    // stuck would therefore hang the test, so the call is released first and the failure reported
    // after.
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Lets the stuck call end: a writer comes and goes, and no writer stays.
      const int unblock = ::open(row.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      // exchange leaves -1 behind, so in a later use the closed descriptor number is not closed a
      // second time.
      if (writer >= 0) ::close(std::exchange(writer, -1));
      outcome.wait();
      FAIL() << "the call did not return";
    }
    EXPECT_EQ(outcome.get(), "Cannot read " + row.path.string() + ": not a regular file");
  }
  if (writer >= 0) ::close(writer);

  // Writing a file below it creates a directory whose name ends in .wav. It passes the suffix
  // check but must be refused with the system's "Is a directory" text, not the message for special
  // files.
  EXPECT_EQ(failure_of(dir_.write("in/folder.wav/inner", "x").parent_path().string()),
            "Cannot read " + (dir_.path() / "in" / "folder.wav").string() + ": Is a directory");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Calls the reader without the checks around it, so a path with no audio suffix can be used. A
// refusal is an AudioRefusedError, while a failed open is a std::system_error.
TEST(ReadAudioFile, RefusesDevicesAndReadsRegularFiles) {
  try {
    detail::read_audio_file("/dev/zero");
    FAIL() << "expected a refusal";
  } catch (const AudioRefusedError& error) {
    EXPECT_STREQ(error.what(), "Cannot read /dev/zero: not a regular file");
  }
  TempDir dir;
  // An empty regular file is a valid read giving an empty string, not an error.
  EXPECT_EQ(detail::read_audio_file(dir.write("empty.wav", "")), "");
  const std::string bytes(100000, 'a');
  EXPECT_EQ(detail::read_audio_file(dir.write("take.wav", bytes)), bytes);
  try {
    detail::read_audio_file(dir.path() / "gone.wav");
    FAIL() << "expected a read failure";
  } catch (const std::system_error& error) {
    // The system_error text is the given prefix, a colon and the system's description of the
    // error.
    EXPECT_EQ(std::string(error.what()),
              "Cannot read " + (dir.path() / "gone.wav").string() + ": No such file or directory");
  }
}

// The suffix is matched without regard to case, yet the name keeps its spelling in the request and
// in "Take_transcribed.mid".
TEST_F(TranscribeTest, UpperCaseSuffixTildePathAndDefaults) {
  env_.set("ORVANE_TRANSCRIBE_URL", fake_.base_url());
  // The tilde is resolved through HOME, so it has to point at the folder that holds Music.
  env_.set("HOME", dir_.path().string());
  dir_.write("Music/Take.WAV", "audio");
  fake_.enqueue(
      "POST", DIRECT_PATH,
      ScriptedAnswer::json(
          200,
          Json{{"midi_base64", base64("MThd")}, {"note_count", nullptr}, {"estimated_bpm", nullptr}}.dump()));
  const Json result = transcribe_audio("~/Music/Take.WAV").to_json();
  EXPECT_EQ(result["input_path"], (dir_.path() / "Music" / "Take.WAV").string());
  EXPECT_EQ(result["output_path"], (midi_dir() / "Take_transcribed.mid").string());
  // A null count becomes 0, whereas a null tempo leaves its key out altogether.
  EXPECT_EQ(result["note_count"], 0);
  EXPECT_FALSE(result.contains("estimated_bpm"));
  EXPECT_EQ(fake_.requests()[0].target, "/transcribe?timing=as_recorded&filename=Take.WAV");
}

TEST(StrictBase64, AcceptsOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    // No value means the text is refused. The empty string is different: it decodes to an empty
    // result.
    std::optional<std::string> decoded;
  };
  // "TR==" has the right shape but is refused: Q is 010000 and R is 010001, so R leaves a set bit
  // among the four unused ones. A lenient decoder would give "M" for both, and two texts would
  // stand for the same byte.
  const Case cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TVQ=", "MT"},
      {"TVRo", "MTh"},
      {"TVRoZA==", "MThd"},
      {"TQ", std::nullopt},
      {"TQ=", std::nullopt},
      {"T===", std::nullopt},
      {"TR==", std::nullopt},
      {"TQ==TQ==", std::nullopt},
      {" TQ==", std::nullopt},
      {"TV\nRo", std::nullopt},
      {"TV_o", std::nullopt},
      {"=QQQ", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(core::strict_base64_decode(row.text), row.decoded);
    // Encoding the result must give back the same text, which holds because a single spelling is
    // accepted per value.
    if (row.decoded) {
      EXPECT_EQ(core::base64_encode(*row.decoded), row.text);
    }
  }
}

TEST(OutputNaming, NextFreeNumberAndNoSharedFileUnderConcurrency) {
  TempDir dir;
  const fs::path out = dir.path() / "midi";
  dir.write("midi/take_transcribed.mid", "old 1");
  dir.write("midi/take_transcribed_2.mid", "old 2");
  dir.write("midi/take_transcribed_4.mid", "old 4");
  // The unnumbered name, 2 and 4 are taken, so the first free number is 3. The next call finds 3
  // and 4 taken and gets 5.
  EXPECT_EQ(write_transcribed_midi(out, "take", "new"), out / "take_transcribed_3.mid");
  EXPECT_EQ(write_transcribed_midi(out, "take", "newer"), out / "take_transcribed_5.mid");
  EXPECT_EQ(llm_testing::read_file(out / "take_transcribed.mid"), "old 1");

  std::vector<std::thread> writers;
  // Sized before the threads start, so each thread assigns to its own element and the vector is
  // not resized under them.
  std::vector<fs::path> written(16);
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back(
        [&, i] { written[i] = write_transcribed_midi(out, "same", "content " + std::to_string(i)); });
  }
  for (auto& writer : writers)
    writer.join();
  // Sixteen distinct names show that no two writers claimed the same one; the loop below shows
  // that each file holds its own writer's content.
  std::set<fs::path> distinct(written.begin(), written.end());
  EXPECT_EQ(distinct.size(), 16u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(llm_testing::read_file(written[i]), "content " + std::to_string(i));
  // No private temporary files are left behind.
  int files = 0;
  // Adds 1 for a name that does not start with a dot, so hidden files are left out of the count.
  for (const auto& entry : fs::directory_iterator(out))
    files += entry.path().filename().string()[0] != '.';
  // Three files from the start, two from the calls for "take" and sixteen from the threads.
  EXPECT_EQ(files, 3 + 2 + 16);
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_NE(entry.path().filename().string()[0], '.');
}

}  // namespace
}  // namespace audio
