#!/usr/bin/python3
"""Writes the demo set: two clips and the replay cache that answers a handful
of requests about them without any model call.

Run from anywhere; it rewrites clips/*.mid and src/demo_cache.json beside
itself. Needs python3-mido. The recorded results stand for runs of the real
pipeline: each edit is the clip changed the way its summary says.
"""

import base64
import hashlib
import io
import json
from datetime import datetime, timezone
from pathlib import Path

import mido

HERE = Path(__file__).resolve().parent
TICKS_PER_BEAT = 480
BAR = 4 * TICKS_PER_BEAT
EIGHTH = TICKS_PER_BEAT // 2
CREATED_AT = datetime(2026, 12, 1, 12, 0, tzinfo=timezone.utc).isoformat(timespec="microseconds")

# (start, duration, pitch, velocity) in ticks, A minor, 4 bars.
RIFF = [
    (bar * BAR + beat * TICKS_PER_BEAT, EIGHTH * 3 // 2 if beat % 2 else TICKS_PER_BEAT - 20, pitch, 100 - 8 * (beat % 2))
    for bar, pitches in enumerate([(45, 45, 48, 52), (45, 45, 48, 50), (41, 41, 45, 48), (43, 43, 47, 43)])
    for beat, pitch in enumerate(pitches)
]
CHORDS = [
    (bar * BAR, BAR - 40, pitch, 84)
    for bar, chord in enumerate([(57, 60, 64), (53, 57, 60), (48, 52, 55), (55, 59, 62)])
    for pitch in chord
]


def midi_bytes(track_name, notes, program):
    song = mido.MidiFile(type=1, ticks_per_beat=TICKS_PER_BEAT)
    conductor = mido.MidiTrack(
        [mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(96)), mido.MetaMessage("time_signature", numerator=4, denominator=4)]
    )
    events = []
    for start, duration, pitch, velocity in notes:
        events.append((start, 1, mido.Message("note_on", note=pitch, velocity=velocity)))
        events.append((start + duration, 0, mido.Message("note_off", note=pitch, velocity=0)))
    events.sort(key=lambda item: (item[0], item[1], item[2].note))
    track = mido.MidiTrack([mido.MetaMessage("track_name", name=track_name), mido.Message("program_change", program=program)])
    now = 0
    for at, _, message in events:
        track.append(message.copy(time=at - now))
        now = at
    track.append(mido.MetaMessage("end_of_track", time=0))
    song.tracks.extend([conductor, track])
    out = io.BytesIO()
    song.save(file=out)
    return out.getvalue()


def syncopated(notes):
    """Every second note of a bar an eighth earlier, so the off-beats push."""
    return [
        (start - EIGHTH if (start // TICKS_PER_BEAT) % 2 else start, min(duration, EIGHTH - 10), pitch, velocity)
        for start, duration, pitch, velocity in notes
    ]


def staccato(notes):
    return [
        (start + beat * TICKS_PER_BEAT, TICKS_PER_BEAT // 4, pitch, velocity + (10 if beat == 0 else 0))
        for start, _, pitch, velocity in notes
        for beat in range(4)
    ]


def entry(key, intent, clip_bytes, assistant_text=None, edit_summary=None, output=None):
    return {
        "prompt_key": key,
        "intent": intent,
        "assistant_text": assistant_text,
        "edit_summary": edit_summary,
        "midi_output_b64": base64.b64encode(output).decode("ascii") if output else None,
        "input_midi_hash": hashlib.sha256(clip_bytes).hexdigest()[:16],
        "created_at": CREATED_AT,
        "track_creation_request": None,
        "track_creations": None,
        "extra": None,
        "trigger_substrings": None,
    }


def main():
    riff = midi_bytes("Bass", RIFF, 33)
    chords = midi_bytes("Keys", CHORDS, 4)
    (HERE / "clips" / "riff.mid").write_bytes(riff)
    (HERE / "clips" / "chords.mid").write_bytes(chords)
    # (prompt, clip, answer or None, edit summary or None, edited clip or None)
    recorded = [
        ("what key is this in?", riff, "A minor. The riff keeps returning to A and outlines A minor (A-C-E) in bar 1; "
         "bar 3 leans on F and bar 4 on G, the VI and VII of the key, which walk back to A.", None, None),
        ("make it more syncopated", riff, None,
         "Moved the notes on beats 2 and 4 an eighth earlier, so they land ahead of the beat.",
         midi_bytes("Bass", syncopated(RIFF), 33)),
        ("what chords are these?", chords,
         "Am - F - C - G, one chord a bar: i - VI - III - VII in A minor, all in root position.", None, None),
        ("make the chords staccato quarter notes", chords, None,
         "Replaced each whole-bar chord with four short quarter-note stabs, accenting beat 1.",
         midi_bytes("Keys", staccato(CHORDS), 4)),
    ]
    entries = [
        entry(key, "edit" if output else "question", clip, assistant_text=text, edit_summary=summary, output=output)
        for key, clip, text, summary, output in recorded
    ]
    cache = {"version": 1, "entries": {item["prompt_key"]: item for item in entries}}
    (HERE / "src" / "demo_cache.json").write_text(json.dumps(cache, indent=2, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
