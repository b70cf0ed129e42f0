#include "hotkeys/hotkey_routes.hpp"

#include "core/logging.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "hotkeys/settings_store.hpp"

namespace hotkeys {
namespace {

using http::Json;

template <typename T>
std::shared_ptr<T> _borrow(http::RequestContext& ctx, const char* name) {
  auto object = ctx.app.get<T>(name);
  if (!object) throw std::runtime_error(std::string("runtime object missing: ") + name);
  return object;
}

const http::ModelPtr& _trigger_model() {
  static const http::ModelPtr model = http::Model::make({
      http::Field::string("program_id").max_length(128).default_to(nullptr),
  });
  return model;
}

const http::ModelPtr& _settings_update_model() {
  static const http::ModelPtr model = http::Model::make({
      http::Field::string("selected_program").max_length(128).default_to(nullptr),
      http::Field::list("visible_programs", http::Field::string("").max_length(128)).default_to(nullptr),
      http::Field::object("custom_hotkeys").default_to(nullptr),
  });
  return model;
}

// Checks that every value of the custom hotkey map is a string or null: the
// declared type is a map of strings, which the generic object field cannot say.
void _check_custom_hotkeys(const Json& custom) {
  if (!custom.is_object()) return;
  Json problems = Json::array();
  for (const auto& [key, value] : custom.items()) {
    if (value.is_string() || value.is_null()) continue;
    problems.push_back(http::validation_problem("string_type", Json::array({"body", "custom_hotkeys", key}),
                                                "Input should be a valid string", value));
  }
  if (!problems.empty()) throw http::HttpError(422, problems);
}

std::optional<std::string> _optional_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

void mount_hotkey_action_routes(http::Router& router) {
  // The automation waits and runs child processes: it runs on a worker.
  router.add("POST", "/actions/trigger-save-selection", http::TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               auto automation = _borrow<DAWAutomationService>(ctx, "daw_automation_service");
               const std::optional<std::string> program_id = _optional_string(ctx.body["program_id"]);
               const std::string shown =
                   program_id && !program_id->empty() ? *program_id : "selected-default";
               try {
                 Json result = automation->trigger_save_selection(program_id);
                 core::log_info("triggered save selection program_id={}", shown);
                 return http::Response::json(result);
               } catch (const SaveSelectionError& error) {
                 core::log_exception("trigger save selection failed program_id={}", shown);
                 throw http::HttpError(409, error.to_response());
               }
             },
             {_trigger_model(), http::Execution::worker});
}

void mount_hotkey_global_routes(http::Router& router) {
  router.add("GET", "/hotkeys/global/status", http::TokenCheck::bearer, [](http::RequestContext& ctx) {
    return http::Response::json(_borrow<GlobalHotkeyRuntime>(ctx, "global_hotkey_runtime")->get_status());
  });
  router.add("POST", "/hotkeys/global/reload", http::TokenCheck::bearer, [](http::RequestContext& ctx) {
    return http::Response::json(_borrow<GlobalHotkeyRuntime>(ctx, "global_hotkey_runtime")->reload());
  });
}

void mount_hotkey_settings_routes(http::Router& router) {
  router.add("GET", "/settings/hotkeys", http::TokenCheck::bearer, [](http::RequestContext& ctx) {
    auto store = _borrow<HotkeySettingsStore>(ctx, "hotkey_settings_store");
    auto runtime = _borrow<GlobalHotkeyRuntime>(ctx, "global_hotkey_runtime");
    Json body = store->get_snapshot();
    Json programs = Json::array();
    for (const auto& program_id : body["program_order"]) {
      Json entry = Json::object();
      entry["program_id"] = program_id;
      entry["label"] = profile_or_default(program_id.get<std::string>()).label;
      programs.push_back(std::move(entry));
    }
    body["programs"] = std::move(programs);
    body["global_hotkey_status"] = runtime->get_status();
    return http::Response::json(body);
  });

  router.add("PUT", "/settings/hotkeys", http::TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               _check_custom_hotkeys(ctx.body["custom_hotkeys"]);
               auto store = _borrow<HotkeySettingsStore>(ctx, "hotkey_settings_store");
               auto runtime = _borrow<GlobalHotkeyRuntime>(ctx, "global_hotkey_runtime");
               SettingsUpdate update;
               update.selected_program = _optional_string(ctx.body["selected_program"]);
               if (ctx.body["visible_programs"].is_array()) {
                 update.visible_programs = ctx.body["visible_programs"].get<std::vector<std::string>>();
               }
               if (ctx.body["custom_hotkeys"].is_object()) update.custom_hotkeys = ctx.body["custom_hotkeys"];
               Json body;
               try {
                 body = store->update_settings(update);
               } catch (const SettingsValidationError& error) {
                 throw http::HttpError(400, Json{{"code", "invalid_settings"}, {"message", error.what()}});
               }
               body["global_hotkey_status"] = runtime->get_status();
               return http::Response::json(body);
             },
             {_settings_update_model()});
}

}  // namespace hotkeys
