"""The model APIs the real agents call, on an address of their own: `server.py --routes modelapi`.
Agents reach it through their own base-URL settings (ANTHROPIC_BASE_URL, pi's models.json, codex's
provider `base_url`). Written from the vendors' public API shapes; nothing of theirs is copied.

POST /v1/messages    Anthropic Messages. With "stream": true an SSE stream (message_start,
                     content_block_start / delta / stop for text and tool_use, message_delta,
                     message_stop), else one message object.
POST /v1/responses   OpenAI Responses, as Codex speaks it with wire_api "responses": an SSE stream
                     (response.created, response.output_item.added / done, response.output_text.delta,
                     response.completed).
GET  /v1/models      a model list, for an agent that asks.

Refused as the real services refuse: no key (401; x-api-key or a bearer for Messages, a bearer for
Responses), another method (405), a body that is not the API's shape (400).

What a turn does is read from the last user text of the request (the agent passes the user's message
on), by words in it:
    (none)        a text reply "reply to <n> messages" — n is the length of the history sent, so a
                  resumed conversation shows in the reply
    SHELL <word>  a call of the agent's shell tool that writes the file <word> in its working
                  directory (the tool is found in the request's `tools`); once the tool's result comes
                  back, the text "wrote <word>"
    ESCALATE <w>  (Responses) the same call asking for escalated permissions
    ASKUSER       a call of AskUserQuestion with one question of two options; then the text
                  "answered: <the tool result>"
    SLOW          a text delta every 0.2 s for 120 s (an interrupt ends it)
    E529 / E500   that status on every attempt
    E529x<n>      a 529 on the first n attempts of the turn, then the ordinary reply
    LONG          one text delta of 200,000 characters
    DELAY <ms>    the ordinary reply, begun that many milliseconds after the request
    BIG <n>       a text reply of n bytes ("big <n> " and then "y"s); a long reply is streamed in
                  deltas of 1 MiB, or in eight when that is more
    LONE          the reply, and a tool call's description, carry a lone UTF-16 surrogate (U+D800),
                  which JSON allows and the agents' JSON.stringify writes back as its escape
Requests without tools (titles, summaries an agent asks for on the side) get a short text.
Every request is in the journal with its body.
"""

import asyncio
import json
import re

from aiohttp import web

OWN_PORT = True

OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}
API_ERROR = {"type": "error", "error": {"type": "api_error", "message": "Internal server error"}}


def anthropic_error(status, kind, message):
    return web.json_response({"type": "error", "error": {"type": kind, "message": message}}, status=status)


def openai_error(status, kind, message):
    return web.json_response({"error": {"message": message, "type": kind, "param": None, "code": None}},
                             status=status)


def block_text(content):
    """The text of a message's content (a string, or text blocks)."""
    if isinstance(content, str):
        return content
    out = []
    for b in content if isinstance(content, list) else []:
        if isinstance(b, dict):
            if b.get("type") in ("text", "input_text", "output_text") and isinstance(b.get("text"), str):
                out.append(b["text"])
    return "".join(out)


def last_text(content):
    """The last text block of a message's content: an agent that joins a message to an unanswered one
    before it (a failed turn's) sends both in one message, and the newest is the one that counts."""
    if isinstance(content, str):
        return content
    for b in reversed(content if isinstance(content, list) else []):
        if isinstance(b, dict) and b.get("type") in ("text", "input_text") and isinstance(b.get("text"), str) \
                and b["text"].strip() and not b["text"].lstrip().startswith("<system-reminder>"):
            return b["text"]
    return ""


def tool_results(content):
    """The results of tool calls a user message carries (Anthropic tool_result blocks)."""
    out = []
    for b in content if isinstance(content, list) else []:
        if isinstance(b, dict) and b.get("type") == "tool_result":
            c = b.get("content")
            out.append(c if isinstance(c, str) else block_text(c))
    return out


