// The hosting settings of this computer, `host/config.json` in the state directory: whether it
// offers machines to others, how tenants are provisioned, whom it is shared with, the account
// mappings, label, idle-stop time, model egress policy and container access. Also the rule that
// decides who may create a machine here, and the strict JSON reading both host files share.
//
// Reading never fails: a missing file gives the defaults, an unreadable one the defaults plus a
// status that says so, and the file is left as it is. Writing replaces the file atomically under
// its write lock, and refuses to replace a file that is there but cannot be read, so a change of
// one setting never buries the settings someone chose. Readers take no lock. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/egress.hpp"

namespace tarn::hosting {

// ---- Strict reading of the host's files -------------------------------------------------------

// Parses a whole JSON text, only white space after the value. Unlike `json_parse`, which keeps the
// last of two equal keys, a member given twice in any object is an error ("duplicate field …"),
// so a hand-edited file never means something other than what its reader sees.
Result<Json> host_json_parse(std::string_view text);

// The members of one record read by name from an object (unknown members ignored) or by position
// from the array form of the same record (at most one value per member). `names` are the members
// in their written order.
class HostFields {
public:
    static Result<HostFields> of(const Json& value, std::span<const std::string_view> names);
    // The member's value, or nullptr when it is absent.
    const Json* at(std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, const Json*>> found_;
};

// Typed members: an absent member gives nothing; one of another type is an error naming it. A JSON
// null reads as absent only for the optional texts.
Result<std::optional<bool>> host_field_bool(const HostFields& f, std::string_view name);
Result<std::optional<uint64_t>> host_field_u64(const HostFields& f, std::string_view name);
Result<std::optional<std::string>> host_field_text(const HostFields& f, std::string_view name);
Result<std::optional<std::string>> host_field_optional_text(const HostFields& f, std::string_view name);
// A required member: the error "missing field `name`" when absent.
Result<const Json*> host_field_required(const HostFields& f, std::string_view name);

// How a read of one of the host's files went. `message` is "<path>: <error>" when unreadable.
struct HostFileStatus {
    enum class Kind : uint8_t { Loaded, Missing, Unreadable };
    Kind kind = Kind::Missing;
    std::string message;
    std::string error;  // the reason alone, without the path

    bool operator==(const HostFileStatus&) const = default;
};

// The largest host file read; a longer one is unreadable. Far above anything the host writes.
inline constexpr size_t kHostFileMaxBytes = 16u << 20;

// Reads one of the host's files: the text, or nothing with Missing or Unreadable. Regular files
// only, without following a link at the name, bounded by kHostFileMaxBytes.
std::optional<std::string> host_file_read(const std::filesystem::path& path, HostFileStatus& status);

// The refusal to write over a file that is present but cannot be read.
std::string host_file_overwrite_refusal(const std::filesystem::path& path, const HostFileStatus& status);

// Writes the bytes as the file at `path`: a temporary in the same directory, flushed and renamed
// over it, the directory created owner-only when missing. The caller holds the file's write lock.
Result<void> host_file_replace(const std::filesystem::path& path, std::string_view bytes);

// ---- The configuration record -----------------------------------------------------------------

enum class HostProvider : uint8_t { OsUser, External, Container };

// "os-user", "external" or "container".
std::string_view host_provider_word(HostProvider provider);
// The provider named exactly by one of the three words.
Result<HostProvider> parse_host_provider(std::string_view word);
// The egress policy named exactly by "open", "gated" or "local-only".
Result<mesh::EgressPolicy> parse_host_egress(std::string_view word);

struct HostConfig {
    bool enabled = false;
    HostProvider provider = HostProvider::OsUser;
    std::optional<std::string> org;
    // Mesh user id → existing account; std::string orders byte by byte, the order written.
    std::map<std::string, std::string> mappings;
    std::optional<std::string> label;
    uint64_t idle_timeout_sec = 0;  // 0: idle-stop is off
    mesh::EgressPolicy egress = mesh::EgressPolicy::Open;
    bool containers = false;

    bool operator==(const HostConfig&) const = default;
};

struct HostConfigRecord {
    HostConfig config;  // every default unless Loaded
    HostFileStatus status;
};

// `<state_dir>/host`, `<state_dir>/host/config.json`.
std::filesystem::path host_dir(const std::filesystem::path& state_dir);
std::filesystem::path host_config_path(const std::filesystem::path& state_dir);

// The record from its JSON text, object or array form; the error is the reader's.
Result<HostConfig> parse_host_config(std::string_view text);
// The members in their order, `org` and `label` only when present.
Json host_config_to_json(const HostConfig& config);

// Reads the file afresh with its load status.
HostConfigRecord host_config_record(const std::filesystem::path& state_dir);
// The same, the record alone.
HostConfig load_host_config(const std::filesystem::path& state_dir);

// Writes the whole record: two-space pretty JSON and a newline, replaced atomically under the
// file's write lock. Refused, with nothing written, when the file there cannot be read.
Result<void> host_config_json(const std::filesystem::path& state_dir, const HostConfig& config);

// One change of the settings: under the file's write lock the record is read, `change` edits it
// and the result is written; two changes at once both land. Refused when the file is there but
// cannot be read; an error of `change` is returned and nothing is written.
using HostConfigChange = std::function<Result<void>(HostConfig&)>;
Result<void> host_config_update(const std::filesystem::path& state_dir, const HostConfigChange& change);

// ---- Sharing and admission --------------------------------------------------------------------

// Trimmed, leading at-signs stripped, trimmed again, ASCII lower-cased; nothing when empty.
std::optional<std::string> normalize_org_slug(std::string_view text);
// The organization the host is shared with: `org` normalised.
std::optional<std::string> host_org(const HostConfig& config);
bool host_is_unshared(const HostConfig& config);

// Whether `caller` may create a machine on this host: nothing when admitted, else the refusal.
// `attested_orgs` is nothing when the call carried no attestation at all (an empty list is an
// attestation of no membership). `owner` is the host owner's mesh user id when known.
std::optional<std::string> enrollment_admission(const HostConfig& config, const std::optional<std::string>& caller,
                                                const std::optional<std::vector<std::string>>& attested_orgs,
                                                const std::optional<std::string>& owner);

// The line reports print about where the settings came from: nothing when they were loaded.
std::optional<std::string> config_status_line(const HostFileStatus& status);
// "not shared with any organization — …" or "shared with the <org> organization (<n> account mapping(s))".
std::string sharing_line(const HostConfig& config);

}  // namespace tarn::hosting
