/*
 * Checks the path from a model's tool call to the result of a collab turn. A provider answer is
 * read into tool calls, calls to tools that were not offered are dropped, and device arguments are
 * validated against an inventory before a change is recorded in a CollabTurnResult, which writes
 * itself as JSON in a fixed member order. The handlers answer with text meant for the model, so
 * exact wording is compared. The remaining tests cover the tool schemas, the text reported after a
 * sketch and the sections of the system prompt.
 */
#include "collab/collab_tools.hpp"

#include <gtest/gtest.h>

#include "collab/collab_agent.hpp"
#include "llm/anthropic_messages.hpp"
#include "llm/openai_responses.hpp"

namespace collab {
namespace {

using core::Json;

// Device indices have a gap: "EQ Eight" stands second in the list but has index 2, so a lookup by
// position instead of by index would miss it. The last two entries are malformed, and the refusal
// for device 5 lists just 0 and 2, which shows that they are skipped. "Dry/Wet" has no min or max,
// so no range applies to it.
const Json INVENTORY = Json::parse(R"({"devices": [
  {"index": 0, "name": "Reverb", "parameters": [
    {"index": 1, "name": "Decay", "min": 0.2, "max": 60, "isQuantized": false},
    {"index": 2, "name": "Mode", "min": 0, "max": 3, "isQuantized": true, "valueItems": ["A", "B", "C", "D"]},
    {"index": 3, "name": "Dry/Wet"}]},
  {"index": 2, "name": "EQ Eight", "parameters": []},
  "not a device",
  {"index": "7", "name": "string index"}]})");

ToolCall device_call(const std::string& arguments) {
  return {"adjust_device_parameters", "c1", arguments};
}

TEST(DeviceChanges, ChecksEachCallAgainstTheInventory) {
  // One more than the limit of eight. Indices 4 to 9 are not in the inventory either, so the
  // expected message also shows that the count is checked before the parameters are looked up.
  const std::string nine =
      R"([{"parameterIndex":1,"value":1},{"parameterIndex":2,"value":1},{"parameterIndex":3,"value":1},
    {"parameterIndex":4,"value":1},{"parameterIndex":5,"value":1},{"parameterIndex":6,"value":1},{"parameterIndex":7,"value":1},
    {"parameterIndex":8,"value":1},{"parameterIndex":9,"value":1}])";
  // Some rows pin down an order or a type. With deviceIndex -1 and an empty change list, the index
  // is reported first. 0.0 is refused although it equals 0, because the index must be a JSON
  // integer. 60.5 is just above the maximum of 60, while 2.5 lies inside 0 to 3 and fails because
  // "Mode" is quantized.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"deviceIndex": -1, "changes": []})",
       "deviceIndex must be a non-negative integer from the inventory."},
      {R"({"deviceIndex": 0.0, "changes": []})",
       "deviceIndex must be a non-negative integer from the inventory."},
      {"not json", "deviceIndex must be a non-negative integer from the inventory."},
      {R"({"deviceIndex": 0, "changes": []})", "changes must list 1-8 parameter changes."},
      {R"({"deviceIndex": 0, "changes": )" + nine + "}", "changes must list 1-8 parameter changes."},
      {R"({"deviceIndex": 5, "changes": [{"parameterIndex": 1, "value": 1}]})",
       "deviceIndex 5 is not in the inventory (0: \"Reverb\", 2: \"EQ Eight\")."},
      {R"({"deviceIndex": 0, "changes": [7]})", "each change needs a parameterIndex and a value."},
      {R"({"deviceIndex": 0, "changes": [{"parameterIndex": 1, "value": "big"}]})",
       "each change needs an integer parameterIndex and a numeric value."},
      {R"({"deviceIndex": 0, "changes": [{"parameterIndex": 1, "value": 2}, {"parameterIndex": 1, "value": 3}]})",
       "parameterIndex 1 appears twice; batch each parameter once."},
      {R"({"deviceIndex": 0, "changes": [{"parameterIndex": 9, "value": 1}]})",
       "parameterIndex 9 is not in the inventory for \"Reverb\"."},
      {R"({"deviceIndex": 0, "changes": [{"parameterIndex": 1, "value": 60.5}]})",
       "value 60.5 for \"Decay\" is outside [0.2, 60]."},
      {R"({"deviceIndex": 0, "changes": [{"parameterIndex": 2, "value": 2.5}]})",
       "\"Mode\" is quantized and takes an integer index into valueItems, got 2.5."},
  };
  for (const auto& [arguments, reason] : refusals) {
    CollabTurnResult result;
    EXPECT_EQ(handle_adjust_device_parameters(device_call(arguments), INVENTORY, result),
              "That device change couldn't be made: " + reason +
                  " Tell the user briefly in your own voice, or call the tool again with corrected values.")
        << arguments;
    // A refused call must leave nothing behind, and the JSON drops the member altogether instead
    // of writing an empty list.
    EXPECT_TRUE(result.device_changes.empty()) << arguments;
    EXPECT_FALSE(result.to_json().contains("device_changes")) << arguments;
  }
}

