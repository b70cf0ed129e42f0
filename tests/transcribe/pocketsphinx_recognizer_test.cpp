/*
 * Exercises the offline recogniser in-process: finding the model, the extra dictionary words, and
 * recognition tasks on streams and files. The fixture builds a platform and a recogniser on one
 * RunLoop, and the handlers from collect() record what they receive in answers_. A test starts a
 * task, feeds it if it is a stream, lets wait() run the loop until a final text or an error is
 * recorded, and then checks answers_.
 */
#include "pocketsphinx_recognizer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "run_loop.hpp"

namespace transcribe {
namespace {

using std::chrono::milliseconds;

TEST(ModelFiles, NeedsEveryPart) {
  const auto stock = ModelFiles::find(DEFAULT_MODEL_DIR);
  ASSERT_TRUE(stock.has_value());
  EXPECT_EQ(stock->language_model, std::string(DEFAULT_MODEL_DIR) + "/en-us.lm.bin");
  EXPECT_EQ(ModelFiles::find(""), std::nullopt);
  EXPECT_EQ(ModelFiles::find("/no/such/model"), std::nullopt);
  // This directory exists but holds test recordings, so find() must look for the model's parts and
  // not settle for a directory that is there.
  EXPECT_EQ(ModelFiles::find(TESTDATA_DIR), std::nullopt);
}

TEST(DictationWords, UseOnlyTheModelsPhones) {
  // The phone set of the US English model.
  const std::set<std::string> phones = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH",
                                        "EH", "ER", "EY", "F",  "G",  "HH", "IH", "IY", "JH", "K",
                                        "L",  "M",  "N",  "NG", "OW", "OY", "P",  "R",  "S",  "SH",
                                        "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};
  // insert() returns false in `second` for a word already present, which is how a duplicate entry
  // is caught.
  std::set<std::string> words;
  for (const auto& entry : DICTATION_WORDS) {
    SCOPED_TRACE(entry.word);
    EXPECT_TRUE(words.insert(entry.word).second) << "listed twice";
    std::istringstream in(entry.phones);
    int count = 0;
    // Splits on white space and counts in the loop step, so "T EH N" gives 3; an entry with no
    // phones leaves 0 and fails below.
    for (std::string phone; in >> phone; ++count)
      EXPECT_EQ(phones.count(phone), 1u) << phone;
    EXPECT_GT(count, 0);
  }
  for (const char* needed :
       {"quantize", "arpeggio", "arpeggiate", "synth", "sidechain", "bassline", "hi-hat", "semitone", "bpm"})
    EXPECT_EQ(words.count(needed), 1u) << needed;
}

// Reads headerless 16-bit samples in the host's byte order and scales them to floats from -1.0 up
// to just under 1.0: 16384 becomes 0.5 and -32768 becomes -1.0.
std::vector<float> goforward_16k() {
  std::ifstream in(std::string(TESTDATA_DIR) + "/goforward.raw", std::ios::binary);
  const std::string pcm((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    int16_t value;
    std::memcpy(&value, pcm.data() + 2 * i, 2);
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

// What the handler of one task has received. Both optionals start empty, which is how wait() tells
// that the task is still running.
struct Answers {
  std::vector<std::string> partials;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
  int calls = 0;
};

class PocketsphinxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = make_pocketsphinx_platform(loop_);
    std::optional<AuthorizationStatus> status;
    // The status is checked with no turn of the loop in between, so the platform has to answer
    // before this call returns.
    platform_->request_authorization([&](AuthorizationStatus received) { status = received; });
    ASSERT_EQ(status, AuthorizationStatus::authorized);
    recognizer_ = platform_->make_default_recognizer();
    ASSERT_NE(recognizer_, nullptr);
    ASSERT_TRUE(recognizer_->is_available());
  }

  // The handler captures `this` and writes to the fixture. It counts every call, even one with
  // neither a result nor an error.
  ResultHandler collect() {
    return [this](const std::optional<RecognitionResult>& result, const std::optional<std::string>& error) {
      ++answers_.calls;
      if (result && result->is_final) answers_.final_text = result->formatted_text;
      if (result && !result->is_final) answers_.partials.push_back(result->formatted_text);
      if (error) answers_.error = *error;
    };
  }

  // Runs the loop until an answer ends the task or `limit` passes.
  void wait(milliseconds limit) {
    // Running out of time is not reported here; the caller sees it as answers that are still
    // empty.
    const auto deadline = Clock::now() + limit;
    while (!answers_.final_text && !answers_.error && Clock::now() < deadline)
      loop_.run_until(std::min(deadline, Clock::now() + RUN_LOOP_SLICE));
  }

  // Declared first and so destroyed last: the recogniser goes before the platform, and both go
  // before the loop.
  RunLoop loop_;
  std::unique_ptr<SpeechPlatform> platform_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
  Answers answers_;
};

TEST_F(PocketsphinxTest, StreamReportsGrowingPartialsThenTheFinal) {
  auto request = recognizer_->make_buffer_request({});
  auto task = recognizer_->start_task(request, collect());
  const auto format = AudioFormat::standard(16000, 1);
  const auto audio = goforward_16k();
  // Feeds 1600 frames at a time, 100 ms at 16 kHz. The last buffer may be shorter: 4000 samples
  // would go in as 1600, 1600 and 800.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    auto buffer = PcmBuffer::make(*format, 1600);
    ASSERT_TRUE(buffer.has_value());
    buffer->frame_length = std::min<std::size_t>(1600, audio.size() - at);
    std::memcpy(buffer->planes[0].data(), audio.data() + at, buffer->frame_length * 4);
    request->append_audio_buffer(*buffer);
  }
  request->end_audio();
  wait(milliseconds(30000));
  ASSERT_EQ(answers_.error, std::nullopt);
  EXPECT_EQ(answers_.final_text, "go forward ten meters");
  ASSERT_FALSE(answers_.partials.empty());
  for (std::size_t i = 1; i < answers_.partials.size(); ++i)
    EXPECT_NE(answers_.partials[i], answers_.partials[i - 1])
        << "a partial line repeats an unchanged hypothesis";
}

TEST_F(PocketsphinxTest, NoCallbackAfterCancel) {
  auto request = recognizer_->make_buffer_request({});
  auto task = recognizer_->start_task(request, collect());
  const auto format = AudioFormat::standard(16000, 1);
  const auto audio = goforward_16k();
  auto buffer = PcmBuffer::make(*format, audio.size());
  buffer->frame_length = audio.size();
  std::memcpy(buffer->planes[0].data(), audio.data(), audio.size() * 4);
  request->append_audio_buffer(*buffer);
  // The loop has not run since the task started, so anything already on its way to the handler
  // must be dropped as well.
  task->cancel();
  request->end_audio();
  // With no answer expected, this runs for the full 1.5 seconds and gives a late callback time to
  // show up.
  wait(milliseconds(1500));
  EXPECT_EQ(answers_.calls, 0);
}

TEST_F(PocketsphinxTest, FileErrorsAreDescribed) {
  struct Case {
    const char* name;
    std::string path;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"directory", TESTDATA_DIR, "The audio file could not be read: it is a directory."},
      {"not audio", std::string(TESTDATA_DIR) + "/not_audio.wav", "The audio file could not be read: "},
      {"raw samples without a header", std::string(TESTDATA_DIR) + "/goforward.raw",
       "The audio file could not be read: "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Without the reset, wait() would return at once on the error of the row before.
    answers_ = {};
    recognizer_->start_file_task(row.path, {}, collect());
    wait(milliseconds(10000));
    ASSERT_TRUE(answers_.error.has_value());
    // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of
    // the message may vary.
    EXPECT_EQ(answers_.error->rfind(row.error_start, 0), 0u) << *answers_.error;
    EXPECT_EQ(answers_.final_text, std::nullopt);
  }
}

// A task that has ended leaves nothing of its own behind in the recogniser:
// its handler, and what the handler holds, go with it, and its thread is
// joined by the next start rather than kept until the recogniser goes.
TEST_F(PocketsphinxTest, AnEndedTaskKeepsNothing) {
  const std::string wav = std::string(TESTDATA_DIR) + "/double_the_tempo.wav";
  const std::pair<const char*, std::string> cases[] = {{"failure", TESTDATA_DIR}, {"result", wav}};
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    answers_ = {};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    recognizer_->start_file_task(
        path, {},
        [held, collected = collect()](const auto& result, const auto& error) { collected(result, error); });
    // From here on only the handler's copies own the int, so `watched` expires when the last of
    // them is destroyed.
    held.reset();
    wait(milliseconds(30000));
    ASSERT_TRUE(answers_.final_text || answers_.error);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The handler may be released some time after it delivers its answer, so the loop keeps
    // running until that happens or 30 seconds pass.
    while (!watched.expired() && Clock::now() < deadline)
      loop_.run_until(Clock::now() + RUN_LOOP_SLICE);
    EXPECT_TRUE(watched.expired()) << "the recogniser still holds an ended task's handler";
  }
}

}  // namespace
}  // namespace transcribe
