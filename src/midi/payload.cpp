/*
 * Turns JSON note and message payloads, usually a model's answer, into checked MIDI tracks and
 * files, reads MIDI back as notes, and derives output file names. A track comes in one of two
 * forms, note objects or event messages; notes are read, range-checked and converted to
 * delta-timed events, while messages go through the event model. JSON can be written straight to a
 * file through build_tracks, or first be read by payload_from_json into a typed payload that has
 * its own writer. Both writers put a track-name event first, settle the file type from the track
 * count and report failures as std::runtime_error.
 */
#include "midi/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "midi/loading.hpp"
#include "midi/numbers.hpp"
#include "midi/payload_model.hpp"

namespace midi {
namespace {

// `messages` wins when a track carries both keys, so its `notes` are then ignored. A track with
// neither key counts as event form and ends up holding its name event alone.
bool is_note_track(const core::Json& track) {
  return !track.contains("messages") && track.contains("notes");
}

// The names are Python's type names, to fit the Python-style wording of the messages that note_int
// and note_ticks build around them.
std::string json_type_name(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
      return "NoneType";
    case core::Json::value_t::boolean:
      return "bool";
    case core::Json::value_t::string:
      return "str";
    case core::Json::value_t::array:
      return "list";
    case core::Json::value_t::object:
      return "dict";
    default:
      return "number";
  }
}

// Reads a note field as an integer: fractions cut toward zero, text that
// spells an integer accepted. Throws std::invalid_argument with the reason.
std::int64_t note_int(const core::Json& value) {
  // json_number refuses booleans, so `true` falls through to the type error instead of reading as
  // 1. The 9.2e18 bound sits just under 2^63 (about 9.223e18), which keeps the cast to int64
  // defined; -3.7 becomes -3.
  if (const auto n = json_number(value)) {
    if (std::fabs(*n) >= 9.2e18) throw std::invalid_argument("number too large");
    return static_cast<std::int64_t>(std::trunc(*n));
  }
  if (value.is_string()) {
    const std::string text = core::trim(value.get<std::string>());
    std::string_view digits = text;
    // std::from_chars accepts a leading minus but no leading plus, so the plus is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t out = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text has to be consumed: "12" passes, while "12x", "1.5" and blank text are
    // refused.
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) return out;
    throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: {}",
                                            core::text_literal(value.get<std::string>())));
  }
  // A float that gets this far was turned down by json_number, which means it is NaN or infinite.
  if (value.is_number_float()) throw std::invalid_argument("cannot convert float NaN or infinity to integer");
  throw std::invalid_argument(
      fmt::format("int() argument must be a string, a bytes-like object or a real number, not {}",
                  core::text_literal(json_type_name(value))));
}

// Reads a note field as a number rounded half to even; text that spells a
// number is accepted.
std::int64_t note_ticks(const core::Json& value) {
  // Differs from note_int in rounding instead of cutting (2.5 gives 2, 3.5 gives 4) and in
  // accepting fractional text such as "1.5".
  double number = 0;
  if (const auto n = json_number(value)) {
    number = *n;
  } else if (value.is_string()) {
    const std::string text = core::trim(value.get<std::string>());
    char* end = nullptr;
    number = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // strtod also parses words such as "inf" and "nan", hence the finiteness test; the end-pointer
    // test refuses trailing characters.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number))
      throw std::invalid_argument(
          fmt::format("could not convert string to float: {}", core::text_literal(value.get<std::string>())));
  } else if (value.is_number_float()) {
    throw std::invalid_argument("cannot convert float NaN or infinity to integer");
  } else {
    throw std::invalid_argument(fmt::format("float() argument must be a string or a real number, not {}",
                                            core::text_literal(json_type_name(value))));
  }
  // round_half_even reports a value outside 64 bits as std::runtime_error. It is rethrown as
  // std::invalid_argument because that is the type read_note_object catches and wraps.
  try {
    return round_half_even(number);
  } catch (const std::runtime_error& exc) {
    throw std::invalid_argument(exc.what());
  }
}

