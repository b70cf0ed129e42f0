#!/usr/bin/env python3
"""The same work as midi_bench done with python3-mido, for comparison.

For each file: read it with mido, build the MIDI payload (tracks of note
objects, bpm, beats per bar), write it as compact JSON text, then build tracks
from the notes again and save the file. Loop compression has no mido
counterpart and is left out, which favours this baseline. Prints CPU
milliseconds per pass over the set (best of three).

With --check, compares the payload text that midi_bench --payload prints for
each file with the text of mido's reading, byte for byte.

usage: mido_baseline.py OUTDIR FILE...
       mido_baseline.py --once FILE OUT   (one round, for peak memory)
       mido_baseline.py --text FILE       (prints the payload text: one whole process)
       mido_baseline.py --check MIDI_BENCH FILE...
"""
import collections
import json
import os
import subprocess
import sys
import time

import mido

NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def payload_of(path):
    mid = mido.MidiFile(path)
    bpm, beats_per_bar = None, 4
    for track in mid.tracks:
        for msg in track:
            if msg.type == "set_tempo" and bpm is None:
                bpm = round(60_000_000 / msg.tempo, 1)
            if msg.type == "time_signature" and beats_per_bar == 4:
                beats_per_bar = msg.numerator
    bar = mid.ticks_per_beat * beats_per_bar
    tracks = []
    for track in mid.tracks:
        queues = collections.defaultdict(collections.deque)
        notes, tick = [], 0
        for msg in track:
            tick += msg.time
            if msg.type == "note_on" and msg.velocity > 0:
                queues[(msg.channel, msg.note)].append((tick, msg.velocity))
            elif msg.type in ("note_on", "note_off"):
                q = queues[(msg.channel, msg.note)]
                if q:
                    start, velocity = q.popleft()
                    note = {"pitch": msg.note, "name": f"{NAMES[msg.note % 12]}{msg.note // 12 - 1}",
                            "start": start, "bar": start // bar + 1, "duration": max(0, tick - start),
                            "velocity": velocity}
                    if msg.channel:
                        note["channel"] = msg.channel
                    notes.append(note)
        notes.sort(key=lambda n: (n["start"], n.get("channel", 0), n["pitch"], n["duration"], n["velocity"]))
        tracks.append({"name": track.name, "notes": notes})
    payload = {"type": mid.type, "ticks_per_beat": mid.ticks_per_beat, "beats_per_bar": beats_per_bar,
               "tracks": tracks}
    if bpm is not None:
        payload["bpm"] = bpm
    return payload


def payload_text(payload):
    """The compact JSON text of a payload: no blanks, non-ASCII as \\u escapes."""
    return json.dumps(payload, separators=(",", ":"))


def check(bench, files):
    """Compares our payload text with mido's reading; returns the exit status."""
    failures = 0
    for f in files:
        ours = subprocess.run([bench, "--payload", f], check=True, capture_output=True, text=True).stdout
        try:
            theirs = payload_text(payload_of(f))
        except Exception as exc:  # noqa: BLE001 - any refusal is reported
            print(f"mido refuses {os.path.basename(f)}: {exc!r}")
            failures += 1
            continue
        if ours == theirs:
            print(f"same  {os.path.basename(f)} ({len(ours)} bytes)")
            continue
        at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
        print(f"DIFF  {os.path.basename(f)} at byte {at}: ours ...{ours[max(0, at - 40):at + 40]!r}"
              f" mido ...{theirs[max(0, at - 40):at + 40]!r}")
        failures += 1
    print(f"{len(files) - failures}/{len(files)} payload texts equal to mido's reading (mido {mido.__version__})")
    return 1 if failures else 0


def write_payload(payload, out):
    tempo = 500000 if payload.get("bpm") is None else round(60_000_000 / payload["bpm"])
    mid = mido.MidiFile(type=1 if len(payload["tracks"]) != 1 else payload["type"],
                        ticks_per_beat=payload["ticks_per_beat"])
    for i, t in enumerate(payload["tracks"]):
        track = mido.MidiTrack()
        track.name = t["name"]
        if i == 0:
            track.append(mido.MetaMessage("set_tempo", tempo=tempo, time=0))
        events = []
        for n in t["notes"]:
            ch = n.get("channel", 0)
            events.append((n["start"], 1, ch, n["pitch"], max(1, n["velocity"])))
            events.append((n["start"] + n["duration"], 0, ch, n["pitch"], 0))
        events.sort()
        last = 0
        for tick, on, ch, pitch, vel in events:
            kind = "note_on" if on else "note_off"
            track.append(mido.Message(kind, channel=ch, note=pitch, velocity=vel, time=tick - last))
            last = tick
        mid.tracks.append(track)
    mid.save(out)


def main():
    if sys.argv[1] == "--once":
        write_payload(payload_of(sys.argv[2]), sys.argv[3])
        return 0
    if sys.argv[1] == "--text":
        sys.stdout.write(payload_text(payload_of(sys.argv[2])) + "\n")
        return 0
    if sys.argv[1] == "--check":
        return check(sys.argv[2], sys.argv[3:])
    outdir, files = sys.argv[1], sys.argv[2:]
    out = os.path.join(outdir, "mido_baseline_out.mid")
    timings = {"read+payload": [], "read+payload+json": [], "read+payload+write": []}
    for _ in range(3):
        t0 = time.process_time()
        for f in files:
            payload_of(f)
        t1 = time.process_time()
        for f in files:
            payload_text(payload_of(f))
        t2 = time.process_time()
        for f in files:
            write_payload(payload_of(f), out)
        t3 = time.process_time()
        timings["read+payload"].append((t1 - t0) * 1000)
        timings["read+payload+json"].append((t2 - t1) * 1000)
        timings["read+payload+write"].append((t3 - t2) * 1000)
    for k, v in timings.items():
        print(f"{k}: {min(v):.1f} ms per pass over {len(files)} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
