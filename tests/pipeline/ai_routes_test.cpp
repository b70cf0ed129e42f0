// How the process and edit routes read a request before the pipeline runs:
// the DAW it is for (a process body's override, else the selection of the one
// shared settings store, handed over with the label the settings show for it)
// and its quantize policy.
#include "pipeline/ai_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "prefs/settings_store.hpp"
#include "support/scoped_env.hpp"

namespace pipeline {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class SelectedAppFor : public testing::Test {
 protected:
  void write_prefs(const std::string& content) const {
    std::ofstream(prefs_file(), std::ios::trunc) << content;
  }
  std::filesystem::path prefs_file() const { return home_.path() / ".orvane_app_prefs"; }
  prefs::HotkeySettingsStore store() const {
    return prefs::HotkeySettingsStore(
        prefs::StoreOptions{prefs_file(), home_.path() / ".corvel_prefs", "other"});
  }

  TempDir home_;
  ScopedEnv beta_{"ORVANE_BETA_TARGET_DAW", std::nullopt};
};

TEST_F(SelectedAppFor, TheOverrideElseTheStoresSelectionWithItsLabel) {
  write_prefs(R"({"selected_program": "logic_pro"})");
  const prefs::HotkeySettingsStore logic = store();
  struct Case {
    const char* name;
    std::optional<std::string> override_id;
    const prefs::HotkeySettingsStore* settings;
    std::optional<std::string> beta;
    Program program;
    std::string label;
  };
  const Case cases[] = {
      {"the store's selection", std::nullopt, &logic, std::nullopt, Program::logic_pro, "Logic Pro (ALPHA)"},
      {"the override wins", "ableton", &logic, std::nullopt, Program::ableton, "Ableton Live"},
      {"the override without a store", "ableton", nullptr, std::nullopt, Program::ableton, "Ableton Live"},
      {"neither", std::nullopt, nullptr, std::nullopt, Program::none, ""},
      {"the beta DAW pins the store's answer", std::nullopt, &logic, "ableton", Program::ableton,
       "Ableton Live"},
      {"the override wins over the beta DAW", "ableton", &logic, "logic_pro", Program::ableton,
       "Ableton Live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv beta("ORVANE_BETA_TARGET_DAW", c.beta);
    const SelectedApp app = selected_app_for(c.override_id, c.settings);
    EXPECT_EQ(app.program, c.program);
    EXPECT_EQ(app.label, c.label);
  }
}

// Each request asks the shared store, which holds what it loaded and every
// change made through it since: a change reaches the next request, and the
// preferences file (which may be large) is not read again per request.
TEST_F(SelectedAppFor, FollowsTheSharedStoreWithoutReadingTheFileAgain) {
  write_prefs(R"({"selected_program": "logic_pro"})");
  prefs::HotkeySettingsStore shared = store();
  EXPECT_EQ(selected_app_for(std::nullopt, &shared).program, Program::logic_pro);

  write_prefs(R"({"selected_program": "ableton"})");  // behind the store's back
  EXPECT_EQ(selected_app_for(std::nullopt, &shared).program, Program::logic_pro);

  shared.set_selected_program("ableton");
  EXPECT_EQ(selected_app_for(std::nullopt, &shared).program, Program::ableton);
  shared.set_selected_program("logic_pro");
  std::filesystem::remove(prefs_file());
  std::filesystem::create_directory(prefs_file());  // a read of it would fail
  EXPECT_EQ(selected_app_for(std::nullopt, &shared).program, Program::logic_pro);
}

TEST(QuantizePolicyFromBody, TheBodysPolicyElseSnapToGrid) {
  struct Row {
    const char* body;
    midi::QuantizePolicy policy;
  };
  const Row rows[] = {{R"({})", midi::QuantizePolicy::snap_to_grid},
                      {R"({"quantize_policy": null})", midi::QuantizePolicy::snap_to_grid},
                      {R"({"quantize_policy": "snap_to_grid"})", midi::QuantizePolicy::snap_to_grid},
                      {R"({"quantize_policy": "humanize"})", midi::QuantizePolicy::humanize}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const core::Json body = core::Json::parse(row.body);
    EXPECT_EQ(quantize_policy_from_body(body), row.policy);
    EXPECT_EQ(process_request_from_body(body).quantize_policy, row.policy);
  }
}

}  // namespace
}  // namespace pipeline
