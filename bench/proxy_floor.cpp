// The port proxy benchmark's floor: what the proxy calls' wire form costs with nothing else around
// it. It joins the mesh as a machine service, in the daemon's place, and answers proxyOpen,
// proxyWrite, proxyRead and proxyClose with only the work the wire asks for: a masked client
// WebSocket (the same library, one frame per message, the daemon's largest write buffer), each call
// frame scanned as JSON with the bulk base64 `data` left in the frame and decoded from there,
// the peer read in 65,536-byte reads, each answer's bytes encoded straight into its reply frame.
// One thread and blocking I/O: no strand, no timer, no queue, no access check, no registry, and
// no replay beyond the last answer (all a caller that retries one lost answer needs).
//
// Usage: bench_proxy_floor MESH_PORT MESH_PATH SERVICE_ID
// Prints "ready" once its service is registered, then serves until the mesh connection ends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/jsonfast.hpp"
#include "foundation/ws/stream.hpp"
#include "machine/run/proxy.hpp"
#include "mesh/link/bulk.hpp"
#include "mesh/link/call.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tarn::Json;

// The daemon's masking buffer once a link has sent its first large answer.
constexpr size_t kWriteBuffer = 64 * 1024 - 14;

struct Stream {
    int fd = -1;
    uint64_t seq = 0;         // bytes answered so far
    bool eof = false;         // the peer ended its side
    std::string last;         // the last answer's bytes, ending at `seq`
    tarn::Bytes inbound;      // the write being sent, reused
};

using Ws = websocket::stream<tcp::socket>;

// Every reply is written into one text, kept from call to call so that its room is there already.
struct Replies {
    Ws& ws;
    std::string text;

    // The reply's opening up to its result, which the caller appends before `send`.
    std::string& open(const std::string& cid) {
        text.assign(R"({"type":"reply","cid":)");
        tarn::json_string_append(text, cid);
        text += R"(,"ok":true,"result":)";
        return text;
    }
    void send() {
        text += '}';
        ws.write(asio::buffer(text));
    }
    void answer(const std::string& cid, std::string_view result) {
        open(cid) += result;
        send();
    }
    void refuse(const std::string& cid, std::string_view why) {
        text.assign(R"({"type":"reply","cid":)");
        tarn::json_string_append(text, cid);
        text += R"(,"ok":false,"error":{"message":)";
        tarn::json_string_append(text, why);
        text += '}';
        send();
    }
};

int connect_to(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads what the peer has, as the daemon's reader would have queued it: 65,536-byte reads, the
// first waiting up to `wait_ms`, the rest only while bytes are there, never past the replay window.
void read_peer(Stream& s, uint64_t wait_ms) {
    s.last.clear();
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, int(wait_ms)) <= 0) return;
    while (s.last.size() + tarn::machine::kProxyReadChunk <= tarn::machine::kProxyReplayWindow) {
        const size_t at = s.last.size();
        s.last.resize_and_overwrite(at + tarn::machine::kProxyReadChunk, [](char*, size_t n) { return n; });
        ssize_t n = ::recv(s.fd, s.last.data() + at, tarn::machine::kProxyReadChunk, at ? MSG_DONTWAIT : 0);
        s.last.resize(at + size_t(n > 0 ? n : 0));
        if (n == 0) s.eof = true;
        if (n <= 0) break;
    }
    s.seq += s.last.size();
}

