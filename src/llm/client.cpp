#include "llm/client.hpp"

#include "llm/providers.hpp"
#include "llm/transport.hpp"

namespace llm {

namespace {

const WireFormatCodec& format_of(const ModelCall& call) {
  return wire_format_for(call.provider ? *call.provider : resolve_provider());
}

}  // namespace

WireRequest render_wire_request(const ModelCall& call) {
  return format_of(call).render(call);
}

ModelAnswer read_wire_answer(const WireRequest& request, core::Json raw) {
  return wire_format(request.format).read(std::move(raw));
}

// The budget counts the call once it is rendered, so a call that cannot be
// routed or sent still counts.
ModelAnswer send_wire_request(const WireRequest& request, TelemetryWriter* telemetry) {
  const WireFormatCodec& format = wire_format(request.format);
  detail::consume_openai_call_budget(request.budget);
  HttpCall http = format.route(request);
  http.telemetry_writer = telemetry;
  return detail::send_model_call(http, format.read, [&](std::exception_ptr failure) {
    return format.map_failure(request, http, std::move(failure));
  });
}

ModelAnswer HttpLlmClient::call(const ModelCall& call) {
  return send_wire_request(format_of(call).render(call), telemetry_);
}

}  // namespace llm