// Reads an integer header field by the rules of note_int, so 480.9 and "480" both give 480. An
// absent or null key yields the fallback; a value that cannot be read, or does not fit in int,
// throws with the key named rather than falling back.
int payload_int(const core::Json& payload, const char* key, int fallback) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  try {
    const std::int64_t v = note_int(*it);
    if (v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("number too large");
    return static_cast<int>(v);
  } catch (const std::invalid_argument& exc) {
    throw std::runtime_error(
        fmt::format("Invalid MIDI payload field {}: {}", core::text_literal(key), exc.what()));
  }
}

// Compares without regard to ASCII case. The casts to unsigned char matter because std::tolower is
// undefined for negative char values, which UTF-8 bytes can be.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Adds one to a decimal digit string ("007" -> "8", "99" -> "100").
std::string increment_decimal(std::string_view digits) {
  // Working on the text instead of a parsed integer means a counter of any length can be raised
  // without overflow.
  std::string s(digits);
  const auto first = s.find_first_not_of('0');
  // Leading zeros go first; an empty or all-zero string becomes "0" and so ends as "1".
  s = first == std::string::npos ? "0" : s.substr(first);
  int i = static_cast<int>(s.size()) - 1;
  // Carries through trailing nines: "199" turns into "100" with i on the 1, which is then raised
  // to give "200". When i drops below 0 all digits were nines and a new leading 1 is needed.
  while (i >= 0 && s[i] == '9')
    s[i--] = '0';
  if (i < 0)
    s.insert(s.begin(), '1');
  else
    ++s[i];
  return s;
}

// Matches an edit suffix at the very end of a stem; returns the counter's
// digits ("" when the suffix carries none).
std::optional<std::string_view> edit_suffix(std::string_view suffix) {
  // The size test demands at least one character after "_edit", so a bare "_edit" is no match. The
  // returned view points into the caller's text and must not outlive it.
  if (suffix.size() > 5 && ieq(suffix.substr(0, 5), "_edit")) {
    const auto digits = suffix.substr(5);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return digits;
  }
  for (std::string_view fixed :
       {"_openaiedit", "_open_aiedit", "_openai_edit", "_open_ai_edit", "_openai_ai"})
    if (ieq(suffix, fixed)) return std::string_view{};
  return std::nullopt;
}

}  // namespace

// Text other than "logic" after normalisation, unknown names included, selects the ableton naming.
PitchNaming parse_pitch_naming(std::string_view text) {
  return core::normalized(text) == "logic" ? PitchNaming::logic : PitchNaming::ableton;
}

std::string midi_note_name(int pitch, PitchNaming naming) {
  const int octave_shift = naming == PitchNaming::logic ? 2 : 1;
  // The double modulo keeps the pitch class in 0..11 for negative pitches too, and subtracting it
  // makes the division below exact. Pitch 60 has class 0 and 60 / 12 = 5, so the octave is 4 with
  // ableton naming and 3 with logic.
  const int pc = ((pitch % 12) + 12) % 12;
  const int octave = (pitch - pc) / 12 - octave_shift;
  return fmt::format("{}{}", PITCH_NAMES[pc], octave);
}

