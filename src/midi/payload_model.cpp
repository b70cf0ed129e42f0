#include "midi/payload_model.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/numbers.hpp"
#include "midi/segments.hpp"

namespace midi {
namespace {

std::array<std::string, 128> note_names(PitchNaming naming) {
  std::array<std::string, 128> names;
  for (int p = 0; p < 128; ++p)
    names[p] = midi_note_name(p, naming);
  return names;
}

const std::array<std::string, 128>& cached_note_names(PitchNaming naming) {
  static const std::array<std::string, 128> ableton = note_names(PitchNaming::ableton);
  static const std::array<std::string, 128> logic = note_names(PitchNaming::logic);
  return naming == PitchNaming::logic ? logic : ableton;
}

// The text every note object of one pitch opens with, up to its start:
// {"pitch":60,"name":"C4","start":
std::array<std::string, 128> note_openings(PitchNaming naming) {
  const auto& names = cached_note_names(naming);
  std::array<std::string, 128> openings;
  for (int p = 0; p < 128; ++p)
    openings[p] = "{\"pitch\":" + std::to_string(p) + ",\"name\":\"" + names[p] + "\",\"start\":";
  return openings;
}

const std::array<std::string, 128>& cached_note_openings(PitchNaming naming) {
  static const std::array<std::string, 128> ableton = note_openings(PitchNaming::ableton);
  static const std::array<std::string, 128> logic = note_openings(PitchNaming::logic);
  return naming == PitchNaming::logic ? logic : ableton;
}

// One note object: pitch, name, start, bar when given, duration, velocity,
// channel when not 0. Keys are appended directly: they are known to be
// distinct, so the ordered object's lookups are not needed.
core::Json note_object(const Note& n, const std::array<std::string, 128>& names, std::int64_t start,
                       std::optional<std::int64_t> bar) {
  core::Json::object_t fields;
  fields.reserve(7);
  fields.emplace_back("pitch", n.pitch);
  fields.emplace_back("name", names[n.pitch & 0x7F]);
  fields.emplace_back("start", start);
  if (bar) fields.emplace_back("bar", *bar);
  fields.emplace_back("duration", n.duration);
  fields.emplace_back("velocity", n.velocity);
  if (n.channel != 0) fields.emplace_back("channel", n.channel);
  return core::Json(std::move(fields));
}

core::Json note_objects(const std::vector<Note>& notes, const MidiPayload& shape, bool bar = true) {
  const auto& names = cached_note_names(shape.naming);
  core::Json out = core::Json::array();
  out.get_ref<core::Json::array_t&>().reserve(notes.size());
  for (const Note& n : notes)
    out.push_back(note_object(n, names, n.start, bar ? std::optional(shape.bar_of(n.start)) : std::nullopt));
  return out;
}

// The notes of a track as loop compression reads them: as their note
// objects would be read (numbers as doubles, starts cut to whole ticks), so
// that the segments are those of the objects.
CompressibleNotes compressible(const std::vector<Note>& notes, const MidiPayload& shape, bool bar,
                               std::int64_t bar_ticks) {
  const auto& names = cached_note_names(shape.naming);
  return {
      .count = notes.size(),
      .start = [&notes](std::size_t i) -> std::optional<std::int64_t> {
        const auto start = static_cast<double>(notes[i].start);
        if (start < 0 || start >= 9e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(start));
      },
      .key =
          [&notes](std::size_t i, std::int64_t relative) {
            const Note& n = notes[i];
            return CompressibleNotes::Key{static_cast<double>(n.pitch), relative,
                                          static_cast<double>(n.duration), static_cast<double>(n.channel)};
          },
      .unit_note =
          [&notes, &names, bar, bar_ticks](std::size_t i, std::int64_t relative) {
            return note_object(notes[i], names, relative,
                               bar ? std::optional(relative / bar_ticks + 1) : std::nullopt);
          },
  };
}

// Writes the text of a JSON string or number exactly as core::compact_json
// writes that value.
std::string scalar_text(const core::Json& value) {
  return value.dump(-1, ' ', true, core::Json::error_handler_t::replace);
}

// The longest note object's text: seven keys, four 64-bit numbers and the
// longest pitch and name, with room to spare.
constexpr std::size_t MAX_NOTE_CHARS = 256;
// Most note objects run to about 90 characters; reserving this much per
// note saves the buffer's regrowth on all but the widest clips.
constexpr std::size_t TYPICAL_NOTE_CHARS = 96;

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put(char* at, std::int64_t number) {
  return std::to_chars(at, at + 20, number).ptr;
}

// Appends the note objects of `notes`; `flush` is handed `out` after each
// note, to pass its text on when it has grown large (or to do nothing).
template <typename Flush>
void append_notes(const std::vector<Note>& notes, const MidiPayload& payload, bool bar, std::string& out,
                  Flush&& flush) {
  const auto& openings = cached_note_openings(payload.naming);
  const auto& names = cached_note_names(payload.naming);
  std::array<char, MAX_NOTE_CHARS> buffer;
  bool first = true;
  for (const Note& n : notes) {
    char* at = buffer.data();
    if (!first) *at++ = ',';
    first = false;
    if (n.pitch >= 0 && n.pitch < 128) {
      at = put(at, openings[n.pitch]);
    } else {
      at = put(at, "{\"pitch\":");
      at = put(at, n.pitch);
      at = put(at, ",\"name\":\"");
      at = put(at, names[n.pitch & 0x7F]);
      at = put(at, "\",\"start\":");
    }
    at = put(at, n.start);
    if (bar) {
      at = put(at, ",\"bar\":");
      at = put(at, payload.bar_of(n.start));
    }
    at = put(at, ",\"duration\":");
    at = put(at, n.duration);
    at = put(at, ",\"velocity\":");
    at = put(at, n.velocity);
    if (n.channel != 0) {
      at = put(at, ",\"channel\":");
      at = put(at, n.channel);
    }
    *at++ = '}';
    out.append(buffer.data(), at);
    flush(out);
  }
}

// The plain payload's text (note objects, no event-form track) into `out`,
// handed to `flush` as append_notes does.
template <typename Flush>
void append_plain_payload(const MidiPayload& payload, std::string& out, bool bar, Flush&& flush) {
  out += "{\"type\":";
  out += std::to_string(payload.type);
  out += ",\"ticks_per_beat\":";
  out += std::to_string(payload.ticks_per_beat);
  out += ",\"beats_per_bar\":";
  out += std::to_string(payload.beats_per_bar);
  out += ",\"tracks\":[";
  bool first = true;
  for (const PayloadTrack& track : payload.tracks) {
    if (!first) out += ',';
    first = false;
    // Names and the tempo are a handful per clip: the JSON library writes
    // them, so their escapes and float digits are its own.
    out += "{\"name\":";
    out += scalar_text(track.name);
    out += ",\"notes\":[";
    append_notes(track.notes, payload, bar, out, flush);
    out += "]}";
  }
  out += ']';
  if (payload.bpm) {
    out += ",\"bpm\":";
    out += scalar_text(*payload.bpm);
  }
  out += '}';
}

bool plain_payload(const MidiPayload& payload) {
  return std::none_of(payload.tracks.begin(), payload.tracks.end(),
                      [](const PayloadTrack& track) { return track.events.has_value(); });
}

// How much text write_payload_json holds before it hands it on.
constexpr std::size_t WRITE_CHUNK_CHARS = 64 * 1024;

}  // namespace

std::int64_t MidiPayload::bar_of(std::int64_t start) const {
  const std::int64_t bar_ticks = std::int64_t{ticks_per_beat} * beats_per_bar;
  return bar_ticks > 0 ? start / bar_ticks + 1 : 1;
}

MidiPayload midi_payload(const MidiFile& file, PitchNaming naming) {
  MidiPayload payload;
  payload.type = file.type;
  payload.ticks_per_beat = file.ticks_per_beat;
  payload.naming = naming;
  std::int64_t end = 0;
  for (const Track& track : file.tracks) {
    std::int64_t tick = 0;
    for (const Event& ev : track.events) {
      tick += ev.time;
      if (ev.kind == EventKind::set_tempo || ev.kind == EventKind::time_signature)
        payload.timing.push_back({tick, ev});
      // A tempo of 0 has no bpm; such an event is passed over.
      if (!payload.bpm && ev.kind == EventKind::set_tempo && ev.tempo() > 0)
        payload.bpm = round_decimals(60'000'000.0 / static_cast<double>(ev.tempo()), 1);
      // A numerator of 0 is no bar length; it is passed over.
      if (payload.beats_per_bar == 4 && ev.kind == EventKind::time_signature && !ev.bytes.empty() &&
          ev.bytes[0] != 0)
        payload.beats_per_bar = static_cast<unsigned char>(ev.bytes[0]);
    }
    end = std::max(end, tick);
  }
  // Events of several tracks at one tick keep their file order.
  std::stable_sort(payload.timing.begin(), payload.timing.end(),
                   [](const TimingEvent& a, const TimingEvent& b) { return a.tick < b.tick; });
  if (const std::int64_t bar = payload_bar_ticks(payload); bar > 0 && payload.ticks_per_beat > 0)
    payload.length_ticks = (end + bar - 1) / bar * bar;
  payload.tracks.reserve(file.tracks.size());
  for (const Track& track : file.tracks)
    payload.tracks.push_back({latin1_to_utf8(track.name()), track_notes(track), std::nullopt});
  return payload;
}

MidiPayload read_midi_payload(const std::filesystem::path& path, PitchNaming naming,
                              const ReadLimits& limits) {
  try {
    return midi_payload(load_midi_file_for_payload(path, limits), naming);
  } catch (const MidiLoadError& error) {
    if (error.error() != ReadError::too_many_notes) throw;
  }
  // The file's bytes and the events read so far are gone; hand their pages
  // back so that one refused clip does not keep the service large.
  ::malloc_trim(0);
  throw ClipTooLargeError(input_limit_message(min_payload_json_chars(limits.max_notes + 1)));
}

MidiPayload read_clip_payload(const std::filesystem::path& path, PitchNaming naming) {
  try {
    return read_midi_payload(path, naming);
  } catch (const MidiLoadError& error) {
    throw named_load_error(path, error);
  }
}

std::size_t MidiPayload::note_count() const {
  std::size_t count = 0;
  for (const PayloadTrack& track : tracks)
    count += track.notes.size();
  return count;
}

int payload_ticks_per_beat(const MidiPayload& payload) {
  return payload.ticks_per_beat > 0 ? payload.ticks_per_beat : 480;
}

std::int64_t payload_bar_ticks(const MidiPayload& payload) {
  return std::int64_t{payload.ticks_per_beat} * (payload.beats_per_bar != 0 ? payload.beats_per_bar : 4);
}

core::Json to_json(const MidiPayload& payload, const PayloadRendering& how) {
  // Loop compression reads the typed notes: only the notes of each
  // segment's unit become objects.
  const std::int64_t bar_ticks = payload_bar_ticks(payload);
  const bool compress = how.compressed && LOOP_COMPACTION_ENABLED && bar_ticks > 0;
  core::Json tracks = core::Json::array();
  for (const PayloadTrack& track : payload.tracks) {
    core::Json t = core::Json::object();
    t["name"] = track.name;
    std::optional<core::Json> segments;
    if (compress && !track.events && !track.notes.empty())
      segments = compressive_segments(compressible(track.notes, payload, how.bar, bar_ticks), bar_ticks);
    if (track.events) {
      t["messages"] = track_to_message_payload(*track.events);
    } else if (segments) {
      log_compressed_track(core::text_literal(track.name), track.notes.size(), segments->size());
      t["segments"] = std::move(*segments);
    } else {
      t["notes"] = note_objects(track.notes, payload, how.bar);
    }
    tracks.push_back(std::move(t));
  }
  core::Json out = core::Json::object();
  out["type"] = payload.type;
  out["ticks_per_beat"] = payload.ticks_per_beat;
  out["beats_per_bar"] = payload.beats_per_bar;
  out["tracks"] = std::move(tracks);
  if (payload.bpm) out["bpm"] = *payload.bpm;
  if (how.named_tuples) out = midi_payload_with_named_tuple_notes(std::move(out), payload.naming);
  return out;
}

void append_payload_json(const MidiPayload& payload, std::string& out, bool bar) {
  out.reserve(out.size() + 96 + payload.tracks.size() * 64 + payload.note_count() * TYPICAL_NOTE_CHARS);
  append_plain_payload(payload, out, bar, [](const std::string&) {});
}

std::string payload_json_text(const MidiPayload& payload, const PayloadRendering& how) {
  if (how.compressed || how.named_tuples || !plain_payload(payload))
    return core::compact_json(to_json(payload, how));
  std::string out;
  append_payload_json(payload, out, how.bar);
  return out;
}

void write_payload_json(const MidiPayload& payload, const PayloadRendering& how,
                        const std::function<void(std::string_view)>& sink) {
  if (how.compressed || how.named_tuples || !plain_payload(payload)) {
    sink(payload_json_text(payload, how));
    return;
  }
  std::string out;
  out.reserve(WRITE_CHUNK_CHARS + MAX_NOTE_CHARS);
  append_plain_payload(payload, out, how.bar, [&](std::string& text) {
    if (text.size() < WRITE_CHUNK_CHARS) return;
    sink(text);
    text.clear();
  });
  sink(out);
}

core::Json midi_track_to_note_objects(const Track& track, int ticks_per_beat, int beats_per_bar,
                                      PitchNaming naming) {
  MidiPayload shape;
  shape.ticks_per_beat = ticks_per_beat;
  shape.beats_per_bar = beats_per_bar;
  shape.naming = naming;
  return note_objects(track_notes(track), shape);
}

}  // namespace midi