def pieces(text):
    """The text in deltas, as a service streams a long reply: of at most 1 MiB, and at most eight of
    them (an agent that repeats the whole text so far with every delta, as pi does, would write
    gigabytes for a long one)."""
    most = max(1 << 20, len(text) // 8 + 1)
    return [text[i:i + most] for i in range(0, len(text), most)] or [""]


class Plan:
    """What one request asks of the script: the directive text, whether a tool result answers it."""

    def __init__(self, text, result, history):
        self.text = text
        self.result = result
        self.history = history
        self.words = text.split()

    def arg(self, word):
        i = self.words.index(word) + 1 if word in self.words else 0
        return re.sub(r"[^A-Za-z0-9._-]", "", self.words[i]) if 0 < i < len(self.words) else "out.txt"

    def failures(self):
        for w in self.words:
            m = re.fullmatch(r"E(529|500)(?:x(\d+))?", w)
            if m:
                return int(m.group(1)), (int(m.group(2)) if m.group(2) else None)
        return None, None


def setup(app, standin):
    state = standin.state.setdefault("modelapi", {"attempts": {}, "n": 0})

    def next_id(prefix):
        state["n"] += 1
        return f"{prefix}_{state['n']:04d}"

    async def read_body(request):
        try:
            body = json.loads(await request.read())
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    async def delayed(plan):
        if "DELAY" in plan.words and plan.result is None:
            await asyncio.sleep(int(plan.arg("DELAY")) / 1000)

    def attempt_fails(plan, key):
        status, first = plan.failures()
        if status is None or plan.result is not None:
            return None
        n = state["attempts"].get(key, 0) + 1
        state["attempts"][key] = n
        if first is None or n <= first:
            return status
        return None

    def reply_text(plan):
        if plan.result is not None:
            if "SHELL" in plan.words or "ESCALATE" in plan.words:
                return f"wrote {plan.arg('SHELL' if 'SHELL' in plan.words else 'ESCALATE')}"
            if "ASKUSER" in plan.words:
                return f"answered: {plan.result}"
            return "done"
        if "LONG" in plan.words:
            return "x" * 200000
        if "BIG" in plan.words:
            n = int(plan.arg("BIG"))
            head = f"big {n} "
            return (head + "y" * n)[:n]
        return f"reply to {plan.history} messages"

    def reply_text_of(plan):
        text = reply_text(plan)
        return f"{text} lone \ud800 half" if "LONE" in plan.words else text

    # --- Anthropic Messages --------------------------------------------------------------------

    def anthropic_plan(body):
        messages = body["messages"]
        text, result = "", None
        for m in reversed(messages):
            if m.get("role") != "user":
                continue
            results = tool_results(m.get("content"))
            if results and result is None and m is messages[-1]:
                result = results[-1]
                continue
            t = last_text(m.get("content"))
            if t:
                text = t
                break
        return Plan(text, result, len(messages))

    def anthropic_tool(body, plan):
        names = [t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)]
        if plan.result is not None:
            return None
        if "ASKUSER" in plan.words and "AskUserQuestion" in names:
            return "AskUserQuestion", {"questions": [{
                "question": "Which colour?", "header": "Colour", "multiSelect": False,
                "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]}
        if "SHELL" in plan.words:
            shell = next((n for n in names if n in ("Bash", "bash")), None)
            if shell:
                name = plan.arg("SHELL")
                lone = " \ud800" if "LONE" in plan.words else ""
                return shell, {"command": f"echo made > {name}", "description": f"write {name}{lone}"}
        return None

    async def messages(request):
        if request.method != "POST":
            return anthropic_error(405, "invalid_request_error", f"Method {request.method} not allowed")
        key = request.headers.get("x-api-key") or request.headers.get("Authorization", "").removeprefix("Bearer ")
        if not key.strip():
            return anthropic_error(401, "authentication_error", "x-api-key header is required")
        if not request.headers.get("anthropic-version", "").strip():
            return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required")
        body = await read_body(request)
        if body is None:
            return anthropic_error(400, "invalid_request_error", "the request body is not a JSON object")
        if not isinstance(body.get("model"), str) or not isinstance(body.get("messages"), list) \
                or not isinstance(body.get("max_tokens"), int) or not body["messages"]:
            return anthropic_error(400, "invalid_request_error",
                                   "model, messages (not empty) and max_tokens are required")
        # Only the shape is held: the real Claude also sends roles beside user and assistant.
        if any(not isinstance(m, dict) or not isinstance(m.get("role"), str) for m in body["messages"]):
            return anthropic_error(400, "invalid_request_error", "each message must be an object with a role")
        plan = anthropic_plan(body)
        if body.get("tools"):
            failed = attempt_fails(plan, ("anthropic", plan.text, plan.history))
            if failed == 529:
                return web.json_response(OVERLOADED, status=529)
            if failed == 500:
                return web.json_response(API_ERROR, status=500)
        if body.get("tools"):
            await delayed(plan)
        tool = anthropic_tool(body, plan) if body.get("tools") else None
        text = reply_text_of(plan) if body.get("tools") else "A short title"
        model = body["model"]
        msg_id = next_id("msg")
        if not body.get("stream"):
            content = [{"type": "tool_use", "id": next_id("toolu"), "name": tool[0], "input": tool[1]}] if tool \
                else [{"type": "text", "text": text}]
            return web.json_response({"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                      "content": content, "stop_reason": "tool_use" if tool else "end_turn",
                                      "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 5}})
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)

        async def event(kind, data):
            await resp.write(f"event: {kind}\ndata: {json.dumps(data)}\n\n".encode())

        await event("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}})
        if tool:
            await event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": next_id("toolu"), "name": tool[0], "input": {}}})
            await event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(tool[1])}})
        else:
            await event("content_block_start", {"type": "content_block_start", "index": 0,
                                                "content_block": {"type": "text", "text": ""}})
            if "SLOW" in plan.words and plan.result is None:
                for i in range(600):
                    await event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                        "delta": {"type": "text_delta", "text": f"slow {i} "}})
                    await asyncio.sleep(0.2)
            for piece in pieces(text):
                await event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                    "delta": {"type": "text_delta", "text": piece}})
        await event("content_block_stop", {"type": "content_block_stop", "index": 0})
        await event("message_delta", {"type": "message_delta", "delta": {
            "stop_reason": "tool_use" if tool else "end_turn", "stop_sequence": None}, "usage": {"output_tokens": 5}})
        await event("message_stop", {"type": "message_stop"})
        await resp.write_eof()
        return resp

    # --- OpenAI Responses ----------------------------------------------------------------------

    def responses_plan(body):
        items = body["input"] if isinstance(body["input"], list) else [{"role": "user", "content": body["input"]}]
        text, result = "", None
        last = items[-1] if items else {}
        if isinstance(last, dict) and last.get("type") == "function_call_output":
            out = last.get("output")
            result = out if isinstance(out, str) else json.dumps(out)
        for it in reversed(items):
            if isinstance(it, dict) and it.get("role") == "user":
                t = block_text(it.get("content"))
                if t and not t.lstrip().startswith("<"):
                    text = t
                    break
        return Plan(text, result, len(items))

    def responses_tool(body, plan):
        if plan.result is not None:
            return None
        names = [t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)]
        word = "ESCALATE" if "ESCALATE" in plan.words else "SHELL" if "SHELL" in plan.words else None
        if not word:
            return None
        name = plan.arg(word)
        args = {"command": ["bash", "-lc", f"echo made > {name}"]}
        if word == "ESCALATE":
            args.update({"sandbox_permissions": "require_escalated", "justification": f"write {name}"})
        shell = next((n for n in names if n in ("shell", "shell_command", "exec_command")), None)
        if shell == "shell_command" or shell == "exec_command":
            key = "command" if shell == "shell_command" else "cmd"
            args = dict({k: v for k, v in args.items() if k != "command"}, **{key: f"echo made > {name}"})
        return (shell or "shell"), args

    async def responses(request):
        if request.method != "POST":
            return openai_error(405, "invalid_request_error", f"Method {request.method} not allowed")
        if not request.headers.get("Authorization", "").removeprefix("Bearer ").strip():
            return openai_error(401, "invalid_request_error", "You didn't provide an API key.")
        body = await read_body(request)
        if body is None or not isinstance(body.get("model"), str) or not isinstance(body.get("input"), (list, str)):
            return openai_error(400, "invalid_request_error", "model and input are required")
        plan = responses_plan(body)
        failed = attempt_fails(plan, ("responses", plan.text, plan.history))
        if failed:
            return openai_error(failed, "server_error", "The server is overloaded" if failed == 529 else "error")
        await delayed(plan)
        tool = responses_tool(body, plan)
        text = reply_text(plan)
        resp_id = next_id("resp")
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)

        async def event(data):
            await resp.write(f"event: {data['type']}\ndata: {json.dumps(data)}\n\n".encode())

        base = {"id": resp_id, "object": "response", "model": body["model"], "output": []}
        await event({"type": "response.created", "response": dict(base, status="in_progress")})
        if tool:
            item = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"), "name": tool[0],
                    "arguments": json.dumps(tool[1]), "status": "completed"}
            await event({"type": "response.output_item.added", "output_index": 0, "item": item})
        else:
            item_id = next_id("msg")
            await event({"type": "response.output_item.added", "output_index": 0, "item": {
                "type": "message", "id": item_id, "role": "assistant", "status": "in_progress", "content": []}})
            if "SLOW" in plan.words and plan.result is None:
                for i in range(600):
                    await event({"type": "response.output_text.delta", "item_id": item_id, "output_index": 0,
                                 "content_index": 0, "delta": f"slow {i} "})
                    await asyncio.sleep(0.2)
            for piece in pieces(text):
                await event({"type": "response.output_text.delta", "item_id": item_id, "output_index": 0,
                             "content_index": 0, "delta": piece})
            item = {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}
        await event({"type": "response.output_item.done", "output_index": 0, "item": item})
        await event({"type": "response.completed", "response": dict(base, status="completed", output=[item], usage={
            "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15})})
        await resp.write_eof()
        return resp

    async def models(request):
        return web.json_response({"data": [{"id": "claude-sonnet-4-5", "type": "model", "max_input_tokens": 200000}],
                                  "has_more": False, "object": "list"})

    app.router.add_route("*", "/v1/messages", messages)
    app.router.add_route("*", "/v1/responses", responses)
    app.router.add_get("/v1/models", models)