// Pairs note-ons with note-offs first in, first out per channel and pitch. With ons at 0 and 10
// and offs at 20 and 30 on one key, the notes are 0-20 and 10-30. An off without an open note is
// skipped, and a note still open at the end of the track is left out.
std::vector<Note> track_notes(const Track& track) {
  struct Open {
    std::int64_t start;
    int velocity;
  };
  std::vector<std::vector<Open>> queues(16 * 128);
  // Index of the oldest open note in each queue. Advancing it avoids erasing from the front of a
  // vector.
  std::vector<std::uint32_t> heads(16 * 128, 0);
  std::vector<Note> notes;
  std::int64_t position = 0;
  for (const Event& ev : track.events) {
    // Event times are deltas, so they are summed before the kind is tested; skipping other events
    // earlier would shift the notes after them.
    position += ev.time;
    if (ev.kind != EventKind::note_on && ev.kind != EventKind::note_off) continue;
    const std::size_t key = static_cast<std::size_t>(ev.channel & 0x0F) * 128 + (ev.data1 & 0x7F);
    auto& queue = queues[key];
    // A note-on with velocity 0 is a note-off by MIDI convention and drops through to the closing
    // branch.
    if (ev.kind == EventKind::note_on && ev.data2 > 0) {
      queue.push_back({position, ev.data2});
      continue;
    }
    auto& head = heads[key];
    if (head >= queue.size()) continue;
    const Open open = queue[head++];
    // Resetting a drained queue lets its storage be reused. The note was copied out above, so
    // clearing does not invalidate it.
    if (head == queue.size()) {
      queue.clear();
      head = 0;
    }
    notes.push_back(Note{ev.data1, open.start, std::max<std::int64_t>(0, position - open.start),
                         open.velocity, ev.channel});
  }
  // Notes were collected in the order they ended. Sorting on all five fields makes the result
  // depend on the notes alone, not on the order of their note-offs.
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.start, a.channel, a.pitch, a.duration, a.velocity) <
           std::tie(b.start, b.channel, b.pitch, b.duration, b.velocity);
  });
  return notes;
}

core::Json midi_file_to_payload(const MidiFile& file, PitchNaming naming) {
  return to_json(midi_payload(file, naming));
}

core::Json midi_to_text_payload(const std::filesystem::path& path, PitchNaming naming,
                                const ReadLimits& limits) {
  return to_json(read_midi_payload(path, naming, limits));
}

// Gives microseconds per quarter note: 120 bpm is 60,000,000 / 120 = 500000, which is also the
// default for null, and 90 bpm rounds to 666667. Zero is refused before the division.
std::int64_t tempo_from_bpm(const core::Json& bpm) {
  if (bpm.is_null()) return 500000;
  const auto value = json_number(bpm);
  if (!value) throw std::runtime_error(fmt::format("Invalid bpm: {}", core::compact_json(bpm)));
  if (*value == 0) throw std::runtime_error("Invalid bpm: 0");
  return round_half_even(60'000'000.0 / *value);
}

namespace {

std::runtime_error invalid_note(std::string_view reason) {
  return std::runtime_error(fmt::format("Invalid note object returned by model: {}", reason));
}

// Checks the ranges of one note as the writer does; throws with the
// writer's messages.
void check_note_ranges(std::int64_t channel, std::int64_t pitch, std::int64_t velocity, std::int64_t start,
                       std::int64_t duration) {
  if (channel < 0 || channel > 15) throw invalid_note("channel must be between 0 and 15");
  if (pitch < 0 || pitch > 127) throw invalid_note("pitch must be between 0 and 127");
  if (velocity < 0 || velocity > 127) throw invalid_note("velocity must be between 0 and 127");
  if (start < 0 || duration < 0) throw invalid_note("start and duration must be non-negative");
  if (start + duration > 0x7FFFFFFFLL)
    throw invalid_note("start and duration are beyond the longest MIDI track");
}

// Reads one note object as the writer reads it: channel 0 and velocity 64
// when absent, start and duration rounded; then the range checks.
Note read_note_object(const core::Json& note) {
  // The channel and velocity defaults stand for an absent key only. A key that is present but null
  // reaches note_int and is refused.
  std::int64_t channel = 0, pitch = 0, velocity = 64, start = 0, duration = 0;
  try {
    const auto field = [&](const char* key) -> const core::Json& {
      const auto it = note.find(key);
      if (it == note.end()) throw std::invalid_argument(core::text_literal(key));
      return *it;
    };
    if (const auto it = note.find("channel"); it != note.end()) channel = note_int(*it);
    pitch = note_int(field("pitch"));
    start = note_ticks(field("start"));
    duration = note_ticks(field("duration"));
    if (const auto it = note.find("velocity"); it != note.end()) velocity = note_int(*it);
  } catch (const std::invalid_argument& exc) {
    throw invalid_note(exc.what());
  }
  check_note_ranges(channel, pitch, velocity, start, duration);
  return Note{static_cast<int>(pitch), start, duration, static_cast<int>(velocity),
              static_cast<int>(channel)};
}

// Entries that are not objects are skipped without an error, whereas one unreadable object fails
// the whole list.
std::vector<Note> read_note_objects(const core::Json& notes) {
  if (!notes.is_array()) throw std::runtime_error("Returned MIDI track notes must be a list");
  std::vector<Note> out;
  out.reserve(notes.size());
  for (const auto& note : notes)
    if (note.is_object()) out.push_back(read_note_object(note));
  return out;
}

}  // namespace

