#!/usr/bin/python3
"""Whole local edit over HTTP: from the POST of a process request to the
"done" event on the job's stream, for the first 313 notes of
freedoom-d_dm24.mid and an exact instruction. Starts quavix-backend on a
free port with a scratch data folder and no keys (a local edit needs none).

usage: job_latency.py BACKEND [RUNS]
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import mido

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "tests/pipeline/testdata/editor/clips/freedoom-d_dm24.mid")


def clip_of(notes, path):
    """Writes the source's first `notes` note-ons (with their note-offs) to path."""
    source = mido.MidiFile(SOURCE)
    kept = 0
    out = mido.MidiFile(type=source.type, ticks_per_beat=source.ticks_per_beat)
    for track in source.tracks:
        new, carried, open_notes = mido.MidiTrack(), 0, set()
        for message in track:
            carried += message.time
            if message.type == "note_on" and message.velocity > 0:
                if kept >= notes:
                    continue
                kept += 1
                open_notes.add((message.channel, message.note))
            elif message.type in ("note_off", "note_on"):
                if (message.channel, message.note) not in open_notes:
                    continue
                open_notes.discard((message.channel, message.note))
            new.append(message.copy(time=carried))
            carried = 0
        out.tracks.append(new)
    out.save(path)
    return kept


def main():
    backend = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    scratch = tempfile.mkdtemp(prefix="quavix-job-latency-")
    clip = os.path.join(scratch, "clip313.mid")
    assert clip_of(313, clip) == 313
    env = dict(os.environ, QUAVIX_API_PORT="0", QUAVIX_DATA_DIR=os.path.join(scratch, "data"),
               QUAVIX_DISABLE_HOTKEY_RUNTIME="1", HOME=scratch, QUAVIX_LOG_LEVEL="WARNING",
               OPENAI_API_KEY="", OPENAI_CLASSIFIER_KEY="", OPENAI_RESPONSE_KEY="")
    service = subprocess.Popen([backend], env=dict(env, QUAVIX_LOG_LEVEL="INFO"), stdout=subprocess.PIPE, text=True)
    port = None
    for line in service.stdout:
        found = re.search(r"listening on http://[^:]+:(\d+)", line)
        if found:
            port = int(found.group(1))
            break
    times = []
    try:
        for _ in range(runs):
            body = json.dumps({"file_path": clip, "instructions": "transpose it up a fifth"})
            begin = time.perf_counter()
            connection = http.client.HTTPConnection("127.0.0.1", port)
            connection.request("POST", "/api/v1/ai/openai/process", body, {"Content-Type": "application/json"})
            job = json.loads(connection.getresponse().read())["job_id"]
            connection.request("GET", f"/api/v1/jobs/{job}/events")
            stream = connection.getresponse()
            while True:
                line = stream.fp.readline().decode()
                if line.startswith("data: ") and json.loads(line[6:])["type"] in ("done", "error"):
                    event = json.loads(line[6:])
                    break
            times.append((time.perf_counter() - begin) * 1000)
            connection.close()
            assert event["type"] == "done" and event["result"]["provider"] == "local", event
    finally:
        service.terminate()
        service.wait()
    times.sort()
    print(f"runs={runs} median={statistics.median(times):.2f} ms p90={times[int(runs * 0.9) - 1]:.2f} ms "
          f"max={times[-1]:.2f} ms")


if __name__ == "__main__":
    main()
