#include "remote/exec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/jsonfast.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "platform/files.hpp"
#include "remote/quiet.hpp"
#include "remote/servicecall.hpp"

namespace tarn::remote {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kCallDeadline{45};
constexpr std::chrono::seconds kStatusDeadline{20};
constexpr std::chrono::seconds kStallBeforeStatus{60};
constexpr std::chrono::milliseconds kFirstPoll{200};
// The tail asked at once after `run` answers often comes a moment before a short command ends; one
// more this soon after sees that end without the first pause of the pacing.
constexpr std::chrono::milliseconds kEarlyPoll{20};
constexpr std::chrono::milliseconds kLongestPoll{2000};

// The retried call of `run` and of every `execTail`: a lost answer is asked again (the request is
// keyed, so a delivered one is not acted on twice); any other refusal is final at once. `attempt`
// makes one call; the notes of the retries go to `note`.
template <class T, class Attempt>
asio::awaitable<Result<T>> retried(ExecPlane& plane, const std::string& label, Attempt& attempt,
                                   const std::function<void(std::string_view)>& note) {
    for (int attempt_no = 1;; ++attempt_no) {
        Result<T> reply = co_await attempt();
        if (reply) {
            if (attempt_no > 1) note(fmt::format("({}: recovered on attempt {})\n", label, attempt_no));
            co_return reply;
        }
        const std::string& text = reply.error().message;
        if (!is_transport_failure(text)) co_return reply;
        if (attempt_no == kAttempts)
            co_return failf("{}: no reply after {} attempts — the mesh route to this host is not delivering answers "
                            "right now. The command MAY have run: check with `tarn ssh <host> 'echo ok'` and, if it "
                            "matters, verify the effect rather than assuming it did not. Last error: {}",
                            label, kAttempts, text);
        const int pause = attempt_no == 1 ? 1 : 3;
        note(fmt::format("({}: no reply (attempt {}/{}) — retrying in {}s; the command is idempotency-keyed, so a "
                         "delivered one will not run twice)\n",
                         label, attempt_no, kAttempts, pause));
        co_await plane.sleep(std::chrono::seconds(pause));
    }
}

asio::awaitable<Result<Json>> retried_call(ExecPlane& plane, const HostTarget& host, const std::string& method,
                                           const Json& request) {
    auto attempt = [&]() { return plane.call(method, request, kCallDeadline); };
    const std::function<void(std::string_view)> note = plane.err;
    co_return co_await retried<Json>(plane, call_label(host.name, method), attempt, note);
}

Json tail_request(const std::string& exec_id, uint64_t since) {
    Json r = Json::object();
    r["exec"] = exec_id;
    r["since"] = since;
    // Output that base64 carries goes without its text then; a host from before ignores this.
    r["base64"] = true;
    return r;
}

// Where a page of `execTail` says the next one starts, read off its text before it is parsed: the
// members `more` (true) and `cursor` of the answer (or of its `result`), every value skipped
// without being decoded. Only a hint, so the next page's round trip can start while this one is
// parsed: the page asked for from it is taken only where this page, once parsed and judged, names
// the same cursor and more after it. A spelling this does not follow gives none.
class PageSkim {
public:
    explicit PageSkim(std::string_view t) : t_(t) {}

    std::optional<uint64_t> next_cursor() {
        Members top;
        if (!object(top, true)) return std::nullopt;
        ws();
        if (i_ != t_.size()) return std::nullopt;
        Members inner;
        const Members* answer = &top;
        if (top.result) {
            PageSkim in(*top.result);
            if (!in.object(inner, false)) return std::nullopt;
            answer = &inner;
        }
        if (answer->refused || answer->more != 1 || !answer->cursor) return std::nullopt;
        return answer->cursor;
    }

private:
    struct Members {
        int more = 0;  // 0 absent, 1 true, 2 anything else or twice
        std::optional<uint64_t> cursor;
        bool cursor_twice = false;
        bool refused = false;
        std::optional<std::string_view> result;
    };

    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    // Past the string whose quote is at the cursor: its bytes as written, escapes and all.
    std::optional<std::string_view> string() {
        if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
        const size_t start = ++i_;
        for (;;) {
            const void* q = std::memchr(t_.data() + i_, '"', t_.size() - i_);
            if (!q) return std::nullopt;
            const size_t at = size_t(static_cast<const char*>(q) - t_.data());
            size_t slashes = 0;
            while (at - slashes > start && t_[at - slashes - 1] == '\\') ++slashes;
            i_ = at + 1;
            if (slashes % 2 == 0) return t_.substr(start, at - start);
        }
    }