// Splits each note into an on and an off at absolute ticks, sorts them, then writes the
// differences as delta times. The first event is a set_tempo with delta 0; callers rely on that
// position when they erase it from tracks that should not carry a tempo.
Track notes_to_midi_track(const std::vector<Note>& notes, std::int64_t tempo) {
  struct Timed {
    std::int64_t tick;
    int order;  // 0 note-off, 1 note-on, 2 note-off of a zero-length note
    int channel;
    int pitch;
    int velocity;
  };
  std::vector<Timed> events;
  events.reserve(notes.size() * 2);
  for (const Note& note : notes) {
    check_note_ranges(note.channel, note.pitch, note.velocity, note.start, note.duration);
    // Velocity is raised to at least 1 because a note-on with velocity 0 would be read as a
    // note-off.
    events.push_back({note.start, 1, note.channel, note.pitch, std::max(1, note.velocity)});
    // A zero-length note keeps its note-off after its own note-on, so that
    // it reads back as the same note instead of a note that never ends.
    events.push_back({note.start + note.duration, note.duration == 0 ? 2 : 0, note.channel, note.pitch, 0});
  }
  // At one tick, ending notes come before starting ones. For two notes of the same pitch at 0-480
  // and 480-960, the off at 480 precedes the new on; the other way round would put both notes on
  // the key at once.
  std::sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
    return std::tie(a.tick, a.order, a.channel, a.pitch, a.velocity) <
           std::tie(b.tick, b.order, b.channel, b.pitch, b.velocity);
  });
  Track track;
  track.events.reserve(events.size() + 1);
  track.events.push_back(Event::set_tempo(0, tempo));
  std::int64_t previous = 0;
  for (const Timed& t : events) {
    // The range check caps a note's end at 0x7FFFFFFF, which is what lets the difference fit in 32
    // bits.
    const auto delta = static_cast<std::int32_t>(t.tick - previous);
    previous = t.tick;
    track.events.push_back(t.order != 1 ? Event::note_off(delta, t.channel, t.pitch, 0)
                                        : Event::note_on(delta, t.channel, t.pitch, t.velocity));
  }
  return track;
}

Track note_objects_to_midi_track(const core::Json& notes, std::int64_t tempo) {
  return notes_to_midi_track(read_note_objects(notes), tempo);
}

int normalize_midi_file_type(int type, std::size_t track_count) {
  // A type 0 file holds exactly one track, so any other count moves it to type 1. Other types pass
  // unchanged.
  if (type == 0 && track_count != 1) {
    core::log_warning("normalizing MIDI type from 0 to 1 because rebuilt payload has {} tracks", track_count);
    return 1;
  }
  return type;
}

core::Json track_to_message_payload(const Track& track) {
  core::Json messages = core::Json::array();
  for (const Event& ev : track.events)
    messages.push_back(event_to_json(ev));
  return messages;
}

