// What a collection tells its authors and its editors: the guidelines and the post schema kept
// in its config (read, or replaced whole), and the status view counted over the latest listing
// page. A replacement starts from the record as stored and sends back every other member.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// The counts of `status`, from the listing reply and the collection's config.
struct CollectionStatus {
    std::optional<uint64_t> published, submitted, withdrawn;
    uint64_t comments = 0;
    uint64_t sampled_over = 0;
    std::vector<std::pair<std::string, uint64_t>> authors;  // by name, byte order
    bool has_guidelines = false;
    bool has_schema = false;

    uint64_t total() const { return published.value_or(0) + submitted.value_or(0) + withdrawn.value_or(0); }
    bool is_sample() const { return sampled_over < total(); }
};

CollectionStatus collection_status_of(const Json& listing, const Json& config);
Json status_json(std::string_view address, const CollectionStatus& s);
// `address` and `subject` already escaped.
std::string status_view(std::string_view address, std::string_view subject, const CollectionStatus& s);

boost::asio::awaitable<Result<void>> collection_guidelines(const ParsedWords& args);
boost::asio::awaitable<Result<void>> collection_schema_cmd(const ParsedWords& args);
boost::asio::awaitable<Result<void>> collection_status(const ParsedWords& args);

}  // namespace tarn::collection