    // Past one value of any kind: its text as written.
    std::optional<std::string_view> value() {
        const size_t start = i_;
        if (i_ >= t_.size()) return std::nullopt;
        if (t_[i_] == '"') {
            if (!string()) return std::nullopt;
            return t_.substr(start, i_ - start);
        }
        if (t_[i_] == '{' || t_[i_] == '[') {
            size_t depth = 0;
            while (i_ < t_.size()) {
                const char c = t_[i_];
                if (c == '"') {
                    if (!string()) return std::nullopt;
                    continue;
                }
                ++i_;
                if (c == '{' || c == '[') ++depth;
                else if ((c == '}' || c == ']') && --depth == 0) return t_.substr(start, i_ - start);
            }
            return std::nullopt;
        }
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' && t_[i_] != '\t' &&
               t_[i_] != '\n' && t_[i_] != '\r')
            ++i_;
        if (i_ == start) return std::nullopt;
        return t_.substr(start, i_ - start);
    }

    // One object's members, each skipped but those that say where the next page starts.
    bool object(Members& m, bool top) {
        ws();
        if (i_ >= t_.size() || t_[i_] != '{') return false;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            ws();
            std::optional<std::string_view> key = string();
            if (!key) return false;
            ws();
            if (i_ >= t_.size() || t_[i_] != ':') return false;
            ++i_;
            ws();
            std::optional<std::string_view> v = value();
            if (!v) return false;
            if (*key == "more") {
                m.more = (m.more == 0 && *v == "true") ? 1 : 2;
            } else if (*key == "cursor") {
                uint64_t n = 0;
                auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
                if (m.cursor || m.cursor_twice || ec != std::errc() || end != v->data() + v->size()) {
                    m.cursor.reset();
                    m.cursor_twice = true;
                } else {
                    m.cursor = n;
                }
            } else if (*key == "type") {
                m.refused = m.refused || *v == "\"error\"";
            } else if (top && *key == "result") {
                if (m.result) return false;
                m.result = *v;
            } else if (key->find('\\') != std::string_view::npos) {
                return false;  // a name spelled with escapes may be one of the above
            }
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    std::string_view t_;
    size_t i_ = 0;
};

// `execTail`, its answer read (a page is up to a MiB of escaped text) and judged on the blocking
// pool, then retried as every call is. Read before it is judged, a refusal is never taken for a
// page, and a lost answer is asked again however its text ends. `arrived`, when given, sees each
// answer's text as it comes, before it is read.
asio::awaitable<Result<Json>> retried_tail(ExecPlane& plane, const HostTarget& host, const Json& request,
                                           const std::function<void(std::string_view)>& note,
                                           const std::function<void(std::string_view)>& arrived = {}) {
    auto attempt = [&]() -> asio::awaitable<Result<Json>> {
        Result<std::string> text = co_await plane.tail(request, kCallDeadline);
        if (!text) co_return fail(text.error());
        if (arrived) arrived(*text);
        // The job owns what it reads: a page asked for early is stopped by cancelling this wait,
        // which does not wait for the job.
        auto body = std::make_shared<const std::string>(std::move(*text));
        auto read = [body, service = host.service_id] {
            Result<Json> parsed = json_parse_fast(*body);
            return service_answer(service, "execTail", parsed ? std::move(*parsed) : Json(nullptr));
        };
        co_return co_await run_blocking(std::move(read));
    };
    co_return co_await retried<Json>(plane, call_label(host.name, "execTail"), attempt, note);
}

// Every failed `run` says whether re-running is safe and how to check the host.
std::string dispatch_failure_message(const HostTarget& host, const std::string& error) {
    const std::string hint =
        fmt::format("To check whether the host will accept work at all:\n\n    tarn ssh --probe {}\n", host.name);
    if (is_transport_failure(error)) return fmt::format("{}\n\n{}", error, hint);
    return fmt::format(
        "{}\n\nNothing was dispatched to '{}' (the control plane reported it as {}), so re-running this command is "
        "safe.\n\n{}",
        error, host.name, host.presence, hint);
}

const std::string* string_member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A host that carries output which is not UTF-8 as text alone (one from before output went along
// as it was) replaced those bytes with U+FFFD: what it read (`bytes`) then differs from what
// arrived, though every byte of text it logged did arrive. Said, never passed off as the output.
// "{caller}: ", or nothing for a caller without a name.
std::string voice(const RemoteExecOptions& o) { return o.caller.empty() ? std::string() : o.caller + ": "; }

// What a caller is told after a loss: the flag that accepts it where the caller has one, else that
// the command ran, so the user knows re-running runs it again.
std::string after_loss(const RemoteExecOptions& o, std::string_view accept) {
    if (o.offers_allow_truncated) return fmt::format(". Re-run with --allow-truncated to accept {}.", accept);
    return ". The command ran; only what it printed is incomplete.";
}

std::optional<std::string> output_change(const Json& exit, uint64_t delivered, uint64_t carried,
                                         const RemoteExecOptions& o) {
    const std::optional<uint64_t> produced = json_u64(exit, "bytes");
    if (!produced || *produced == delivered || json_bool(exit, "truncated") == true) return std::nullopt;
    if (!json_u64(exit, "logged")) return std::nullopt;
    return fmt::format("output was CHANGED in transit: the command wrote {} bytes, {} arrived — the host "
                       "replaced output that is not UTF-8 with U+FFFD{}. Update tarn on the host to carry such "
                       "output unchanged, or encode it there (`… | base64`){}",
                       *produced, delivered, carried ? "" : " (its tarn predates carrying such bytes as they were)",
                       after_loss(o, "the changed output"));
}

// Output the host withheld past its cap arrived whole in transit, but it is not the command's whole
// output: passed off as complete, a cut archive or listing would look like a success.
std::optional<std::string> host_cut(const Json& exit, uint64_t received, const RemoteExecOptions& o) {
    if (json_bool(exit, "truncated") != true) return std::nullopt;
    const std::optional<uint64_t> cap = json_u64(exit, "cap"), dropped = json_u64(exit, "dropped");
    if (o.word_cut) return o.word_cut(cap, dropped, received);
    return fmt::format("output was TRUNCATED by the host: it keeps {} of a run's output and cut {} — {} bytes "
                       "arrived{}",
                       cap ? fmt::format("at most {} bytes", *cap) : std::string("only part"),
                       dropped ? fmt::format("{} bytes past that cap", *dropped) : std::string("the rest"), received,
                       after_loss(o, "partial output"));
}

// A reader that went away keeps its own error, for the caller to end quietly; any other failed
// write says what ran and that it goes on.
Error output_unwritten(const Error& wrote, const HostTarget& host, const std::string& exec_id) {
    if (plat::stdout_reader_gone(wrote)) return wrote;
    return Error(fmt::format("could not write the output to standard output ({}) — exec {} ran on '{}' and is not "
                             "stopped by this; what it printed from here on is lost",
                             wrote.message, exec_id, host.name),
                 wrote.os_code);
}

const Json& record_of(const Json& entry) {
    if (const Json* body = json_obj(entry, "body")) return *body;
    return entry;
}

}  // namespace

HostTarget host_target_from_node(const mesh::Node& node) {
    return HostTarget{node.id, node.name, node.presence.empty() ? "unreachable" : node.presence};
}

Result<std::string> new_idempotency_key() {
    std::array<uint8_t, 16> bytes{};
    if (!random_fill_checked(bytes))
        return fail("the system's secure random source failed, so no idempotency key could be made; nothing was run");
    return "ssh-" + hex_lower(bytes);
}

namespace {

template <class T>
asio::awaitable<Result<T>> within_call_deadline(std::chrono::seconds deadline, std::string method,
                                                asio::awaitable<Result<T>> call) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(deadline);
    auto first = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return failf("{}: no reply within {}s (client deadline)", method, deadline.count());
}

}  // namespace

