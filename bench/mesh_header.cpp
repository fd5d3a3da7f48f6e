// The headers of a document patch and a log append, written as text against the earlier way,
// kept here as the baseline: a JSON object built member by member and serialised. Each round
// checks that both give the same bytes.
//
// Rows: a patch (request id and version) and an append (request id, key, subject and encoding),
// each with a body of the size a send's requests carry. Baseline and current run in turn, round
// after round; each row prints the median nanoseconds per frame of each and their ratio.
//
//     build/release/bench_mesh_header [ROUNDS]    (default 31 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mesh/link/frame.hpp"

namespace {

using tarn::Json;
using tarn::mesh::MeshHeader;

struct Inputs {
    std::string rid = "d42";
    uint64_t version = 31;
    std::string idem = "lid-7f3a9c2e1b4d-0001";
    std::string subject = "ws-1/chat-rugged-bear-pugnrq";
    std::string enc = "e2e";
    std::string body;
};

std::string patch_before(const Inputs& in) {
    Json header = Json::object();
    header["op"] = "patch";
    header["rid"] = in.rid;
    header["ifVersion"] = in.version;
    return tarn::mesh::mesh_binary_frame(header, in.body);
}

std::string patch_now(const Inputs& in) {
    MeshHeader header;
    header.str("op", "patch").str("rid", in.rid).num("ifVersion", in.version);
    return std::move(header).frame(in.body);
}

std::string append_before(const Inputs& in) {
    Json header = Json::object();
    header["op"] = "append";
    header["rid"] = in.rid;
    header["idem"] = in.idem;
    header["subject"] = in.subject;
    header["enc"] = in.enc;
    return tarn::mesh::mesh_binary_frame(header, in.body);
}

std::string append_now(const Inputs& in) {
    MeshHeader header;
    header.str("op", "append").str("rid", in.rid).str("idem", in.idem).str("subject", in.subject).str("enc", in.enc);
    return std::move(header).frame(in.body);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    const char* name;
    std::string (*before)(const Inputs&);
    std::string (*now)(const Inputs&);
    size_t body;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    constexpr int kOps = 20000;
    const Row rows[] = {
        {"patch", patch_before, patch_now, 600},
        {"append", append_before, append_now, 1200},
    };
    std::printf("%-8s %12s %12s %8s\n", "frame", "baseline ns", "current ns", "ratio");
    for (const Row& row : rows) {
        Inputs in;
        in.body.assign(row.body, '\x5a');
        std::vector<double> ns[2];
        for (int r = 0; r < rounds; ++r) {
            if (row.before(in) != row.now(in)) {
                std::fprintf(stderr, "%s: the two builders gave different bytes\n", row.name);
                return 1;
            }
            for (int s = 0; s < 2; ++s) {
                const int which = (r + s) % 2;
                auto build = which == 0 ? row.before : row.now;
                auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < kOps; ++i) {
                    auto frame = build(in);
                    benchmark::DoNotOptimize(frame);
                }
                auto t1 = std::chrono::steady_clock::now();
                ns[which].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kOps);
            }
        }
        const double b = median(ns[0]), c = median(ns[1]);
        std::printf("%-8s %12.1f %12.1f %7.2fx\n", row.name, b, c, c / b);
    }
    std::printf("(%d rounds of %d frames a side; ratio = current / baseline, medians)\n", rounds, kOps);
    return 0;
}