// Rewrites note tracks as message tracks and copies event tracks as they are. Without a note track
// the payload is returned untouched; otherwise the result keeps only type, ticks_per_beat and
// tracks, the bpm having become a tempo event where the first entry is a note track.
core::Json coerce_note_tracks_to_message_payload(const core::Json& payload) {
  if (!payload.is_object()) throw std::runtime_error("Returned MIDI payload is not a JSON object");
  const auto tracks_it = payload.find("tracks");
  if (tracks_it == payload.end() || !tracks_it->is_array()) return payload;
  const std::int64_t tempo = tempo_from_bpm(payload.value("bpm", core::Json()));
  core::Json tracks = core::Json::array();
  bool found_note_track = false;
  std::size_t position = 0;
  for (const auto& track : *tracks_it) {
    // Counts skipped entries too, so the index is the position in the original list and not in the
    // rebuilt one.
    const std::size_t index = position++;
    if (!track.is_object()) continue;
    if (!is_note_track(track)) {
      tracks.push_back(track);
      continue;
    }
    found_note_track = true;
    Track built = note_objects_to_midi_track(track["notes"], tempo);
    // Drops the leading set_tempo outside the first entry. Its delta is 0, so the times of the
    // remaining events do not move.
    if (index > 0) built.events.erase(built.events.begin());
    core::Json t = core::Json::object();
    const auto name = track.find("name");
    t["name"] = (name == track.end() || name->is_null()) ? core::Json("") : *name;
    t["messages"] = track_to_message_payload(built);
    tracks.push_back(std::move(t));
  }
  if (!found_note_track) return payload;
  core::Json out = core::Json::object();
  out["type"] = normalize_midi_file_type(payload_int(payload, "type", 1), tracks.size());
  out["ticks_per_beat"] = payload_int(payload, "ticks_per_beat", 480);
  out["tracks"] = std::move(tracks);
  return out;
}

namespace {

// A track's `name` as text: empty when absent or null, other values as JSON.
std::string track_name_text(const core::Json& track) {
  const auto name = track.find("name");
  if (name == track.end() || name->is_null()) return {};
  return name->is_string() ? name->get<std::string>() : name->dump();
}

// The track-name event every built track starts with (empty name included).
Event track_name_event(const core::Json& track) {
  return Event::track_name(0, utf8_to_latin1(track_name_text(track)));
}

// Builds one event-form track, refusing what the event model refuses.
Track event_form_track(const core::Json& track) {
  Track built;
  // payload_from_json counts on the name being the first event here, since it erases that one.
  built.events.push_back(track_name_event(track));
  const auto messages = track.find("messages");
  if (messages == track.end() || !messages->is_array()) return built;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    // `is_meta` and `note_name` are taken off a copy before event_from_json sees the message; the
    // meta flag is remembered to be checked against the parsed kind.
    core::Json copy = message;
    const bool meta_flag = copy.contains("is_meta") && copy["is_meta"] == true;
    copy.erase("is_meta");
    copy.erase("note_name");
    if (copy.contains("time")) {
      std::int64_t time = 0;
      try {
        time = note_int(copy["time"]);
      } catch (const std::invalid_argument& exc) {
        throw std::runtime_error(fmt::format("Invalid MIDI message returned by model: {}", exc.what()));
      }
      if (time < 0) throw std::runtime_error("Invalid MIDI: negative delta-time is not allowed");
      copy["time"] = time;
    }
    try {
      Event ev = event_from_json(copy);
      // Thrown inside the try on purpose: the catch below gives it the same prefix as an error
      // from event_from_json.
      if (meta_flag && !is_meta_kind(ev.kind))
        throw EventError(fmt::format("unknown meta message type {}", core::text_literal(kind_name(ev.kind))));
      built.events.push_back(std::move(ev));
    } catch (const EventError& exc) {
      throw std::runtime_error(fmt::format("Invalid MIDI message returned by model: {}", exc.what()));
    }
  }
  return built;
}