asio::awaitable<Result<Json>> call_with_deadline(std::chrono::seconds deadline, std::string method,
                                                 asio::awaitable<Result<Json>> call) {
    co_return co_await within_call_deadline(deadline, std::move(method), std::move(call));
}

std::string call_label(std::string_view host, std::string_view method) { return fmt::format("{}: {}", host, method); }

Json exec_run_request(std::string_view command, const RemoteExecOptions& o, std::string_view key) {
    Json r = Json::object();
    r["command"] = std::string(command);
    if (o.work_dir) r["cwd"] = *o.work_dir;
    r["idempotencyKey"] = std::string(key);
    if (!o.allow_list.empty()) r["allow"] = o.allow_list;
    if (o.max_secs) r["maxSecs"] = *o.max_secs;
    return r;
}

ExecPlane exec_plane_for(Credentials creds, std::string workspace, std::string service_id) {
    ExecPlane p;
    p.tail = [creds, workspace, service_id](Json request,
                                            std::chrono::seconds deadline) -> asio::awaitable<Result<std::string>> {
        Json args = Json::array();
        args.push_back(std::move(request));
        std::string body = json_compact(service_call_body(std::move(args), std::nullopt));
        co_return co_await within_call_deadline(deadline, "execTail",
                                                call_service_unread(creds, workspace, service_id, "execTail",
                                                                    std::move(body)));
    };
    p.call = [creds = std::move(creds), workspace = std::move(workspace), service_id = std::move(service_id)](
                 std::string method, Json request, std::chrono::seconds deadline) -> asio::awaitable<Result<Json>> {
        Json args = Json::array();
        args.push_back(std::move(request));
        co_return co_await call_with_deadline(deadline, method,
                                              call_service(creds, workspace, service_id, method, std::move(args)));
    };
    p.now = [] { return Clock::now(); };
    p.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> { co_await sleep_for(d); };
    p.out = [](std::string_view t) { return plat::write_standard_output(t); };
    p.err = [](std::string_view t) { plat::print_err(t); };
    return p;
}

