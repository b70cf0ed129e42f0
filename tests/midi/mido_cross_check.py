#!/usr/bin/env python3
"""Reads every file our writer produces with an independent MIDI library.

For each fixture: print its payload with quavix-midi, write the payload back
with quavix-midi, read the written file with mido and check that it reads
cleanly, with the same format, division, track count, names and notes.
Exit status 77 (skipped) when mido is not installed.
"""
import collections
import json
import os
import subprocess
import sys
import tempfile

try:
    import mido
except ImportError:
    print("mido is not installed; skipping")
    sys.exit(77)


def notes_of(track):
    """Pairs note-ons with note-offs first-in, first-out per channel and pitch."""
    open_notes = collections.defaultdict(collections.deque)
    notes, tick = [], 0
    for msg in track:
        tick += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            open_notes[(msg.channel, msg.note)].append((tick, msg.velocity))
        elif msg.type in ("note_on", "note_off"):
            queue = open_notes[(msg.channel, msg.note)]
            if queue:
                start, velocity = queue.popleft()
                notes.append((start, msg.channel, msg.note, tick - start, velocity))
    return sorted(notes)


def payload_notes(track):
    return sorted((n["start"], n.get("channel", 0), n["pitch"], n["duration"], n["velocity"])
                  for n in track["notes"])


def overlapping(notes):
    ends = {}
    for start, channel, pitch, duration, _ in notes:
        if ends.get((channel, pitch), -1) > start:
            return True
        ends[(channel, pitch)] = max(ends.get((channel, pitch), 0), start + duration)
    return False


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    failures = 0
    names = sorted(n for n in os.listdir(folder) if n.endswith(".mid"))
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            payload_text = subprocess.run([tool, "payload", os.path.join(folder, name)], check=True,
                                          capture_output=True, text=True).stdout
            payload = json.loads(payload_text)
            out = os.path.join(tmp, name)
            subprocess.run([tool, "write", "-", out], input=payload_text, check=True, text=True)
            try:
                written = mido.MidiFile(out)
            except Exception as exc:  # noqa: BLE001 - any refusal is a failure
                print(f"FAIL {name}: mido refuses the written file: {exc!r}")
                failures += 1
                continue
            problems = []
            expected_type = 1 if payload["type"] == 0 and len(payload["tracks"]) != 1 else payload["type"]
            if written.type != expected_type:
                problems.append(f"type {written.type} != {expected_type}")
            if written.ticks_per_beat != payload["ticks_per_beat"]:
                problems.append("ticks_per_beat differs")
            if len(written.tracks) != len(payload["tracks"]):
                problems.append("track count differs")
            for i, (ours, theirs) in enumerate(zip(payload["tracks"], written.tracks)):
                if theirs.name != ours["name"]:
                    problems.append(f"track {i} name {theirs.name!r} != {ours['name']!r}")
                expected, got = payload_notes(ours), notes_of(theirs)
                if overlapping(expected):
                    # Same-pitch overlaps cannot be told apart by note-off pairing.
                    expected = sorted(n[:3] + n[4:] for n in expected)
                    got = sorted(n[:3] + n[4:] for n in got)
                if expected != got:
                    problems.append(f"track {i} notes differ ({len(expected)} vs {len(got)})")
            if written.tracks and payload.get("bpm") is not None:
                tempo = next((m.tempo for m in written.tracks[0] if m.type == "set_tempo"), None)
                if tempo != round(60_000_000 / payload["bpm"]):
                    problems.append(f"tempo {tempo}")
            if problems:
                failures += 1
                print(f"FAIL {name}: " + "; ".join(problems))
            else:
                print(f"ok   {name}")
    print(f"{len(names) - failures}/{len(names)} written files read back by mido {mido.__version__}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