// The tracks `validate_midi_payload(coerce_note_tracks_to_message_payload(p))`
// builds, without the detour of note tracks through the event form: the same
// checks in the same order, the same tracks, the same failures.
ValidatedPayload build_tracks(const core::Json& payload) {
  if (!payload.is_object()) throw std::runtime_error("Returned MIDI payload is not a JSON object");
  const auto tracks_it = payload.find("tracks");
  if (tracks_it == payload.end() || !tracks_it->is_array()) return validate_midi_payload(payload);
  const std::int64_t tempo = tempo_from_bpm(payload.value("bpm", core::Json()));
  // Slots keep the original positions, since note tracks are built in a first pass and event
  // tracks in a second. A bad note is therefore reported ahead of a bad message, even one in an
  // earlier track.
  std::vector<std::optional<Track>> built(tracks_it->size());
  bool found_note_track = false;
  for (std::size_t i = 0; i < tracks_it->size(); ++i) {
    const core::Json& track = (*tracks_it)[i];
    if (!track.is_object() || !is_note_track(track)) continue;
    found_note_track = true;
    Track t = note_objects_to_midi_track(track["notes"], tempo);
    // The name goes in after the tempo has been dropped, so entry 0 starts with name then tempo,
    // and later note tracks with the name alone.
    if (i > 0) t.events.erase(t.events.begin());
    t.events.insert(t.events.begin(), track_name_event(track));
    built[i] = std::move(t);
  }
  if (!found_note_track) return validate_midi_payload(payload);
  ValidatedPayload out;
  for (std::size_t i = 0; i < tracks_it->size(); ++i) {
    const core::Json& track = (*tracks_it)[i];
    if (!track.is_object()) continue;
    out.tracks.push_back(built[i] ? std::move(*built[i]) : event_form_track(track));
  }
  out.type = normalize_midi_file_type(payload_int(payload, "type", 1), out.tracks.size());
  out.ticks_per_beat = payload_int(payload, "ticks_per_beat", 480);
  return out;
}

}  // namespace

ValidatedPayload build_midi_payload_tracks(const core::Json& payload) {
  return build_tracks(payload);
}

// Reads tracks in event form only; a note track passed here would yield just its name event. The
// type is returned as read, without being matched to the track count.
ValidatedPayload validate_midi_payload(const core::Json& payload) {
  if (!payload.is_object()) throw std::runtime_error("Returned MIDI payload is not a JSON object");
  ValidatedPayload out;
  out.type = payload_int(payload, "type", 1);
  out.ticks_per_beat = payload_int(payload, "ticks_per_beat", 480);
  const auto tracks_it = payload.find("tracks");
  if (tracks_it == payload.end() || !tracks_it->is_array() || tracks_it->empty())
    throw std::runtime_error("Returned MIDI JSON must include non-empty 'tracks'");
  for (const auto& track : *tracks_it)
    if (track.is_object()) out.tracks.push_back(event_form_track(track));
  if (out.tracks.empty()) throw std::runtime_error("Returned MIDI JSON produced no valid tracks");
  return out;
}

void write_midi_payload(const core::Json& payload, const std::filesystem::path& path) {
  ValidatedPayload validated = build_tracks(payload);
  MidiFile file;
  // Needed for payloads without note tracks, where build_tracks hands back the type as it was
  // read. For the others it is a repeat that changes nothing.
  file.type = normalize_midi_file_type(validated.type, validated.tracks.size());
  file.ticks_per_beat = validated.ticks_per_beat;
  file.tracks = std::move(validated.tracks);
  try {
    save_midi_file(file, path);
  } catch (const EventError& exc) {
    throw std::runtime_error(fmt::format("Invalid MIDI file: {}", exc.what()));
  }
}