namespace {

// What a run has shown so far, and where its output goes: the state one page hands to the next.
struct Follow {
    ExecPlane& plane;
    const HostTarget& host;
    const std::string& exec_id;
    RemoteExecOutcome outcome;
    uint64_t received = 0, delivered = 0, carried = 0;
    Bytes raw;
    std::string shown;  // output of the page not yet written, all of one stream
    bool shown_err = false;
};

// What one page held: the text it carried, its exit record, its cursor and whether the host has
// more; or why the run ends there.
struct Page {
    uint64_t batch = 0;
    std::optional<Json> exit_record;
    std::optional<uint64_t> cursor;
    bool more = false;
    std::optional<Error> failed;
};

// Shows one page's output. A page's output goes out in one write per stretch of one stream, not
// one per entry. A write that fails is kept and ends the run once the page is read: what the
// command printed from there on cannot reach its reader, so the run is not reported whole.
Page show_page(Follow& f, const Json& tail) {
    Page page;
    std::optional<Error> unwritten;
    auto flush_shown = [&] {
        if (f.shown.empty()) return;
        if (f.shown_err) f.plane.err(f.shown);
        else if (auto wrote = f.plane.out(f.shown); !wrote && !unwritten) unwritten = wrote.error();
        f.shown.clear();
    };
    auto show = [&](bool to_err, std::string_view bytes) {
        if (f.shown_err != to_err) flush_shown();
        f.shown_err = to_err;
        f.shown += bytes;
    };
    if (const Json* entries = json_arr(tail, "entries")) {
        for (const Json& entry : *entries) {
            const Json& rec = record_of(entry);
            if (json_bool(rec, "exit") == true) {
                page.exit_record = rec;
                continue;
            }
            // The output's own bytes where the host sent them along (not UTF-8, or carried more
            // cheaply so), else its text. The text counts against what the host logged: the text
            // itself, or the text the bytes stand for where it was left out.
            const std::string* data = string_member(rec, "data");
            const std::string* b64 = string_member(rec, "base64");
            std::string_view bytes = data ? std::string_view(*data) : std::string_view();
            if (b64 && base64_decode_into(*b64, f.raw)) {
                bytes = std::string_view(reinterpret_cast<const char*>(f.raw.data()), f.raw.size());
                ++f.carried;
            } else if (b64 && !data) {
                // The bytes came only as base64, and it does not decode: never skipped in silence,
                // and what came before it is shown.
                flush_shown();
                if (unwritten) page.failed = output_unwritten(*unwritten, f.host, f.exec_id);
                else
                    page.failed = Error(fmt::format("output was DAMAGED in transit: an entry's base64 from {} does "
                                                    "not decode — exec {} ran, but its output cannot be shown whole",
                                                    f.host.name, f.exec_id));
                return page;
            } else if (!data) {
                continue;
            }
            if (bytes.empty()) continue;
            page.batch += data ? data->size() : utf8_lossy_size(bytes);
            f.delivered += bytes.size();
            const bool to_err = json_str(rec, "stream") == "stderr";
            if (to_err && f.outcome.captured_stderr) *f.outcome.captured_stderr += bytes;
            else if (!to_err && f.outcome.captured_stdout) *f.outcome.captured_stdout += bytes;
            else show(to_err, bytes);
        }
    }
    flush_shown();
    if (unwritten) {
        page.failed = output_unwritten(*unwritten, f.host, f.exec_id);
        return page;
    }
    f.received += page.batch;
    page.cursor = json_u64(tail, "cursor");
    page.more = json_bool(tail, "more") == true;
    return page;
}

// Waits for `task` to end even where the caller is stopped meanwhile: for work that uses the
// caller's own state, which a stopped caller would otherwise free under it. A caller stopped
// before it starts throws at once, as at any wait.
template <class T>
asio::awaitable<T> waited_out(asio::awaitable<T> task) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(ex, std::move(task),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Shows a page off the runtime's threads, which meanwhile take the next page's answer. The job
// writes through the run's state, so the run waits for it however it is stopped.
asio::awaitable<Page> show_on_pool(Follow& f, const Json& tail) {
    auto show = [&f, &tail] { return show_page(f, tail); };
    co_return co_await waited_out(run_blocking(show));
}

// A page asked for ahead of the run's asking, from the cursor the page before it names: a task of
// its own on the run's strand, with the notes its retries would have printed held until the run
// comes to ask for that page, and told as they come from then on. The run takes it there, or,
// where a page ends the run or names another cursor, stops it and waits it out at once: so it
// never waits on an answer it drops, and no request outlives the run.
struct Ahead {
    explicit Ahead(const asio::any_io_executor& ex) : done(ex, 1) {}
    uint64_t since = 0;
    std::optional<Result<Json>> answer;
    std::exception_ptr thrown;
    std::string notes;
    bool told = false;  // the run waits on it: its notes go out as they come
    // Where its own text says the page after it starts, once that text has come; and whether
    // that page has been asked for.
    std::optional<uint64_t> hint;
    bool followed = false;
    bool stale = false;  // being stopped: what its text names is asked for no more
    asio::cancellation_signal stop;
    bool finished = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// The pages asked for ahead of the one being shown, in order, each from the cursor the one before
// it names: up to two, so the round trip of a page overlaps both the reading of the page before
// it and the showing of the one before that, and no more than three pages are held at once
// however slowly the output is taken. Everything here runs on the run's strand; `plane` and
// `host` outlive it: every page asked for is counted as running until it has been waited out,
// whether it is in the line, taken by the run or being stopped, and the run ends only once
// `stop_all` has waited out every one.
class Prefetch {
public:
    static constexpr size_t kDepth = 2;

    Prefetch(ExecPlane& plane, const HostTarget& host, asio::any_io_executor ex)
        : plane_(plane), host_(host), ex_(std::move(ex)) {}

    std::string exec_id;

    // The page asked for first, if any: taken out of the line.
    std::shared_ptr<Ahead> take_front() {
        if (queue_.empty()) return nullptr;
        auto a = std::move(queue_.front());
        queue_.pop_front();
        return a;
    }
    bool empty() const { return queue_.empty(); }
    std::optional<uint64_t> front_since() const {
        return queue_.empty() ? std::nullopt : std::optional<uint64_t>(queue_.front()->since);
    }

    // Asks for the page from `since`, after those asked for already.
    void ask(uint64_t since) {
        auto a = std::make_shared<Ahead>(ex_);
        a->since = since;
        queue_.push_back(a);
        running_.push_back(a);
        auto finish = [a](std::exception_ptr e) {
            a->thrown = e;
            a->finished = true;
            a->done.try_send(boost::system::error_code{});
        };
        asio::co_spawn(ex_, fetch(a), asio::bind_cancellation_slot(a->stop.slot(), std::move(finish)));
    }

    // The text of a page the run asked for itself: the page it names is asked for at once where
    // none is yet.
    void arrived(std::string_view text) {
        if (!queue_.empty()) return;
        if (auto next = PageSkim(text).next_cursor()) ask(*next);
    }

    // Asks for the page the last one asked for names, where its text has come and there is room.
    void extend() {
        if (queue_.empty() || queue_.size() >= kDepth) return;
        Ahead& last = *queue_.back();
        if (last.followed || !last.hint) return;
        last.followed = true;
        ask(*last.hint);
    }

    // Waits for a page asked for early to end, stopped first unless `take`: its answer when
    // taken. A wait that is itself stopped leaves the page running, for `stop_all` to wait out.
    asio::awaitable<Result<Json>> settle(Ahead& a, bool take) {
        if (!take) a.stale = true;
        if (!take && !a.finished) a.stop.emit(asio::cancellation_type::all);
        if (take) a.told = true;
        co_await a.done.async_receive(asio::use_awaitable);
        a.stop.slot().clear();
        std::erase_if(running_, [&a](const std::shared_ptr<Ahead>& r) { return r.get() == &a; });
        if (take && a.thrown) std::rethrow_exception(a.thrown);
        if (take && a.answer) co_return std::move(*a.answer);
        co_return fail("the page asked for early was stopped");
    }

    // Stops every page asked for that still runs, in the line or not, and waits each out. None
    // asks for more once stopped, so the count only falls.
    asio::awaitable<void> stop_all() {
        queue_.clear();
        for (auto& a : running_) a->stale = true;
        while (!running_.empty()) {
            std::shared_ptr<Ahead> a = running_.front();
            (void)co_await settle(*a, false);
        }
    }

private:
    asio::awaitable<void> fetch(std::shared_ptr<Ahead> a) {
        Ahead* held = a.get();
        const std::function<void(std::string_view)> hold = [this, held](std::string_view t) {
            if (held->told) plane_.err(t);
            else held->notes += t;
        };
        const std::function<void(std::string_view)> seen = [this, held](std::string_view text) {
            if (held->stale) return;
            held->hint = PageSkim(text).next_cursor();
            if (!queue_.empty()) return extend();
            // Out of the line and not stopped: the run is waiting on this page itself.
            if (held->hint && !held->followed) {
                held->followed = true;
                ask(*held->hint);
            }
        };
        Result<Json> answer = co_await retried_tail(plane_, host_, tail_request(exec_id, a->since), hold, seen);
        a->answer = std::move(answer);
    }

    ExecPlane& plane_;
    const HostTarget& host_;
    asio::any_io_executor ex_;
    std::deque<std::shared_ptr<Ahead>> queue_;
    std::vector<std::shared_ptr<Ahead>> running_;  // every page asked for not yet waited out
};

asio::awaitable<Result<RemoteExecOutcome>> follow_run(ExecPlane& plane, const std::string& command,
                                                      const HostTarget& host, const RemoteExecOptions& opts,
                                                      bool capture_stdout, Prefetch& ahead) {
    auto key = opts.idempotency_key ? Result<std::string>(*opts.idempotency_key) : new_idempotency_key();
    if (!key) co_return fail(key.error());
    auto ran = co_await retried_call(plane, host, "run", exec_run_request(command, opts, *key));
    if (!ran) co_return fail(dispatch_failure_message(host, ran.error().message));
    const std::optional<std::string> id = json_str(*ran, "execId");
    if (!id) co_return fail("run did not return an execId");
    const std::string exec_id = *id;
    const bool idempotent = json_bool(*ran, "idempotent").value_or(false);
    const bool done = json_bool(*ran, "done").value_or(false);
    const std::optional<int64_t> replay_code = json_i64(*ran, "exitCode");
    if (idempotent) plane.err(fmt::format("(idempotent: exec {} already ran — replaying its recorded output)\n", exec_id));

    ahead.exec_id = exec_id;
    Follow f{plane, host, exec_id, {}};
    if (capture_stdout) f.outcome.captured_stdout.emplace();
    if (opts.capture_stderr) f.outcome.captured_stderr.emplace();
    const Clock::time_point start = plane.now();
    Clock::time_point last_progress = start, last_note = start;
    int notes = 0;
    std::chrono::milliseconds interval = kFirstPoll;
    bool early = true;
    uint64_t cursor = 0;
    std::optional<Clock::time_point> deadline;
    if (opts.max_secs) deadline = start + std::chrono::seconds(*opts.max_secs) + std::chrono::seconds(10);
    const std::function<void(std::string_view)> to_err = plane.err;

    for (;;) {
        // The page from the cursor: asked for early, or now. Pages asked for after one from
        // another cursor follow a page that was never shown: they are stopped with it.
        Result<Json> got;
        std::shared_ptr<Ahead> taken = ahead.take_front();
        const bool take = taken && taken->since == cursor;
        if (taken && !take) co_await ahead.stop_all();
        if (take) {
            // The notes of its retries so far are told now, those still to come as they come.
            if (!taken->notes.empty()) plane.err(std::exchange(taken->notes, {}));
            got = co_await ahead.settle(*taken, true);
        } else {
            const Json request = tail_request(exec_id, cursor);
            const std::function<void(std::string_view)> arrived = [&ahead](std::string_view t) { ahead.arrived(t); };
            got = co_await retried_tail(plane, host, request, to_err, arrived);
        }
        if (!got) co_return fail(got.error());

        // A page that says there is more has its successor asked for while it is shown, from the
        // cursor it gives (or the same one, as the run would ask): the round trip then overlaps
        // the writing, and pages still arrive one at a time, in order. What was asked for early
        // from its text stays only where the page, read and judged, names the same.
        if (json_bool(*got, "more") == true) {
            const uint64_t next = json_u64(*got, "cursor").value_or(cursor);
            if (ahead.front_since() && *ahead.front_since() != next) co_await ahead.stop_all();
            if (ahead.empty()) ahead.ask(next);
            else ahead.extend();
        } else if (!ahead.empty()) {
            co_await ahead.stop_all();
        }
        Page page = co_await show_on_pool(f, *got);
        if (page.cursor) cursor = *page.cursor;
        const bool more = page.more;
        if (page.failed) co_return fail(std::move(*page.failed));

        if (page.exit_record) {
            f.outcome.exit_code = json_i64(*page.exit_record, "code").value_or(0);
            std::optional<uint64_t> recorded = json_u64(*page.exit_record, "logged");
            if (!recorded) recorded = json_u64(*page.exit_record, "bytes");
            if (recorded && f.received < *recorded) {
                std::string loss = fmt::format("output was TRUNCATED in transit: the host recorded {} bytes, {} "
                                               "arrived — {} bytes are missing",
                                               *recorded, f.received, *recorded - f.received);
                auto cap = json_u64(*page.exit_record, "cap");
                if (json_bool(*page.exit_record, "truncated") == true && cap)
                    loss += fmt::format(" (the host also capped this run's output at {} bytes; that part is expected)",
                                        *cap);
                loss += after_loss(opts, "partial output");
                if (!opts.allow_truncated) co_return failf("{}{}", voice(opts), loss);
                plane.err(fmt::format("warning: {}\n", loss));
            } else if (auto change = output_change(*page.exit_record, f.delivered, f.carried, opts)) {
                if (!opts.allow_truncated) co_return failf("{}{}", voice(opts), *change);
                plane.err(fmt::format("warning: {}\n", *change));
            } else if (auto cut = host_cut(*page.exit_record, f.received, opts)) {
                if (!opts.allow_truncated) co_return failf("{}{}", voice(opts), *cut);
                plane.err(fmt::format("warning: {}\n", *cut));
            }
            if (json_bool(*page.exit_record, "timedOut") == true)
                plane.err(fmt::format("(the host stopped this command at its --max-secs ceiling{})\n",
                                      opts.max_secs ? fmt::format(" of {}s", *opts.max_secs) : std::string()));
            else if (json_bool(*page.exit_record, "killed") == true)
                plane.err("(this command was stopped on the host, not by its own exit)\n");
            co_return std::move(f.outcome);
        }

        const Clock::time_point now = plane.now();
        if (page.batch > 0) {
            last_progress = now;
            interval = kFirstPoll;
        }
        if (idempotent && done && replay_code) {
            plane.err(fmt::format("(exec {} finished earlier with exit {}; its output log has since been reaped, so "
                                  "only the exit code can be replayed)\n",
                                  exec_id, *replay_code));
            f.outcome.exit_code = *replay_code;
            co_return std::move(f.outcome);
        }
        if (deadline && now >= *deadline)
            co_return failf("{}--max-secs {}s elapsed and the host has neither reported an exit nor stopped the "
                            "command. The command MAY still be running on '{}'. Check it with:\n\n    tarn ssh {} "
                            "\"…\"   # exec id {}\n",
                            voice(opts), *opts.max_secs, host.name, host.name, exec_id);
        if (now - last_progress >= kStallBeforeStatus) {
            Json status_request = Json::object();
            status_request["exec"] = exec_id;
            auto status = co_await plane.call("execStatus", std::move(status_request), kStatusDeadline);
            if (!status) {
                if (!opts.quiet)
                    plane.err(fmt::format("{}could not check on exec {} ({}); still waiting\n", voice(opts), exec_id,
                                          status.error().message));
                last_progress = plane.now();
            } else if (json_bool(*status, "running") == true || json_bool(*status, "done") == true) {
                last_progress = plane.now();
            } else {
                co_return failf("{}exec {} on '{}' is no longer running and never recorded an exit — the host "
                                "lost it (a daemon restart, or the exec was reaped). Output so far is above; whether "
                                "the command completed is UNKNOWN.",
                                voice(opts), exec_id, host.name);
            }
        }

        if (!opts.quiet) {
            const auto since_note = plane.now() - last_note;
            if (since_note >= std::chrono::seconds(notes == 0 ? 3 : 15)) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(plane.now() - start).count();
                plane.err(fmt::format("{}waiting on '{}' — exec {}, {}s elapsed, {} bytes so far. Ctrl-C "
                                      "stops waiting; the command keeps running on the host.\n",
                                      voice(opts), host.name, exec_id, elapsed, f.received));
                last_note = plane.now();
                ++notes;
            }
        }
        if (!more && early) {
            co_await plane.sleep(kEarlyPoll);
        } else if (!more) {
            co_await plane.sleep(interval);
            interval = std::min(interval * 2, kLongestPoll);
        }
        early = false;
    }
}

// follow_run, with every page it asked for early stopped and waited out however it ends, a run
// stopped from outside too: those requests borrow this frame's plane and host. The caller's
// stop is kept for its next wait; this one is not cut short by it.
asio::awaitable<Result<RemoteExecOutcome>> follow_settled(ExecPlane plane, std::string command, HostTarget host,
                                                          RemoteExecOptions opts, bool capture_stdout) {
    Prefetch ahead(plane, host, co_await asio::this_coro::executor);
    std::optional<Result<RemoteExecOutcome>> outcome;
    std::exception_ptr thrown;
    try {
        outcome.emplace(co_await follow_run(plane, command, host, opts, capture_stdout, ahead));
    } catch (...) {
        thrown = std::current_exception();
    }
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await waited_out(ahead.stop_all());
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<Result<RemoteExecOutcome>> remote_exec_run_via(ExecPlane plane, std::string command, HostTarget host,
                                                               RemoteExecOptions opts, bool capture_stdout) {
    // A page is read while the next is asked for: the two waits share a strand.
    co_return co_await on_a_strand(
        follow_settled(std::move(plane), std::move(command), std::move(host), std::move(opts), capture_stdout));
}

asio::awaitable<Result<RemoteExecOutcome>> remote_exec_run(Credentials creds, std::string workspace,
                                                           std::string command, HostTarget host,
                                                           RemoteExecOptions options, bool capture_stdout) {
    ExecPlane plane = exec_plane_for(std::move(creds), std::move(workspace), host.service_id);
    co_return co_await remote_exec_run_via(std::move(plane), std::move(command), std::move(host), std::move(options),
                                           capture_stdout);
}

int remote_exit_code(std::string_view error_text) {
    if (is_transport_failure(error_text)) return 79;
    if (error_text.find("output was TRUNCATED") != std::string_view::npos) return 65;
    if (error_text.find("output was CHANGED in transit") != std::string_view::npos) return 65;
    if (error_text.find("output was DAMAGED in transit") != std::string_view::npos) return 65;
    return 1;
}

asio::awaitable<CallerRun> remote_exec_for_caller(Credentials creds, std::string workspace, std::string service_id,
                                                  std::string command, uint64_t max_secs,
                                                  std::optional<std::string> work_dir) {
    HostTarget host{service_id, machine_short_name(service_id), "PRESENT"};
    RemoteExecOptions opts;
    opts.max_secs = max_secs;
    opts.work_dir = std::move(work_dir);
    opts.capture_stderr = true;
    auto ran = co_await remote_exec_run(std::move(creds), std::move(workspace), std::move(command), std::move(host),
                                        std::move(opts), true);
    CallerRun r;
    if (!ran) {
        r.error = ran.error().message;
        co_return r;
    }
    r.exit_code = ran->exit_code;
    r.stdout_text = utf8_lossy(ran->captured_stdout.value_or(""));
    r.stderr_text = std::string(trim(utf8_lossy(ran->captured_stderr.value_or(""))));
    std::string_view rest = r.stdout_text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
        if (!line.empty()) {
            r.first_line = std::string(line);
            break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    co_return r;
}

}  // namespace tarn::remote
