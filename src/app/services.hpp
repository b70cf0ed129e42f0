// Everything the service's routes and jobs use, built once per run and handed
// to each route group by type: a missing or mistyped piece is a compile
// error, not a failure while serving.
//
// Threads: the job store and runner belong to the event loop; the runtime
// objects guard their own state and may be used from any thread.
#pragma once

#include <memory>

#include "core/executors.hpp"
#include "demo/replay.hpp"
#include "hotkeys/hotkey_routes.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/job_store.hpp"
#include "llm/client.hpp"
#include "llm/telemetry.hpp"
#include "pipeline/skills.hpp"

namespace prefs {
class HotkeySettingsStore;
}

namespace watch {
class WatchFolderRuntime;
}

namespace app {

// The long-lived runtime objects, all on the one settings store: created
// with the services, before any route is mounted (creating starts nothing);
// startup_event starts them and shutdown_event stops them. Never null, never
// replaced. They hold one another shared; the routes borrow them.
struct RuntimeObjects {
  RuntimeObjects();
  RuntimeObjects(const RuntimeObjects&) = delete;
  RuntimeObjects& operator=(const RuntimeObjects&) = delete;

  std::shared_ptr<prefs::HotkeySettingsStore> hotkey_settings_store;
  std::shared_ptr<hotkeys::DAWAutomationService> daw_automation_service;
  std::shared_ptr<hotkeys::GlobalHotkeyRuntime> global_hotkey_runtime;
  std::shared_ptr<watch::WatchFolderRuntime> watch_runtime;

  // The three the hotkey endpoints borrow.
  hotkeys::HotkeyRuntimeObjects hotkeys() const {
    return {*hotkey_settings_store, *daw_automation_service, *global_hotkey_runtime};
  }
};

struct Services {
  explicit Services(core::Executors executors_in)
      : executors(std::move(executors_in)), job_runner(job_store, executors) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  core::Executors executors;
  jobs::JobStore job_store;
  jobs::JobRunner job_runner;
  demo::DemoHookSet demo_hooks;  // the process, collab turn and transcription jobs
  RuntimeObjects runtime;
  // Writes the model calls' telemetry rows off the callers' path; its thread
  // starts here, and run_service stops it by the shut-down deadline.
  llm::TelemetryWriter telemetry;
  // Every model call goes through this, recorded by `telemetry`; shared by all workers.
  llm::HttpLlmClient llm_client{&telemetry};
  // The proxy server's client configuration, fetched when first asked for
  // and kept for its time to live: the llm-config route and the skill
  // catalogs' remote bundles read it.
  llm::ClientConfigCache client_config;
  // The shipped skill catalogs, which the proxy server's bundles may stand
  // in for; each reads its files at its first use and guards its own state.
  pipeline::SkillCatalog editor_skills{pipeline::SkillKind::editor,
                                       pipeline::shipped_skill_directory(pipeline::SkillKind::editor),
                                       remote_skills()};
  pipeline::SkillCatalog semantic_skills{pipeline::SkillKind::semantic,
                                         pipeline::shipped_skill_directory(pipeline::SkillKind::semantic),
                                         remote_skills()};

  pipeline::SkillCatalogs skill_catalogs() { return {editor_skills, semantic_skills}; }

 private:
  pipeline::RemoteSkillSource remote_skills() {
    return
        [this](pipeline::SkillKind kind) { return pipeline::get_remote_skill_entries(kind, client_config); };
  }
};

}  // namespace app
