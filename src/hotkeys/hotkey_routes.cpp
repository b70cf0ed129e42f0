/*
 * Turns hotkey HTTP requests into calls on three borrowed objects and sends their results back as
 * JSON. A trigger goes to the automation, status and reload go to the runtime, and preferences go
 * to the store, whose answers are extended with the runtime's status. The body models give
 * optional fields a null default, which the settings update reads as "leave this setting alone".
 * Every route asks for the bearer token and runs on a worker. Refusals leave the handlers as
 * exceptions, so a handler that returns has succeeded.
 */
#include "hotkeys/hotkey_routes.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "prefs/settings_store.hpp"

namespace hotkeys {
namespace {

using http::Json;

// The model is built on the first call and then shared; initialisation of a function-local static
// is thread-safe.
const http::ModelPtr& trigger_model() {
  static const http::ModelPtr model = http::Model::make({
      http::Field::string("program_id").max_length(128).default_to(nullptr),
  });
  return model;
}

const http::ModelPtr& settings_update_model() {
  static const http::ModelPtr model = http::Model::make({
      http::Field::string("selected_program").max_length(128).default_to(nullptr),
      http::Field::list("visible_programs", http::Field::string("").max_length(128)).default_to(nullptr),
      http::Field::object("custom_hotkeys").default_to(nullptr),
  });
  return model;
}

// Checks that every value of the custom hotkey map is a string or null: the
// declared type is a map of strings, which the generic object field cannot say.
void check_custom_hotkeys(const Json& custom) {
  // Null, the model's default when the field is left out, ends the check here without an error.
  if (!custom.is_object()) return;
  Json problems = Json::array();
  for (const auto& [key, value] : custom.items()) {
    if (value.is_string() || value.is_null()) continue;
    // Problems are gathered rather than thrown at once, so a single 422 names every bad entry. For
    // {"a": 5, "b": null, "c": "x"} the list holds one problem, located at body, custom_hotkeys,
    // a.
    problems.push_back(http::validation_problem("string_type", Json::array({"body", "custom_hotkeys", key}),
                                                "Input should be a valid string", value));
  }
  if (!problems.empty()) throw http::HttpError(422, problems);
}

}  // namespace

// The handlers capture the bundle by value: its reference members still point at the original
// objects after this function has returned, whereas a captured reference to the parameter would
// dangle.
void mount_hotkey_action_routes(http::Router& router, HotkeyRuntimeObjects objects) {
  // The automation waits and runs child processes: it runs on a worker.
  router.add(
      "POST", "/actions/trigger-save-selection", http::TokenCheck::bearer, http::Execution::worker,
      [objects](http::RequestContext& ctx) {
        auto& automation = objects.daw_automation_service;
        const std::optional<std::string> program_id = core::string_member(ctx.body, "program_id");
        // This text is for the log only. An absent and an empty id both show as
        // "selected-default", while the automation receives the value as it was read.
        const std::string shown = program_id && !program_id->empty() ? *program_id : "selected-default";
        try {
          Json result = automation.trigger_save_selection(program_id);
          core::log_info("triggered save selection program_id={}", shown);
          return http::Response::json(result);
        } catch (const SaveSelectionError&) {
          core::log_exception("trigger save selection failed program_id={}", shown);
          // A bare throw passes on the same exception object, so its dynamic type and details
          // survive the logging. Exceptions of other types skip this log line.
          throw;
        }
      },
      trigger_model());
}

// The runtime's lock can be held across a listener (re)registration, and its
// status reads the store: these routes run on a worker.
void mount_hotkey_global_routes(http::Router& router, HotkeyRuntimeObjects objects) {
  router.add("GET", "/hotkeys/global/status", http::TokenCheck::bearer, http::Execution::worker,
             [objects](http::RequestContext&) {
               return http::Response::json(objects.global_hotkey_runtime.get_status());
             });
  router.add("POST", "/hotkeys/global/reload", http::TokenCheck::bearer, http::Execution::worker,
             [objects](http::RequestContext&) {
               return http::Response::json(objects.global_hotkey_runtime.reload());
             });
}

void mount_hotkey_settings_routes(http::Router& router, HotkeyRuntimeObjects objects) {
  router.add("GET", "/settings/hotkeys", http::TokenCheck::bearer, http::Execution::worker,
             [objects](http::RequestContext&) {
               auto& store = objects.hotkey_settings_store;
               auto& runtime = objects.global_hotkey_runtime;
               Json body = store.get_snapshot();
               // The list is built apart from the body and attached after the loop, so the body is
               // not changed while its program_order is being iterated. Entries keep that order.
               Json programs = Json::array();
               for (const auto& program_id : body["program_order"]) {
                 Json entry = Json::object();
                 entry["program_id"] = program_id;
                 entry["label"] = prefs::profile_or_default(program_id.get<std::string>()).label;
                 programs.push_back(std::move(entry));
               }
               body["programs"] = std::move(programs);
               // Snapshot and status come from two separate calls, so a change made between them
               // may show in only one.
               body["global_hotkey_status"] = runtime.get_status();
               return http::Response::json(body);
             });

  // Saving the preferences writes and fsyncs a file: on a worker. A file the
  // user made read-only is answered 409 ("preferences_read_only") by the frame.
  router.add(
      "PUT", "/settings/hotkeys", http::TokenCheck::bearer, http::Execution::worker,
      [objects](http::RequestContext& ctx) {
        // This runs before the store is touched, so a map with a wrongly typed value changes
        // nothing.
        check_custom_hotkeys(ctx.body["custom_hotkeys"]);
        auto& store = objects.hotkey_settings_store;
        auto& runtime = objects.global_hotkey_runtime;
        prefs::SettingsUpdate update;
        update.selected_program = core::string_member(ctx.body, "selected_program");
        // Null leaves the optional unset, but an empty array sets it to an empty list, which the
        // store receives as a requested change.
        if (ctx.body["visible_programs"].is_array()) {
          update.visible_programs = ctx.body["visible_programs"].get<std::vector<std::string>>();
        }
        if (ctx.body["custom_hotkeys"].is_object()) update.custom_hotkeys = ctx.body["custom_hotkeys"];
        Json body;
        try {
          body = store.update_settings(update);
        } catch (const prefs::SettingsValidationError& error) {
          // Only a refused setting is translated here, with its text used both as the message and
          // in the coded detail. Errors from saving pass through unchanged.
          throw core::DomainError(core::ErrorKind::invalid_input, error.what(),
                                  core::coded_detail("invalid_settings", error.what()));
        }
        // The status is read after the update has returned. This handler does not itself ask the
        // runtime to reload.
        body["global_hotkey_status"] = runtime.get_status();
        return http::Response::json(body);
      },
      settings_update_model());
}

}  // namespace hotkeys