MidiPayload payload_from_json(const core::Json& payload, PitchNaming naming) {
  if (!payload.is_object()) throw std::runtime_error("Returned MIDI payload is not a JSON object");
  MidiPayload out;
  out.naming = naming;
  out.type = payload_int(payload, "type", 1);
  out.ticks_per_beat = payload_int(payload, "ticks_per_beat", 480);
  // An unusable beats_per_bar leaves the default in place, unlike type and ticks_per_beat, which
  // throw.
  if (const auto it = payload.find("beats_per_bar"); it != payload.end())
    if (const auto v = json_integral(*it); v && *v > 0 && *v <= INT32_MAX)
      out.beats_per_bar = static_cast<int>(*v);
  // tempo_from_bpm is called just for its exceptions, so that a bad bpm fails on reading and not
  // later on writing.
  if (const auto bpm = payload.find("bpm"); bpm != payload.end() && !bpm->is_null()) {
    (void)tempo_from_bpm(*bpm);
    out.bpm = json_number(*bpm);
  }
  const auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array()) return out;
  out.tracks.reserve(tracks->size());
  for (const auto& track : *tracks) {
    if (!track.is_object()) continue;
    PayloadTrack typed;
    typed.name = track_name_text(track);
    if (is_note_track(track)) {
      typed.notes = read_note_objects(track["notes"]);
    } else {
      Track built = event_form_track(track);
      // The name already lives in typed.name and the typed writer inserts it again; keeping this
      // event would write it twice.
      built.events.erase(built.events.begin());
      typed.events = std::move(built);
    }
    out.tracks.push_back(std::move(typed));
  }
  return out;
}

namespace {

// Puts the clip's tempo and time-signature events into `track` at their
// ticks, each before the track's own events of that tick.
void merge_timing_events(Track& track, const std::vector<TimingEvent>& timing) {
  if (timing.empty()) return;
  std::vector<TimingEvent> merged;
  merged.reserve(track.events.size() + timing.size());
  std::int64_t tick = 0;
  auto next = timing.begin();
  for (Event& ev : track.events) {
    tick += ev.time;
    for (; next != timing.end() && next->tick <= tick; ++next)
      merged.push_back(*next);
    merged.push_back({tick, std::move(ev)});
  }
  // Timing events later than the track's last event have not been placed by the loop and follow
  // here.
  merged.insert(merged.end(), next, timing.end());
  track.events.clear();
  std::int64_t previous = 0;
  for (TimingEvent& t : merged) {
    t.event.time = static_cast<std::int32_t>(t.tick - previous);
    previous = t.tick;
    track.events.push_back(std::move(t.event));
  }
}

// Ends `track` at `end` when its events stop before it.
void end_track_at(Track& track, std::int64_t end) {
  std::int64_t tick = 0;
  for (const Event& ev : track.events)
    tick += ev.time;
  // A track that already reaches `end` is left alone, not cut. With the last event at 1800 and an
  // end of 1920, the end_of_track gets a delta of 120.
  if (end > tick) track.events.push_back(Event::end_of_track(static_cast<std::int32_t>(end - tick)));
}

}  // namespace

void write_midi_payload(const MidiPayload& payload, const std::filesystem::path& path) {
  if (payload.tracks.empty()) throw std::runtime_error("Returned MIDI JSON must include non-empty 'tracks'");
  const std::int64_t tempo = payload.bpm ? tempo_from_bpm(core::Json(*payload.bpm)) : 500000;
  // The clip's own tempo events stand in for the one tempo of `bpm`.
  const bool own_tempo = std::any_of(payload.timing.begin(), payload.timing.end(), [](const TimingEvent& t) {
    return t.event.kind == EventKind::set_tempo;
  });
  MidiFile file;
  file.tracks.reserve(payload.tracks.size());
  for (std::size_t i = 0; i < payload.tracks.size(); ++i) {
    const PayloadTrack& track = payload.tracks[i];
    Track built;
    if (track.events) {
      built = *track.events;
    } else {
      built = notes_to_midi_track(track.notes, tempo);
      // The tempo made from `bpm` stays only in a first track built from notes, and only if the
      // clip brings no tempo events of its own.
      if (i > 0 || own_tempo) built.events.erase(built.events.begin());
    }
    // The order of these steps matters: timing is merged before the length is measured, so late
    // timing events count towards it, and the name is inserted last so that it precedes them all.
    if (i == 0) merge_timing_events(built, payload.timing);
    if (payload.length_ticks) end_track_at(built, *payload.length_ticks);
    built.events.insert(built.events.begin(), Event::track_name(0, utf8_to_latin1(track.name)));
    file.tracks.push_back(std::move(built));
  }
  file.type = normalize_midi_file_type(payload.type, file.tracks.size());
  file.ticks_per_beat = payload.ticks_per_beat;
  try {
    save_midi_file(file, path);
  } catch (const EventError& exc) {
    throw std::runtime_error(fmt::format("Invalid MIDI file: {}", exc.what()));
  }
}

