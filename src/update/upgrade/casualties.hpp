// What restarting the daemon takes down: every descendant of the outgoing daemon (agents and the
// jobs they ran), attributed to the agent session whose claim holds it or its nearest ancestor.
// The upgrade warns with it before anything stops, reports after the swap what the outgoing
// daemon's own shutdown achieved (the drain), and once the new build is live stops whatever the
// old one left running, with a notice in each process's output file. Nothing here refuses.
//
// Pids are remembered with their start time: minutes pass between listing a victim and stopping
// it, and a pid handed out again in between belongs to someone else and is never signalled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/proctable.hpp"
#include "update/upgrade/swapops.hpp"

namespace tarn::update {

struct CasualtyMap {
    std::vector<int32_t> victims;
    std::map<std::string, std::vector<int32_t>> by_session;
    std::vector<int32_t> unclaimed;
    // The regular files each victim writes its standard output and error to.
    std::map<int32_t, std::vector<std::filesystem::path>> output_files;
    std::map<int32_t, plat::ProcessIdentity> identities;
};

// The regular files on a process's descriptors 1 and 2 (one entry when both name the same file).
std::vector<std::filesystem::path> process_output_files(int32_t pid);

// The map from one process table: victims are the descendants of `daemon_pid` except `self`, its
// ancestors and its descendants; each is attributed through the first pid of itself and its
// ancestors that holds a claim (claims in their sorted order). Identities and output files are not
// filled here.
CasualtyMap casualty_map_from(int32_t daemon_pid, int32_t self, const std::vector<ProcessEdge>& table,
                              const std::vector<session::Claim>& claims);
// The map of the daemon answering `endpoint` (empty when none answers), with identities and files.
boost::asio::awaitable<CasualtyMap> casualty_map_build(std::filesystem::path endpoint, std::filesystem::path home);

// The warning lines: the own session's first (`own_session` = TARNKIT_SESSION_ID), then the other
// sessions in id order, then the unclaimed victims.
std::vector<std::string> casualty_warnings(const CasualtyMap& map, std::string_view own_session);

// After the swap: the outgoing daemon's shutdown and who continues. Written to standard error.
boost::asio::awaitable<void> drain_report(const CasualtyMap& map, std::filesystem::path install_target,
                                          std::filesystem::path home);

// After a live verdict: the victims still alive (the same processes) get the stop notice in their
// output files and are stopped; the pids that survived even SIGKILL.
boost::asio::awaitable<std::vector<int32_t>> leftovers_stop(const CasualtyMap& map, std::string_view target_version,
                                                            std::string_view target_commit);

}  // namespace tarn::update
