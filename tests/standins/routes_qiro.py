"""The console's QIRO endpoints: the policy (`GET /qiro/summary-plan`), the session summary
(`POST /qiro/session-summary`) and the generic job (`POST /qiro/job`). Requests and bodies are in
the journal like every request.

Switches:
  qiro_plan_status     status of the policy answer (default 200)
  qiro_plan            the policy answer (any JSON; default a policy with `auto` and `jobs`)
  qiro_summary_status  status of the summary answer (default 200)
  qiro_summary         the summary answer (any JSON: an object, an array of eight values, {error});
                       default a summary whose counts echo the request
  qiro_summary_hold    while true, the summary answer waits (a console whose model is slow)
  qiro_job_status      status of the job answer (default 200)
  qiro_job             the job answer (default {"text": "They want the build fixed."})"""

import asyncio

from aiohttp import web

DEFAULT_PLAN = {"version": 3, "jobs": ["intent", "incidentCause"], "messageChars": 600,
                "auto": {"rounds": 12, "outputChars": 60000, "cooldownMs": 900000}}


def setup(app, standin):
    def answer(name, default, status_name):
        status = int(standin.switch(status_name, 200))
        if status != 200:
            return web.json_response({"error": f"{name} failed"}, status=status)
        return web.json_response(standin.switch(name, default))

    async def plan(request):
        return answer("qiro_plan", DEFAULT_PLAN, "qiro_plan_status")

    async def summary(request):
        body = await request.json()
        while standin.switch("qiro_summary_hold"):
            await asyncio.sleep(0.05)
        default = {"text": "Work on the parser.", "html": "<p>Work on the parser.</p>", "topic": "Parser work",
                   "planSource": "console", "model": "qiro-1", "messagesRead": len(body.get("messages", [])),
                   "messagesTotal": body.get("total", 0), "markerMissing": False}
        return answer("qiro_summary", default, "qiro_summary_status")

    async def job(request):
        return answer("qiro_job", {"text": "  They want the build fixed.  "}, "qiro_job_status")

    app.router.add_get("/qiro/summary-plan", plan)
    app.router.add_post("/qiro/session-summary", summary)
    app.router.add_post("/qiro/job", job)
