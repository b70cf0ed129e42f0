// The collab turn in process against the scripted client: a talking turn, a
// manual edit turn, the input errors and a cancelled scope, without the
// service binary.
#include "collab/collab_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/cancel.hpp"
#include "llm/scoped_env.hpp"
#include "llm/scripted_llm_client.hpp"
#include "pipeline/request_frame.hpp"
#include "support/scoped_env.hpp"
#include "support/skill_catalogs.hpp"

namespace collab {
namespace {

using core::Json;
using llm_testing::ScriptedLlmClient;

const std::filesystem::path DRAFT = std::filesystem::path(TESTDATA_DIR) / "webern-logic_pro.mid";

// Keeps data and application folders in a temporary directory. The LLM variables are cleared
// before the one key is set, which leaves OpenAI as the provider the results below name.
class CollabTurnInProcess : public testing::Test {
 protected:
  CollabTurnInProcess() {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_DATA_DIR", dir_.path().string());
    env_.set("QUAVIX_APP_DIR", dir_.path().string());
    env_.set("OPENAI_RESPONSE_KEY", "sk-response");
  }

  // A valid chat turn that the tests then alter. The progress callback appends to lines_ through
  // this, so the request must not outlive the fixture.
  CollabTurnRequest request(std::string instructions) {
    return {.file_path = DRAFT.string(),
            .instructions = std::move(instructions),
            .clip_name = "Lead",
            .on_progress = [this](const std::string& line) { lines_.push_back(line); }};
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
  ScriptedLlmClient client_;
  std::vector<std::string> lines_;
};

TEST_F(CollabTurnInProcess, ChatAndManualEditTurnsTalkWithOneCall) {
  struct Case {
    const char* name;
    std::string turn_kind;
    std::optional<std::string> note;
    std::size_t tools_offered;
  };
  const Case cases[] = {
      {"chat", "chat", std::nullopt, 2},  // sketch_edit and apply_draft; no devices
      {"manual edit", "manual_edit", "Moved bar 2 up an octave.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per row, so the single call counted below belongs to this row.
    ScriptedLlmClient client;
    // The reply is padded with two spaces on both sides and must come back trimmed. The progress
    // line counts the trimmed text: 18 characters, not 22.
    client.then_model_answer({.text = "  Sounds good to me.  "});
    // The callback adds to one list shared by the rows, so the lines of the chat turn must go
    // before the manual edit turn.
    lines_.clear();
    CollabTurnRequest input = request("what do you think?");
    input.turn_kind = c.turn_kind;
    input.manual_edit_note = c.note;
    const Json result =
        run_collab_turn(client, testing_support::shipped_skill_catalogs().editor, input).to_json();
    ASSERT_EQ(client.calls().size(), 1u);
    EXPECT_EQ(client.calls()[0].tools.size(), c.tools_offered);
    // Compares the whole object, so a turn that just talks may not carry further keys, such as an
    // edit result.
    EXPECT_EQ(result, Json({{"intent", "collab"},
                            {"provider", "openai"},
                            {"model", "gpt-5.4"},
                            {"assistant_text", "Sounds good to me."}}));
    EXPECT_EQ(lines_, (std::vector<std::string>{"Collab: thinking with gpt-5.4...",
                                                "Collab: reply ready (18 chars)."}));
  }
}

TEST_F(CollabTurnInProcess, BadInputIsARequestInputErrorBeforeAnyCall) {
  // Starts from a valid request and applies one change, so a row fails for that reason alone.
  const auto with = [&](auto change) {
    CollabTurnRequest input = request("hi");
    change(input);
    return input;
  };
  // The third row keeps the instructions "hi": they do not stand in for the missing note.
  const std::pair<CollabTurnRequest, std::string> cases[] = {
      {with([](CollabTurnRequest& r) { r.turn_kind = "poem"; }), "unknown collab turn_kind: poem"},
      {with([](CollabTurnRequest& r) { r.instructions = "  "; }), "instructions is required for a chat turn"},
      {with([](CollabTurnRequest& r) { r.turn_kind = "manual_edit"; }),
       "manual_edit_note is required for a manual_edit turn"},
      {with([&](CollabTurnRequest& r) { r.file_path = (dir_.path() / "gone.mid").string(); }),
       "File not found: " + (dir_.path() / "gone.mid").string()},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(message);
    try {
      run_collab_turn(client_, testing_support::shipped_skill_catalogs().editor, input);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no failure";
    } catch (const pipeline::RequestInputError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Checked once after the loop, as the rows share client_: no bad input may cost a model call.
  EXPECT_TRUE(client_.calls().empty());
}

TEST_F(CollabTurnInProcess, CancelledScopeStopsBeforeTheCall) {
  // Set to true from the start, so the turn is already cancelled when it begins.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The scope is not passed to run_collab_turn; it takes effect by being alive during the call, so
  // it must be created first.
  core::CancelScope scope(flag);
  // An answer is ready, so the exception cannot come from a client with nothing to say.
  client_.then_model_answer({.text = "never"});
  EXPECT_THROW(run_collab_turn(client_, testing_support::shipped_skill_catalogs().editor, request("hi")),
               core::CancelledError);
  EXPECT_TRUE(client_.calls().empty());
}

}  // namespace
}  // namespace collab
