#include "midi_tool.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"

#include "smf_bytes.hpp"

namespace {

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

ToolRun run_tool(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = midi_tool::run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(MidiTool, PrintsThePayloadInEachForm) {
  const std::string file = midi_test::testdata("valid/jazz-test-c-major-scale.mid");
  const ToolRun plain = run_tool({"payload", file});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const core::Json payload = core::Json::parse(plain.out);
  EXPECT_EQ(payload["tracks"][0]["notes"].size(), 8u);
  EXPECT_EQ(payload["tracks"][0]["notes"][0]["name"], "C4");

  const ToolRun logic = run_tool({"payload", file, "--naming", "logic", "--tuples"});
  ASSERT_EQ(logic.code, 0);
  EXPECT_EQ(core::Json::parse(logic.out)["tracks"][0]["notes"][0][1], "C3");

  const ToolRun compressed =
      run_tool({"payload", "--compressed", midi_test::testdata("valid/freedoom-d_e1m2.mid")});
  ASSERT_EQ(compressed.code, 0);
  bool any_segments = false;
  const core::Json parsed = core::Json::parse(compressed.out);
  for (const auto& t : parsed["tracks"])
    any_segments |= t.contains("segments");
  EXPECT_TRUE(any_segments);
}

TEST(MidiTool, WritesAPayloadFromStandardInput) {
  const auto path = std::filesystem::temp_directory_path() /
                    (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_tool.mid");
  const ToolRun run = run_tool({"write", "-", path.string()},
                               R"({"tracks":[{"name":"x","notes":[{"pitch":60,"start":0,"duration":96}]}]})");
  EXPECT_EQ(run.code, 0) << run.err;
  const ToolRun back = run_tool({"payload", path.string()});
  std::filesystem::remove(path);
  EXPECT_EQ(core::Json::parse(back.out)["tracks"][0]["notes"][0]["duration"], 96);
  const ToolRun bad = run_tool({"write", "-", path.string()}, R"({"tracks":[]})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "quavix-midi: Returned MIDI JSON must include non-empty 'tracks'\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MidiTool, ReportsUsageAndFailures) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const std::vector<Row> rows = {
      {{}, 2, "usage: quavix-midi payload FILE"},
      {{"play", "x.mid"}, 2, "quavix-midi: unknown command 'play'"},
      {{"payload"}, 2, "quavix-midi: FILE is missing"},
      {{"payload", "a.mid", "--loud"}, 2, "quavix-midi: unknown option '--loud'"},
      {{"payload", "take.wav"}, 1, "quavix-midi: Unsupported file type for OpenAI edit: .wav\n"},
      {{"payload", midi_test::testdata("invalid/undefined_status/jazz-test-illegal-message-all.mid")},
       1,
       "quavix-midi: undefined status byte 0xf4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
    const ToolRun run = run_tool(row.args);
    EXPECT_EQ(run.code, row.code);
    EXPECT_EQ(run.err.rfind(row.err_start, 0), 0u) << run.err;
  }
}

}  // namespace
