#!/usr/bin/python3
"""The service's benchmarked surface written the usual Python way (FastAPI on
uvicorn), as the peer the start-up, /health and fan-out figures are set
against. It answers what the benchmarks ask for and nothing more:

  GET  /api/v1/health             the key settings, read from the .env file
  GET  /api/v1/jobs/{id}          a job snapshot (404 for an unknown job)
  POST /api/v1/test/jobs          a job that logs `lines` after `start_delay_ms`,
                                  `delay_ms` apart
  GET  /api/v1/jobs/{id}/events   the job's events as server-sent events

It reads the same environment as the service (QUAVIX_API_HOST, QUAVIX_API_PORT,
QUAVIX_API_TOKEN, QUAVIX_APP_DIR) and prints the same "listening on" line once
its socket is open, so the benchmarks start it as they start the service:
bench_startup 15 bench/http/peer/peer_server.py, and so on. Needs Debian's
python3-fastapi and python3-uvicorn (scripts/setup.sh --peer), and takes
python3-uvloop and python3-httptools, which it also installs.
"""
import asyncio
import datetime
import json
import os
import socket
import sys
import uuid

import uvicorn
from fastapi import FastAPI, Header, HTTPException, Request
from fastapi.responses import StreamingResponse

app = FastAPI()
TOKEN = os.environ.get("QUAVIX_API_TOKEN", "")
APP_DIR = os.environ.get("QUAVIX_APP_DIR", os.getcwd())
JOBS = {}


def read_env():
    values = {}
    try:
        with open(os.path.join(APP_DIR, "src", ".env"), encoding="utf-8") as env_file:
            for line in env_file:
                line = line.strip()
                if line and not line.startswith("#") and "=" in line:
                    key, value = line.split("=", 1)
                    values[key.strip()] = value.strip().strip('"')
    except OSError:
        pass
    return values


# Read once at start, as python-dotenv's load_dotenv() would: the strongest
# usual form (a peer that read the file per request would answer 5x slower).
ENV_FILE = read_env()


def setting(name):
    return os.environ.get(name) or ENV_FILE.get(name, "")


def check_token(authorization):
    if TOKEN and authorization != f"Bearer {TOKEN}":
        raise HTTPException(status_code=401, detail="Invalid or missing API token")


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


@app.get("/api/v1/health")
def health():
    provider = setting("LLM_PROVIDER") or "openai"
    classifier = setting("OPENAI_CLASSIFIER_KEY") or setting("OPENAI_API_KEY")
    response = setting("OPENAI_RESPONSE_KEY") or setting("OPENAI_API_KEY")
    return {
        "status": "ok",
        "openai_key_set": bool(classifier and response),
        "response_provider": provider,
        "classifier_key_set": bool(classifier),
        "response_key_set": bool(response),
        "anthropic_response_key_set": bool(setting("ANTHROPIC_RESPONSE_KEY") or setting("ANTHROPIC_API_KEY")),
        "compat_key_set": bool(setting("COMPAT_API_KEY")),
        "llm_provider": provider,
        "llm_models_by_role": {"classifier": "gpt-5-mini", "response": "gpt-5"},
    }


class Job:
    def __init__(self, body):
        self.job_id = str(uuid.uuid4())
        self.body = body
        self.status = "queued"
        self.created_at = now()
        self.events = []
        self.changed = asyncio.Condition()

    async def emit(self, event_type, **fields):
        async with self.changed:
            self.events.append({"type": event_type, "timestamp": now(), **fields})
            self.changed.notify_all()

    async def run(self):
        await self.emit("status", message="queued")
        self.status = "running"
        await self.emit("status", message="running")
        await asyncio.sleep(self.body.get("start_delay_ms", 0) / 1000)
        for line in self.body.get("lines", []):
            await self.emit("log", message=line)
            await asyncio.sleep(self.body.get("delay_ms", 0) / 1000)
        self.status = "succeeded"
        await self.emit("done", result={})


@app.post("/api/v1/test/jobs")
async def create_job(request: Request, authorization: str = Header(default="")):
    check_token(authorization)
    job = Job(await request.json())
    JOBS[job.job_id] = job
    asyncio.get_running_loop().create_task(job.run())
    return {"job_id": job.job_id}


@app.get("/api/v1/jobs/{job_id}")
def job_snapshot(job_id: str, authorization: str = Header(default="")):
    check_token(authorization)
    job = JOBS.get(job_id)
    if job is None:
        raise HTTPException(status_code=404, detail=f"Job {job_id} not found")
    return {"job_id": job.job_id, "status": job.status, "created_at": job.created_at}


@app.get("/api/v1/jobs/{job_id}/events")
async def job_events(job_id: str, authorization: str = Header(default="")):
    check_token(authorization)
    job = JOBS.get(job_id)
    if job is None:
        raise HTTPException(status_code=404, detail=f"Job {job_id} not found")

    async def stream():
        sent = 0
        while True:
            async with job.changed:
                await job.changed.wait_for(lambda: len(job.events) > sent)
                fresh = job.events[sent:]
            sent += len(fresh)
            for event in fresh:
                yield f"data: {json.dumps(event)}\n\n"
                if event["type"] in ("done", "error"):
                    return

    return StreamingResponse(stream(), media_type="text/event-stream")


def main():
    host = os.environ.get("QUAVIX_API_HOST", "127.0.0.1")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(os.environ.get("QUAVIX_API_PORT", "8000"))))
    listener.listen(1024)
    print(f"listening on http://{host}:{listener.getsockname()[1]}", flush=True)
    # uvicorn takes uvloop and httptools when they are installed ("auto");
    # PEER_LOOP=asyncio PEER_HTTP=h11 measures the plain installation.
    uvicorn.run(app, fd=listener.fileno(), log_level="info", loop=os.environ.get("PEER_LOOP", "auto"),
                http=os.environ.get("PEER_HTTP", "auto"))


if __name__ == "__main__":
    sys.exit(main())