TEST(DeviceChanges, RecordsAcceptedCallsInOrder) {
  CollabTurnResult result;
  // Three edges pass here: 0.2 equals the minimum of "Decay", so the range includes its ends; 2.0
  // is written as a float but is whole, which a quantized parameter accepts; -40 goes through
  // because "Dry/Wet" has no range.
  EXPECT_EQ(
      handle_adjust_device_parameters(
          device_call(R"({"deviceIndex": 0, "changes": [{"parameterIndex": 1, "value": 0.2},
                                {"parameterIndex": 2, "value": 2.0}, {"parameterIndex": 3, "value": -40}]})"),
          INVENTORY, result),
      "Orvane is changing 3 parameters on \"Reverb\" in Live now. Weave it into your reply naturally \u2014 "
      "the feel it serves, never numbers.");
  // Without an inventory nothing is compared and the device is named by its index.
  EXPECT_NE(handle_adjust_device_parameters(
                device_call(R"({"deviceIndex": 4, "changes": [{"parameterIndex": 0, "value": 1}]})"), Json(),
                result)
                .find("1 parameter on \"device 4\""),
            std::string::npos);
  EXPECT_EQ(result.to_json()["device_changes"], Json::parse(R"([
    {"device_index": 0, "device_name": "Reverb", "changes": [
      {"parameter_index": 1, "value": 0.2}, {"parameter_index": 2, "value": 2.0}, {"parameter_index": 3, "value": -40.0}]},
    {"device_index": 4, "device_name": "device 4", "changes": [{"parameter_index": 0, "value": 1.0}]}])"));
  // The JSON comparison above treats 2 and 2.0 as equal, so the stored type needs a check of its
  // own: the value is kept as a float even for a quantized parameter.
  EXPECT_TRUE(result.to_json()["device_changes"][0]["changes"][1]["value"].is_number_float());
  // Eight changes are the most one call may carry.
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i)
    eight.push_back({{"parameterIndex", i}, {"value", 1}});
  // The entry for device 2 has no parameters list, so indices 0 to 7 have nothing to be compared
  // with and the count is the rule under test.
  EXPECT_NE(handle_adjust_device_parameters(device_call(Json{{"deviceIndex", 2}, {"changes", eight}}.dump()),
                                            Json{{"devices", {{{"index", 2}, {"name", "EQ Eight"}}}}}, result)
                .find("8 parameters"),
            std::string::npos);
}

TEST(TurnResult, WritesItsMembersInTheirFixedOrderAndOnlyWhenSet) {
  // With nothing but provider and model set, intent and assistant_text are still written, the
  // latter as an empty string; unset members are left out instead of written as null.
  CollabTurnResult result{.provider = "openai", .model = "gpt-5.4"};
  EXPECT_EQ(result.to_json().dump(),
            R"({"intent":"collab","provider":"openai","model":"gpt-5.4","assistant_text":""})");
  // Set in another order than written: a sketch first, then an apply and a device change.
  result.output_path = "/out/collab_a.mid";
  result.edit_summary = "Busier hats";
  result.apply_draft = true;
  result.device_changes.push_back({2, "EQ Eight", Json::parse(R"([{"parameter_index":1,"value":0.5}])")});
  result.assistant_text = "Done.";
  // Comparing the dumped text, not parsed JSON, is what makes member order count: device_changes
  // comes after apply_draft and before output_path, although it was set after both.
  EXPECT_EQ(result.to_json().dump(),
            R"({"intent":"collab","provider":"openai","model":"gpt-5.4","apply_draft":true,)"
            R"("device_changes":[{"device_index":2,"device_name":"EQ Eight","changes":[{"parameter_index":1,)"
            R"("value":0.5}]}],"output_path":"/out/collab_a.mid","edit_summary":"Busier hats",)"
            R"("assistant_text":"Done."})");
}

