/*
 * Checks the words of each file verb, sends its requests through the routes and prints the
 * outcome. An upload takes one of two paths: the plain one reads the file and sends it in one
 * request, while the multipart one measures the file, asks for a plan, checks it, reads the file,
 * sends the parts in order and asks for completion; both then commit if asked to. Each step
 * returns a Result, and the first failure ends the verb. Replies of the byte routes need two
 * checks, the Result for the exchange itself and byte_route_refusal for its status. Results go to
 * standard output and notes starting with "#" to standard error.
 */
#include "collection/artifact/transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/artifact/command.hpp"
#include "collection/artifact/outfile.hpp"
#include "collection/artifact/routes.hpp"
#include "platform/files.hpp"

namespace tarn::collection {

namespace {

constexpr uint64_t kDefaultPartSize = 8 * kMiB;
constexpr uint64_t kLeastPartSize = 5 * kMiB;

// The verbs' second word (the local file, or the path inside the artifact), else the flag's value;
// nothing when neither is given.
std::optional<std::string> second_word(const ParsedWords& words, std::string_view flag) {
    // Index 1 holds the artifact id in these verbs, so index 2 is the word after it. It wins over
    // the flag when both are given.
    if (words.positionals.size() > 2) return words.positionals[2];
    return args_value_of(words.flags, flag);
}

// A signed whole number; a text that does not read as one is nothing.
std::optional<int64_t> parse_i64(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    // The minus is already gone at this point, so "-+5" is refused here, whatever the digit parser
    // would make of the plus.
    if (text.starts_with('+') && negative) return std::nullopt;
    const auto magnitude = parse_u64_decimal(text);
    if (!magnitude) return std::nullopt;
    if (!negative && *magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // The negative side reaches one further: a magnitude of 9223372036854775808 is INT64_MIN when
    // negative and out of range when positive.
    if (negative && *magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The negation is done in unsigned arithmetic, which wraps: 5 becomes 2^64 - 5, and the cast
    // reads that as -5. Negating a signed value would overflow for INT64_MIN.
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// Text that is not a number gives the same result as no flag, so the request then goes out without
// `expires_in`. Zero and negative values are passed on.
std::optional<int64_t> expires_in_flag(const ParsedWords& words) {
    const auto text = args_value_of(words.flags, "expires-in");
    return text ? parse_i64(*text) : std::nullopt;
}

// A body that is not JSON becomes null instead of an error: callers get here after the status was
// accepted, when the transfer itself has already succeeded.
Json reply_json(const HttpResponse& reply) {
    auto parsed = json_parse(reply.body);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// Commits after an upload when --commit was given. The upload has landed either way; a failed
// commit is the verb's error and the upload's result is then not printed.
asio::awaitable<Result<void>> commit_if_requested(ArtifactContext ctx, const ParsedWords& words, std::string id) {
    // `words` is a reference into the calling verb's frame. It stays valid across the suspension
    // because each caller awaits this coroutine directly; it must not be started detached. The
    // empty last argument below makes artifact_commit leave out `version`.
    if (!args_has_flag(words.flags, "commit")) co_return Result<void>{};
    auto committed = co_await artifact_commit(std::move(ctx), std::move(id), flag_or_default(words, "comment", ""), "");
    if (!committed) co_return fail(committed.error());
    co_return Result<void>{};
}

Result<void> print_upload_result(const ParsedWords& words, const Json& reply, const std::string& path, uint64_t bytes) {
    if (args_has_flag(words.flags, "json")) return print_json_result(reply);
    const bool staged = json_bool(reply, "staged").value_or(false);
    // The service's own size is shown when the reply has one, else the count of bytes that were
    // sent.
    return print_result(fmt::format("uploaded {} ({} bytes{})\n", terminal_safe(path), json_u64(reply, "size").value_or(bytes),
                                    staged ? ", staged — `commit` to version it" : ""));
}

asio::awaitable<Result<void>> plain_upload(ArtifactContext ctx, const ParsedWords& words, std::string id,
                                           std::string local, std::string remote) {
    auto bytes = read_local_file(local);
    if (!bytes) co_return fail(bytes.error());
    // Counted before the next line moves the bytes away. `ctx` and `id` are copied in that call,
    // since the commit below still needs them.
    const uint64_t count = bytes->size();
    auto reply = co_await artifact_file_put(ctx, id, remote, std::move(*bytes));
    if (!reply) co_return fail(reply.error());
    // A refusal by the service still arrives as a successful exchange, so its status needs this
    // second check before anything is committed.
    if (auto refused = byte_route_refusal(*reply, "upload", "upload failed")) co_return fail(*refused);
    if (auto committed = co_await commit_if_requested(std::move(ctx), words, std::move(id)); !committed)
        co_return committed;
    co_return print_upload_result(words, reply_json(*reply), remote, count);
}

// Every check of the plan the service handed out, made before the first byte goes to storage so a
// refused plan leaves nothing half-sent.
Result<void> check_plan(const Json& parts, uint64_t planned) {
    // Tested before the count, because an empty list would otherwise be reported as a mere
    // mismatch with the planned number.
    if (parts.empty())
        return fail("server returned no presigned part URLs — multipart requires R2 S3 credentials on the server "
                    "(R2_ACCESS_KEY_ID/…); use a plain `upload` (binding route) instead");
    // The send loop cuts one range per entry, so a shorter list would leave the end of the file
    // unsent and a longer one would add empty parts.
    if (parts.size() != planned) return failf("server issued {} part URLs but the client planned {}", parts.size(), planned);
    // The send loop dereferences each `url` without testing it and relies on this pass.
    for (const Json& entry : parts)
        if (!json_str(entry, "url")) return fail("malformed part plan (no url)");
    return {};
}

asio::awaitable<Result<void>> multipart_upload(ArtifactContext ctx, const ParsedWords& words, std::string id,
                                               std::string local, std::string remote) {
    struct stat st {};
    // Only the size is needed to ask for a plan, so the contents are not read yet, and --plan-only
    // never reads them.
    if (::stat(local.c_str(), &st) != 0) co_return failf("stat {}: {}", local, std::system_category().message(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t part_size = multipart_part_size(args_value_of(words.flags, "part-size"));
    // A 20 MiB file with 8 MiB parts gives 2 full parts and a remainder of 4 MiB, so 3 parts.
    const uint64_t part_count = multipart_part_count(size, part_size);

    auto plan = co_await artifact_multipart_start(ctx, id, remote, part_count, size, part_size);
    if (!plan) co_return fail(plan.error());
    const std::string upload_id = json_str(*plan, "upload_id").value_or("");
    const Json* listed = json_arr(*plan, "parts");
    // A reply without a `parts` array is treated as an empty list, which check_plan then reports.
    const Json parts = listed ? *listed : Json::array();

    // Leaves after the start request but before check_plan, so a plan that would be refused for
    // sending can still be looked at. The key alone goes to standard output.
    if (args_has_flag(words.flags, "plan-only")) {
        if (args_has_flag(words.flags, "json")) co_return print_json_result(*plan);
        plat::print_err(fmt::format("# multipart plan: {} part(s) of <= {} MiB for '{}' (upload_id {})\n", part_count,
                                    part_size / kMiB, terminal_safe(remote), terminal_safe(upload_id)));
        co_return print_result(terminal_safe(json_str(*plan, "key").value_or("")) + "\n");
    }
    if (auto checked = check_plan(parts, part_count); !checked) co_return fail(checked.error());

    auto bytes = read_local_file(local);
    if (!bytes) co_return fail(bytes.error());
    // The plan's ranges were cut for the size read before it; a file that changed since would
    // send parts that do not add up to either version of it.
    if (bytes->size() != size)
        co_return failf("read {}: the file changed while it was uploaded ({} bytes planned, {} read)", local, size,
                        bytes->size());

    std::vector<CompletedPart> completed;
    completed.reserve(parts.size());
    // Parts are sent one at a time, and a failure returns before the completion request, so
    // completion is not asked for with a part absent.
    for (size_t i = 0; i < parts.size(); ++i) {
        const Json& entry = parts[i];
        // The number comes from the plan, or from the position when the plan has none, but the
        // byte range below depends on the position only. The plan's entries must therefore stand
        // in file order.
        const uint64_t number = json_u64(entry, "part_number").value_or(i + 1);
        // Both ends are clamped to the file's size. With 20 MiB and 8 MiB parts, the third pass (i
        // = 2) covers 16 to min(24, 20) = 20 MiB. An empty file has one part, from 0 to 0.
        const uint64_t from = std::min<uint64_t>(i * part_size, bytes->size());
        const uint64_t to = std::min<uint64_t>((i + 1) * part_size, bytes->size());
        auto put = co_await artifact_part_put(*json_str(entry, "url"), bytes->substr(from, to - from));
        if (!put)
            co_return failf("part {} PUT failed (presigned R2 data plane is prod-only; local dev has no S3 endpoint): {}",
                            number, put.error().message);
        // This reply comes from the storage URL and not from the service's byte routes, so its
        // status is judged here directly.
        if (put->status < 200 || put->status > 299) co_return failf("part {} PUT rejected by R2 (HTTP {})", number, put->status);
        completed.push_back({number, std::string(etag_unquoted(http_header_get(put->headers, "etag").value_or("")))});
    }

    // The parts become a file only with this request, so the commit has to wait for it to succeed.
    auto done = co_await artifact_multipart_complete(ctx, id, remote, upload_id, std::move(completed));
    if (!done) co_return fail(done.error());
    if (auto committed = co_await commit_if_requested(std::move(ctx), words, std::move(id)); !committed)
        co_return committed;
    co_return print_upload_result(words, *done, remote, size);
}

}  // namespace

uint64_t multipart_part_size(const std::optional<std::string>& part_size_mib) {
    const auto mib = part_size_mib ? parse_u64_decimal(*part_size_mib) : std::nullopt;
    // A count of MiB too large to hold in bytes reads like one that is not a number.
    if (!mib || *mib > UINT64_MAX / kMiB) return kDefaultPartSize;
    // The floor is applied after the conversion to bytes: "3" gives 3145728 and is raised to
    // 5242880, while "16" gives 16777216. "0" is raised as well, so the result is never zero,
    // which multipart_part_count needs for its division.
    return std::max(*mib * kMiB, kLeastPartSize);
}

uint64_t multipart_part_count(uint64_t size, uint64_t part_size) {
    if (size == 0) return 1;
    // Adding one for the remainder, instead of rounding `size` up first, cannot overflow for sizes
    // near the top of the range. `part_size` must not be zero.
    return size / part_size + (size % part_size ? 1 : 0);
}

// Returns a view into the argument, so it is valid only as long as that text; the send loop copies
// it into a string at once. Text made only of quotes gives an empty view.
std::string_view etag_unquoted(std::string_view etag) {
    while (etag.starts_with('"')) etag.remove_prefix(1);
    while (etag.ends_with('"')) etag.remove_suffix(1);
    return etag;
}

asio::awaitable<Result<void>> upload_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact upload <id> <local-file> [--path P] [--multipart] [--commit]");
    if (!id) co_return fail(id.error());
    // An absent and an empty file name become the same case, so one test covers both.
    const std::string local = second_word(words, "file").value_or("");
    if (local.empty()) co_return fail("usage: tarn artifact upload <id> <local-file> [--path P]");
    std::string remote = flag_or_default(words, "path", "");
    // Without --path, or with an empty one, the artifact path is the name file_name_of takes from
    // the local path.
    if (remote.empty()) remote = file_name_of(local);
    if (args_has_flag(words.flags, "multipart"))
        co_return co_await multipart_upload(std::move(ctx), words, std::move(*id), local, std::move(remote));
    co_return co_await plain_upload(std::move(ctx), words, std::move(*id), local, std::move(remote));
}

asio::awaitable<Result<void>> download_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact download <id> <path> [--output F] [--version V] [--presigned]");
    if (!id) co_return fail(id.error());
    const auto path = second_word(words, "path");
    if (!path) co_return fail("usage: tarn artifact download <id> <path> [--output F]");
    const std::string version = flag_or_default(words, "version", "");

    if (args_has_flag(words.flags, "presigned")) {
        // Built as a named value: g++ 12 frees a braced temporary handed to a coroutine twice.
        PresignRequest request{*id, *path, "GET", std::nullopt, version, expires_in_flag(words)};
        // This branch fetches no contents: it asks for a URL, prints it and returns, so --output
        // has no effect with --presigned.
        auto reply = co_await artifact_presign(std::move(ctx), std::move(request));
        if (!reply) co_return fail(reply.error());
        if (args_has_flag(words.flags, "json")) co_return print_json_result(*reply);
        co_return print_result(terminal_safe(json_str(*reply, "url").value_or("")) + "\n");
    }

    auto reply = co_await artifact_file_get(std::move(ctx), std::move(*id), *path, version);
    if (!reply) co_return fail(reply.error());
    // Checked before any output, so that the body of a refusal does not end up in the target file
    // or the pipe.
    if (auto refused = byte_route_refusal(*reply, "download", "download failed")) co_return fail(*refused);
    const std::string output = flag_or_default(words, "output", "");
    if (output.empty()) {
        // The file's bytes exactly, binary included: this is what `> file` and `| cmp` read.
        if (auto written = plat::write_standard_output(reply->body); !written)
            co_return failf("write stdout: {}", written.error().message);
        co_return Result<void>{};
    }
    if (auto written = replace_file(output, reply->body); !written) co_return failf("write {}: {}", output, written.error().message);
    // The note goes to standard error, so standard output stays empty when the contents went to a
    // file.
    plat::print_err(fmt::format("# wrote {} bytes to {}\n", reply->body.size(), output));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> rm_file_verb(ArtifactContext ctx, ParsedWords words) {
    constexpr std::string_view kUsage = "usage: tarn artifact rm-file <id> <path>";
    auto id = artifact_id_arg(words, 1, kUsage);
    if (!id) co_return fail(id.error());
    const auto path = second_word(words, "path");
    if (!path) co_return fail(std::string(kUsage));
    auto reply = co_await artifact_file_delete(std::move(ctx), std::move(*id), *path);
    if (!reply) co_return fail(reply.error());
    if (auto refused = byte_route_refusal(*reply, "rm-file", "remove failed")) co_return fail(*refused);
    // A reply whose body is not JSON is handed on as null here, and the removal still counts as
    // done.
    if (args_has_flag(words.flags, "json")) co_return print_json_result(reply_json(*reply));
    // The staged wording is this client's, whatever mode the artifact is in.
    co_return print_result(fmt::format("removed {} (staged — `commit` to apply)\n", terminal_safe(*path)));
}

asio::awaitable<Result<void>> presign_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1,
                              "usage: tarn artifact presign <id> <path> [--method GET|PUT] [--size BYTES] [--expires-in S]");
    if (!id) co_return fail(id.error());
    const auto path = second_word(words, "path");
    if (!path) co_return fail("usage: tarn artifact presign <id> <path> [--method GET|PUT]");
    const std::string method = flag_or_default(words, "method", "GET");
    const auto size_text = args_value_of(words.flags, "size");
    // A size that is not a number reads as absent: a PUT is then refused below, while other
    // methods go out without `size`.
    const auto size = size_text ? parse_u64_decimal(*size_text) : std::nullopt;
    // Compared in lower case to match artifact_presign, which takes "put", "Put" and "PUT" alike
    // as PUT. The test runs before the request, so a PUT without a size is not sent at all.
    if (to_lower_ascii(method) == "put" && !size)
        co_return fail("presign --method PUT needs --size <bytes>: the size is reserved against the workspace quota and "
                       "signed into the URL as content-length");
    // The request carries the method upper-cased (artifact_presign writes it so).
    PresignRequest request{*id, *path, method, size, flag_or_default(words, "version", ""), expires_in_flag(words)};
    auto reply = co_await artifact_presign(std::move(ctx), std::move(request));
    if (!reply) co_return fail(reply.error());
    if (args_has_flag(words.flags, "json")) co_return print_json_result(*reply);
    // The details go to standard error and the URL alone to standard output, ready to be captured.
    // If the reply lacks these members, the typed method and 0 seconds are shown.
    plat::print_err(fmt::format("# presigned {} URL for '{}' (expires in {}s) — prod R2 data plane\n",
                                terminal_safe(json_str(*reply, "method").value_or(method)), terminal_safe(*path),
                                json_u64(*reply, "expires_in").value_or(0)));
    co_return print_result(terminal_safe(json_str(*reply, "url").value_or("")) + "\n");
}

asio::awaitable<Result<void>> zip_verb(ArtifactContext ctx, ParsedWords words) {
    auto id = artifact_id_arg(words, 1, "usage: tarn artifact zip <id> [--output F] [--version V] [--paths a,b]");
    if (!id) co_return fail(id.error());
    std::string output = flag_or_default(words, "output", "");
    // An id of "abc" gives "abc.zip", a relative path. The flag counts as absent when it is empty.
    if (output.empty()) output = *id + ".zip";
    auto reply = co_await artifact_zip(std::move(ctx), *id, flag_or_default(words, "version", ""), flag_values(words, "paths"));
    if (!reply) co_return fail(reply.error());
    if (auto refused = byte_route_refusal(*reply, "zip", "zip failed")) co_return fail(*refused);
    // Reached only with an accepted status, so a refused request leaves an earlier archive under
    // that name untouched.
    if (auto written = replace_file(output, reply->body); !written) co_return failf("write {}: {}", output, written.error().message);
    if (args_has_flag(words.flags, "json")) {
        // The reply's body is the archive itself, so the JSON result is put together here from the
        // output path and the byte count.
        Json out = Json::object();
        out["output"] = output;
        out["bytes"] = reply->body.size();
        co_return print_json_result(out);
    }
    co_return print_result(fmt::format("wrote {} bytes to {}\n", reply->body.size(), output));
}

}  // namespace tarn::collection
