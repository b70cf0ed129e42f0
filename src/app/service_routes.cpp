/*
 * Connects the service's route groups to the objects they work with, handing each one just the
 * parts of Services it takes. Routes borrow these objects while requests are served, so `services`
 * has to outlive the router.
 */
#include "app/service_routes.hpp"

#include "app/docs_routes.hpp"
#include "app/openapi.hpp"
#include "app/version_routes.hpp"
#include "audio/audio_routes.hpp"
#include "collab/collab_routes.hpp"
#include "collab/suggest_routes.hpp"
#include "hotkeys/hotkey_routes.hpp"
#include "jobs/jobs_routes.hpp"
#include "llm/llm_routes.hpp"
#include "pipeline/ai_routes.hpp"
#include "transform/transform_routes.hpp"
#include "watch/watch_routes.hpp"

namespace app {

void mount_service_routes(http::Router& router, Services& services) {
  // Groups in mounting order; each group's header says what it serves.
  const RuntimeObjects& runtime = services.runtime;
  audio::mount_audio_routes(router, services.job_runner, services.demo_hooks.transcribe);
  llm::mount_llm_config_routes(router, services.client_config);
  // skill_catalogs() pairs the editor and semantic catalogs; the settings store is dereferenced
  // unchecked because RuntimeObjects never holds null.
  pipeline::mount_ai_routes(router, services.job_runner, services.demo_hooks.process, services.llm_client,
                            services.skill_catalogs(), *runtime.hotkey_settings_store);
  collab::mount_collab_routes(router, services.job_runner, services.demo_hooks.collab, services.llm_client,
                              services.editor_skills);
  collab::mount_suggest_routes(router, services.llm_client);
  // Takes the router alone, so nothing in `services` reaches this group.
  transform::mount_transform_routes(router);
  jobs::mount_jobs_routes(router, services.job_store);
  // Each hotkeys() call builds a new bundle over the same three runtime objects, so the three
  // hotkey groups act on shared state.
  hotkeys::mount_hotkey_settings_routes(router, runtime.hotkeys());
  hotkeys::mount_hotkey_action_routes(router, runtime.hotkeys());
  hotkeys::mount_hotkey_global_routes(router, runtime.hotkeys());
  watch::mount_watch_routes(router, runtime.watch_runtime, services.executors.loop);
  llm::mount_health_routes(router);
  mount_version_routes(router);
  mount_openapi_routes(router);
  mount_docs_routes(router);
}

}  // namespace app