std::string safe_file_stem(std::string_view stem) {
  std::string out;
  out.reserve(stem.size());
  for (char c : stem) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and path separators are dropped, while bytes from 0x80 up stay, which keeps
    // UTF-8 names intact.
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') continue;
    out += c;
  }
  out = core::trim(out);
  // Tested after the removal, so that "./." , which has shrunk to "..", is caught as well. An
  // empty result means no usable name.
  if (out == "." || out == "..") return "";
  return out;
}

std::optional<std::string> explicit_output_stem(std::optional<std::string_view> output_stem) {
  if (!output_stem) return std::nullopt;
  std::string_view last = *output_stem;
  // Trailing separators go first so that "takes/lead/" yields "lead" and not an empty component. A
  // lone "/" leaves nothing and gives nullopt, which sends callers to the derived name.
  while (last.size() > 1 && (last.back() == '/' || last.back() == '\\'))
    last.remove_suffix(1);
  const auto slash = last.find_last_of("/\\");
  if (slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string safe = safe_file_stem(last);
  if (safe.empty()) return std::nullopt;
  return safe;
}

std::string format_ai_edit_output_stem(std::string_view input_stem,
                                       std::optional<std::string_view> output_stem) {
  if (std::optional<std::string> chosen = explicit_output_stem(output_stem)) return std::move(*chosen);
  const std::string safe_input = safe_file_stem(input_stem);
  // A view into safe_input, which must stay alive until the result is formatted.
  const std::string_view stem = safe_input;
  // Tries each split from the left and takes the first whose entire rest is an edit suffix:
  // "song_edit9" gives "song_edit10", and "song" gives "song_edit1". Starting at 1 keeps at least
  // one character in front of the suffix.
  for (std::size_t base = 1; base < stem.size(); ++base) {
    const auto digits = edit_suffix(stem.substr(base));
    if (!digits) continue;
    return fmt::format("{}_edit{}", stem.substr(0, base), digits->empty() ? "1" : increment_decimal(*digits));
  }
  return fmt::format("{}_edit1", stem);
}

std::string claim_ai_edit_output_stem(core::OutputJob& job, const std::filesystem::path& directory,
                                      std::string_view input_stem,
                                      std::optional<std::string_view> output_stem) {
  // A name that was asked for is used as it is through share_stem, without a counter. A derived
  // one is claimed, and the callback supplies the next candidate for a taken stem, such as
  // "song_edit2" after "song_edit1".
  if (std::optional<std::string> chosen = explicit_output_stem(output_stem)) {
    job.share_stem(directory, *chosen);
    return std::move(*chosen);
  }
  return job.claim_stem(directory, format_ai_edit_output_stem(input_stem),
                        [](const std::string& taken) { return format_ai_edit_output_stem(taken); });
}

// For example, stem "song", position 2 and role "bass" give "song_new2_bass.mid".
std::string format_new_layer_file_name(std::string_view stem, std::size_t position, std::string_view role) {
  return fmt::format("{}_new{}_{}.mid", stem, position, role);
}

}  // namespace midi