TEST(ToolCalls, AreFoundInBothAnswerShapesAndOthersAreDropped) {
  // The offered tools act as the filter: web_search and delete_everything below are well-formed
  // calls but match no name here, so they are dropped without an error.
  const std::vector<llm::ToolDefinition> offered{sketch_edit_tool_definition(), apply_draft_tool_definition(),
                                                 adjust_device_parameters_tool_definition()};
  // This shape carries the arguments as a JSON object under input, whereas the OpenAI shape below
  // carries them as a string of JSON. read_tool_arguments takes both, so its callers need not know
  // the provider.
  const Json anthropic = Json::parse(R"({"content": [
      {"type": "text", "text": "On it."},
      {"type": "tool_use", "id": "tu_1", "name": "apply_draft", "input": {}},
      {"type": "tool_use", "id": "tu_2", "name": "web_search", "input": {"q": "x"}},
      {"type": "tool_use", "id": "tu_3", "name": "sketch_edit", "input": {"instruction": "a", "summary": "b"}}]})");
  const std::vector<ToolCall> from_anthropic =
      extract_collab_tool_calls(llm::read_anthropic_messages_answer(anthropic), offered);
  ASSERT_EQ(from_anthropic.size(), 2u);
  EXPECT_EQ(from_anthropic[0].name, "apply_draft");
  EXPECT_EQ(from_anthropic[0].call_id, "tu_1");
  EXPECT_EQ(from_anthropic[0].arguments, Json::object());
  EXPECT_EQ(read_tool_arguments(from_anthropic[1])["summary"], "b");

  // The answer sits inside a response envelope, which the reader has to unwrap before it finds the
  // output list.
  const Json wrapped = Json::parse(R"({"response": {"id": "r1", "output": [
      {"type": "function_call", "name": "adjust_device_parameters", "call_id": "fc_1", "arguments": "{\"deviceIndex\": 0}"},
      {"type": "function_call", "name": "delete_everything", "call_id": "fc_2", "arguments": "{}"},
      {"type": "message", "content": []}]}})");
  const std::vector<ToolCall> from_openai =
      extract_collab_tool_calls(llm::read_openai_responses_answer(wrapped), offered);
  ASSERT_EQ(from_openai.size(), 1u);
  EXPECT_EQ(from_openai[0].call_id, "fc_1");
  EXPECT_EQ(read_tool_arguments(from_openai[0]), Json({{"deviceIndex", 0}}));
  // Unreadable text and valid JSON that is not an object both become an empty object. This fits
  // the refusal of "not json" above, which names the deviceIndex and not a parse error.
  EXPECT_EQ(read_tool_arguments({"sketch_edit", "c", "{broken"}), Json::object());
  EXPECT_EQ(read_tool_arguments({"sketch_edit", "c", "[1]"}), Json::object());
  EXPECT_TRUE(extract_collab_tool_calls(llm::read_openai_responses_answer(Json::array()), offered).empty());
}

