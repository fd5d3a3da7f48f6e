// `tarn release`: the publisher's side of the release plane. It makes key pairs, signs catalogs
// into envelopes, mints emergency directives, and checks published documents exactly as a machine
// of this build would (with the keys this build pins). It talks to nothing but files and the
// sources it is told to read, and every refusal leaves no file behind. Runs once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/encoding.hpp"
#include "base/result.hpp"

namespace tarn::update {

// The family's help page.
std::string_view release_help();

// Runs `tarn release` with the words after `release`.
boost::asio::awaitable<Result<void>> release_command(std::vector<std::string> words);

// A parsed flag's value; a flag that is absent or was given an empty value is nothing.
std::optional<std::string> flag_str(const FlagMap& flags, std::string_view name);

// The private key of a key file: its raw 83-byte PKCS#8 document, or that document as standard
// base64 text (white space around it ignored). Errors: the file system's, "{path} is neither pkcs8
// bytes nor base64 pkcs8", "{path} is not a usable ed25519 private key: {why}".
Result<Bytes> load_release_signing_key(const std::string& path);

}  // namespace tarn::update
