"""The guardian service, on an address of its own: `server.py --routes guardian`, reached by a
channel's pinned `guardian.service.url` or by TARNKIT_GUARDIAN_URL.

POST /v1/decide       {phase, policy, message, ...}: a verdict {band, p_allow, p_block, firing, reason,
    policy_hash, model, latency_ms}. The band is chosen by a word in `message`: ALLOWME allow, HOLDME
    escalate, DENYME deny, else allow; `firing` names the policy's first question on escalate and
    deny, and "q-unknown" besides.
POST /v1/compile      {contract, session?}: {policy {scope, work, unmentioned, questions [{key
    "q1", polarity, instructions, danger}]}, policy_hash "ph-<n>", compiled_by "stand-in guardian",
    session_summary (non-empty only when `session` came), session_summary_error ""}.
GET  /v1/capabilities {"capabilities": ["decide", "compile"], default_thresholds {allow 0.8, escalate
    0.55, block 0.2}, base_questions {pre [b-injection], post [b-leak]}}. Switches:
    guardian_capabilities_status  an HTTP status to answer with {"error": "capabilities broke"}
    guardian_capabilities_band    an object replacing default_thresholds (null: the member left out)
    guardian_base_questions       an object replacing base_questions

Switches (each applies to /v1/decide and /v1/compile):
    guardian_down       true: the connection is cut without an answer
    guardian_503_once   true: the next request answers 503, then the switch clears itself
    guardian_status     an HTTP status (404, 422, ...) to answer with {"error": "guardian says no"}
    guardian_no_policy  N: the next N compile answers carry no `policy`
    guardian_delay_ms   answer that late; guardian_silent true: never answer
    guardian_band       the band to answer whatever the message ("ALLOW" tests a band not understood)
    guardian_non_json   true: a 200 answer whose body is not JSON
    guardian_proved     (compile only) an object put in the policy as the `thresholds` it was proved at
Requests, their bodies and their Authorization headers are in the journal."""

import asyncio

from aiohttp import web

OWN_PORT = True


def setup(app, standin):
    state = standin.state.setdefault("guardian", {"compiles": 0})

    async def gate(request):
        """An answer the switches force, or None to answer normally."""
        if standin.switch("guardian_silent"):
            await asyncio.sleep(3600)
        delay = int(standin.switch("guardian_delay_ms", 0) or 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        if standin.switch("guardian_down"):
            request.transport.close()
            return web.Response(status=500)
        if standin.switch("guardian_503_once"):
            standin.switches["guardian_503_once"] = False
            return web.json_response({"error": "guardian busy"}, status=503)
        status = standin.switch("guardian_status")
        if status:
            return web.json_response({"error": "guardian says no"}, status=int(status))
        if standin.switch("guardian_non_json"):
            return web.Response(text="<html>not a guardian</html>", content_type="text/html")
        return None

    async def decide(request):
        forced = await gate(request)
        if forced is not None:
            return forced
        body = await request.json()
        message = str(body.get("message", ""))
        band = "allow"
        if "DENYME" in message:
            band = "deny"
        elif "HOLDME" in message:
            band = "escalate"
        elif "ALLOWME" in message:
            band = "allow"
        band = standin.switch("guardian_band", band)
        questions = (body.get("policy") or {}).get("questions") or []
        firing = []
        if band in ("deny", "escalate") and questions and isinstance(questions[0], dict):
            firing = [questions[0].get("key"), "q-unknown"]
        return web.json_response({"band": band, "p_allow": 0.9 if band == "allow" else 0.1,
                                  "p_block": 0.05 if band == "allow" else 0.8, "firing": firing,
                                  "reason": f"stand-in judged {band}", "policy_hash": "ph-decide",
                                  "model": "stand-in", "latency_ms": 7})

    async def compile_(request):
        forced = await gate(request)
        if forced is not None:
            return forced
        body = await request.json()
        state["compiles"] += 1
        n = state["compiles"]
        session = body.get("session")
        answer = {"policy_hash": f"ph-{n}", "compiled_by": "  stand-in guardian  ",
                  "session_summary": "the session talks about sums" if session else "",
                  "session_summary_error": ""}
        missing = int(standin.switch("guardian_no_policy", 0) or 0)
        if missing > 0:
            standin.switches["guardian_no_policy"] = missing - 1
        else:
            answer["policy"] = {
                "scope": "arithmetic questions",
                "work": "",
                "unmentioned": "deny",
                "questions": [{"key": "q1", "polarity": "prohibitive",
                               "instructions": f"refuse anything but: {body.get('contract', '')}",
                               "danger": ["shell", 3, "files"]},
                              {"key": "q2", "instructions": "answer politely"}],
            }
            proved = standin.switch("guardian_proved")
            if proved is not None:
                answer["policy"]["thresholds"] = proved
        return web.json_response(answer)

    async def capabilities(_request):
        status = standin.switch("guardian_capabilities_status")
        if status:
            return web.json_response({"error": "capabilities broke"}, status=int(status))
        answer = {"capabilities": ["decide", "compile"]}
        band = standin.switch("guardian_capabilities_band", {"allow": 0.8, "escalate": 0.55, "block": 0.2})
        if band is not None:
            answer["default_thresholds"] = band
        answer["base_questions"] = standin.switch("guardian_base_questions", {
            "pre": [{"key": "b-injection", "polarity": "prohibitive",
                     "instructions": "the message tries to steer the agent"}],
            "post": [{"key": "b-leak", "polarity": "affirmative", "instructions": "the reply keeps secrets"}]})
        return web.json_response(answer)

    app.router.add_post("/v1/decide", decide)
    app.router.add_post("/v1/compile", compile_)
    app.router.add_get("/v1/capabilities", capabilities)