TEST(ToolDefinitions, AreStrictInBothForms) {
  for (const llm::ToolDefinition& tool : {sketch_edit_tool_definition(), apply_draft_tool_definition(),
                                          adjust_device_parameters_tool_definition()}) {
    SCOPED_TRACE(tool.name);
    // OpenAI's strict mode needs closed objects, so a schema without this would be rejected once
    // strict is set.
    EXPECT_EQ(tool.parameters["additionalProperties"], false);
    const Json responses =
        llm::render_openai_responses_request(llm::ModelCall{.tools = {tool}}, false).body["tools"].at(0);
    EXPECT_EQ(responses["type"], "function");
    EXPECT_EQ(responses["name"], tool.name);
    EXPECT_EQ(responses["strict"], true);
    EXPECT_EQ(responses["parameters"], tool.parameters);
    const Json anthropic = llm::anthropic_tool_definition(tool);
    EXPECT_EQ(anthropic["name"], tool.name);
    EXPECT_EQ(anthropic["strict"], true);
    EXPECT_TRUE(anthropic.contains("input_schema"));
    EXPECT_FALSE(anthropic.contains("parameters"));
  }
  const Json changes = adjust_device_parameters_tool_definition().parameters["properties"]["changes"];
  // The range in this text is what the model is told, and the handler refuses 0 and 9 changes; a
  // new limit has to be changed in both.
  EXPECT_EQ(changes["description"], "1-8 parameter changes, batched into one call per device.");
  EXPECT_EQ(changes["items"]["required"], Json::parse(R"(["parameterIndex", "value"])"));
  EXPECT_EQ(apply_draft_tool_definition().parameters,
            Json::parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
}

TEST(SketchText, CountsNotesAndThePitchSpan) {
  const auto clip = [](std::vector<std::vector<int>> tracks) {
    midi::MidiPayload payload;
    for (const std::vector<int>& pitches : tracks) {
      midi::PayloadTrack track;
      for (const int pitch : pitches)
        track.notes.push_back({pitch, 0, 1, 64, 0});
      payload.tracks.push_back(std::move(track));
    }
    return payload;
  };
  const midi::MidiPayload before = clip({{60, 62}});
  // 48, 67 and 55 are out of order, so the span has to come from the lowest and highest pitch, not
  // the first and last. The empty second track adds no notes: 3 in total, span 48-67.
  const midi::MidiPayload after = clip({{48, 67, 55}, {}});
  EXPECT_EQ(sketch_success_text("Darker bass line...", before, after),
            "Done. Darker bass line. The draft went from 2 to 3 notes, pitch span MIDI 48-67. The user sees "
            "the new "
            "version next to your message.");
  // With no notes left there is no lowest or highest pitch, so the span clause is omitted, and an
  // empty summary leaves no gap after "Done."
  EXPECT_EQ(sketch_success_text("", before, clip({})),
            "Done. The draft went from 2 to 0 notes. The user sees the new version next to your message.");
}

TEST(SystemPrompt, DescribesTheClipAndOffersWhatTheTurnMayDo) {
  const std::string four_bars = collab_system_prompt("Lead", std::nullopt, 4, 120.0, false, false);
  // rfind from position 0 matches at the very start or not at all, so this checks a prefix. 120.0
  // is printed without a fraction, while 92.5 below keeps its own.
  EXPECT_EQ(
      four_bars.rfind("You're co-writing the Ableton MIDI clip \"Lead\" (4 bars, 120 BPM) with the user", 0),
      0u);
  EXPECT_NE(collab_system_prompt("Lead", "Keys", 1, std::nullopt, false, false)
                .find("clip \"Lead\" on track \"Keys\" (1 bar) with"),
            std::string::npos);
  // An empty track name is treated like none at all; otherwise the prompt would name a track with
  // nothing between the quotes.
  EXPECT_NE(collab_system_prompt("X", "", std::nullopt, 92.5, false, false).find("\"X\" (92.5 BPM) with"),
            std::string::npos);
  EXPECT_NE(
      collab_system_prompt("X", std::nullopt, std::nullopt, std::nullopt, false, false).find("\"X\" with"),
      std::string::npos);

  EXPECT_EQ(four_bars.find("Shaping the sound:"), std::string::npos);
  EXPECT_NE(collab_system_prompt("L", std::nullopt, 4, 120.0, false, true).find("\n\nShaping the sound:\n"),
            std::string::npos);
  // Both flags are set, and the first one wins: after a manual edit the tool sections are left
  // out, even the one on sound that the last flag brings in above.
  const std::string manual = collab_system_prompt("L", std::nullopt, 4, 120.0, true, true);
  EXPECT_EQ(manual.find("Using sketch_edit:"), std::string::npos);
  EXPECT_EQ(manual.find("Shaping the sound:"), std::string::npos);
  EXPECT_NE(
      manual.find("\n\nThey just dragged notes around in the draft themselves and didn't type anything. "
                  "React like you're watching over their shoulder"),
      std::string::npos);
  // Lines are joined by single line feeds; the chat turn ends with the apply rule.
  EXPECT_TRUE(
      four_bars.ends_with("Never call apply_draft when they haven't asked; never claim the draft was applied "
                          "without calling it."));
  EXPECT_NE(four_bars.find("\n\nHow to talk:\n- First person"), std::string::npos);
}

}  // namespace
}  // namespace collab