void read_answer(std::string& text, const Stream& s, uint64_t from, bool eof) {
    fmt::format_to(std::back_inserter(text), R"({{"seq":{},"data":")", s.seq);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(s.last.data()), s.last.size());
    const std::span<const uint8_t> piece = bytes.subspan(size_t(from - (s.seq - s.last.size())));
    tarn::base64_encode_append(text, std::span(&piece, 1));
    text += eof ? R"(","eof":true})" : R"(","eof":false})";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_proxy_floor MESH_PORT MESH_PATH SERVICE_ID\n");
        return 2;
    }
    const std::string service = argv[3];
    asio::io_context io;
    Ws ws(io);
    tcp::endpoint mesh(asio::ip::address_v4::loopback(), uint16_t(std::atoi(argv[1])));
    ws.next_layer().connect(mesh);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.handshake(fmt::format("127.0.0.1:{}", argv[1]), argv[2]);
    ws.text(true);

    // Each message is read straight into one text kept from message to message.
    std::string message;
    auto read_text = [&ws](std::string& into) {
        tarn::ws::MessageBuffer buf(into);
        ws.read(buf);
        buf.finish();
    };
    auto await_type = [&](std::string_view type) {
        for (;;) {
            read_text(message);
            auto frame = tarn::json_parse_fast(message);
            if (frame && tarn::json_str(*frame, "type") == type) return;
        }
    };
    ws.write(asio::buffer(std::string(R"({"type":"connect","token":"floor"})")));
    await_type("connected");
    std::string reg = R"({"type":"register","rid":"r1","service":{"id":)";
    tarn::json_string_append(reg, service);
    reg += "}}";
    ws.write(asio::buffer(reg));
    await_type("registered");
    std::printf("ready\n");
    std::fflush(stdout);

    const std::vector<std::string> bulk_methods = {std::string(tarn::machine::kProxyBulkDataMethod)};
    std::map<std::string, Stream> streams;
    uint64_t counter = 0;
    Replies replies{ws, {}};
    for (;;) {
        try {
            read_text(message);
        } catch (const beast::system_error&) {
            break;  // the mesh connection ended
        }
        auto cut = tarn::mesh::mesh_bulk_cut(message, bulk_methods);
        // The frame goes back to be read into again once the call is answered.
        struct GiveBack {
            std::optional<tarn::mesh::MeshBulkCut>& cut;
            std::string& message;
            ~GiveBack() {
                if (cut) message = std::move(cut->data.frame);
            }
        } give_back{cut, message};
        auto call = tarn::mesh::call_frame_read(cut ? std::string_view(cut->rest) : std::string_view(message));
        if (!call || !call->method) continue;
        static const Json kNone = Json::object();
        const Json& opts = call->args.is_array() && !call->args.empty() && call->args[0].is_object() ? call->args[0] : kNone;
        const std::string& method = *call->method;
        const std::string id = tarn::json_str(opts, "proxy").value_or("");
        if (method == "proxyOpen") {
            const uint16_t port = uint16_t(tarn::json_u64(opts, "port").value_or(0));
            int fd = connect_to(port);
            if (fd < 0) {
                replies.refuse(call->cid, "proxyOpen: cannot reach the port");
                continue;
            }
            std::string px = fmt::format("px{:x}", counter++);
            streams[px].fd = fd;
            replies.answer(call->cid, fmt::format(R"({{"proxy":"{}","target":"127.0.0.1:{}"}})", px, port));
            continue;
        }
        auto it = streams.find(id);
        if (method == "proxyClose") {
            if (it != streams.end()) {
                ::close(it->second.fd);
                streams.erase(it);
            }
            replies.answer(call->cid, R"({"ok":true})");
            continue;
        }
        if (it == streams.end()) {
            replies.refuse(call->cid, "no such proxy");
            continue;
        }
        Stream& s = it->second;
        if (method == "proxyWrite") {
            std::string_view data = cut ? cut->data.text() : std::string_view();
            std::string held;
            if (!cut) {
                held = tarn::json_str(opts, "data").value_or("");
                data = held;
            }
            if (!tarn::base64_decode_into(data, s.inbound)) {
                replies.refuse(call->cid, "proxyWrite: data is not base64");
                continue;
            }
            size_t done = 0;
            while (done < s.inbound.size()) {
                ssize_t n = ::send(s.fd, s.inbound.data() + done, s.inbound.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += size_t(n);
            }
            if (done < s.inbound.size()) {
                replies.refuse(call->cid, "proxyWrite: the peer closed");
                continue;
            }
            if (tarn::json_bool(opts, "eof").value_or(false)) ::shutdown(s.fd, SHUT_WR);
            replies.answer(call->cid, fmt::format(R"({{"ok":true,"bytes":{}}})", done));
        } else if (method == "proxyRead") {
            const uint64_t since = tarn::json_u64(opts, "since").value_or(0);
            const uint64_t wait_ms = std::min<uint64_t>(tarn::json_u64(opts, "waitMs").value_or(5000), 20000);
            if (since > s.seq || since < s.seq - s.last.size()) {
                replies.refuse(call->cid, "proxy cursor outside the last answer");
                continue;
            }
            // A cursor at the end reads on; one inside the last answer gets it again from there.
            if (since == s.seq && !s.eof) read_peer(s, wait_ms);
            read_answer(replies.open(call->cid), s, since, since == s.seq && s.eof);
            replies.send();
        }
    }
    return 0;
}
