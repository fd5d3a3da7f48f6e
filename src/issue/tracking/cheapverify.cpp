#include "issue/tracking/cheapverify.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace tarn::issue {

namespace {

// A program and the arguments that would make it write, run something or never end. An argument
// is refused when it equals one of these or begins with one ("--output=x").
struct ReadOnlyProgram {
    std::string_view name;
    std::vector<std::string_view> refused;
    std::string_view refused_short = "";  // letters refused inside a cluster of short options
};

const std::vector<ReadOnlyProgram>& read_only_programs() {
    static const std::vector<ReadOnlyProgram> programs = {
        {"true", {}},      {"false", {}},    {"test", {}},      {"[", {}},         {"echo", {}},
        {"printf", {}},    {"cat", {}},      {"head", {}},      {"wc", {}},        {"ls", {}},
        {"grep", {}},      {"egrep", {}},    {"fgrep", {}},     {"cmp", {}},       {"diff", {}},
        {"stat", {}},      {"basename", {}}, {"dirname", {}},   {"realpath", {}},  {"readlink", {}},
        {"pwd", {}},       {"cut", {}},      {"tr", {}},        {"comm", {}},      {"jq", {}},
        {"cd", {}},        {"nl", {}},       {"rev", {}},       {"expr", {}},      {"md5sum", {}},
        {"sha1sum", {}},   {"sha256sum", {}},
        {"tail", {"--follow", "--retry"}, "fF"},
        {"rg", {"--pre", "--search-zip"}, "z"},
        {"find", {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fls"}},
        {"git", {"--output", "--ext-diff", "--textconv", "--open-files-in-pager", "-O", "--exec", "--upload-pack",
                 "--receive-pack"}},
    };
    return programs;
}

// Git subcommands that only read the repository. A git alias can never take one of these names,
// and git's own options before the subcommand (`-c`, `-C`, `--git-dir`, `--exec-path`) are refused.
constexpr std::array kGitReads = {"log",       "show",      "diff",       "grep",      "status",    "rev-parse",
                                  "rev-list",  "merge-base", "cat-file",  "ls-files",  "ls-tree",   "for-each-ref",
                                  "describe",  "blame",     "shortlog",   "name-rev",  "show-ref",  "diff-tree",
                                  "diff-index", "diff-files"};

std::string backquoted(std::string_view what) { return fmt::format("`{}`", what); }

struct Split {
    std::vector<std::vector<std::string>> commands;  // the words of each simple command, quotes removed
    std::optional<std::string> refused;
};

// The command line cut into simple commands at `;`, `|`, `||`, `&&` and line ends, each word as
// the shell would pass it. Everything that would make a word other than what is written (an
// expansion, a substitution, a glob) or send output elsewhere (a redirection) refuses the line.
Split split_commands(std::string_view c) {
    Split out;
    std::vector<std::string> cur;
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) cur.push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    auto end_command = [&] {
        end_word();
        out.commands.push_back(std::move(cur));
        cur.clear();
    };
    auto refuse = [&](std::string_view what) {
        out.refused = backquoted(what);
        return out;
    };
    auto dollar = [&](size_t i) { return i + 1 < c.size() && c[i + 1] == '(' ? "$(" : "$"; };
    for (size_t i = 0; i < c.size(); ++i) {
        const char ch = c[i];
        if (ch == ' ' || ch == '\t') {
            end_word();
        } else if (ch == '\n' || ch == ';') {
            end_command();
        } else if (ch == '|') {
            if (i + 1 < c.size() && c[i + 1] == '|') ++i;
            end_command();
        } else if (ch == '&') {
            if (i + 1 >= c.size() || c[i + 1] != '&') return refuse("&");
            ++i;
            end_command();
        } else if (ch == '\'') {
            const size_t close = c.find('\'', i + 1);
            if (close == std::string_view::npos) return refuse("'");
            word.append(c.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
        } else if (ch == '"') {
            size_t j = i + 1;
            for (; j < c.size() && c[j] != '"'; ++j) {
                const char d = c[j];
                if (d == '$') return refuse(dollar(j));
                if (d == '`') return refuse("`");
                if (d == '\\' && j + 1 < c.size() && std::string_view("$`\"\\").find(c[j + 1]) != std::string_view::npos)
                    ++j;
                word.push_back(c[j]);
            }
            if (j >= c.size()) return refuse("\"");
            in_word = true;
            i = j;
        } else if (ch == '\\') {
            if (i + 1 < c.size()) {
                if (c[i + 1] != '\n') word.push_back(c[i + 1]), in_word = true;
                ++i;
            }
        } else if (ch == '$') {
            return refuse(dollar(i));
        } else if (ch == '[' && !in_word && (i + 1 == c.size() || c[i + 1] == ' ' || c[i + 1] == '\t')) {
            word = "[";
            in_word = true;
        } else if (std::string_view("`<>*?[(){}#").find(ch) != std::string_view::npos) {
            return refuse(std::string_view(&c[i], 1));
        } else {
            word.push_back(ch);
            in_word = true;
        }
    }
    end_command();
    return out;
}

bool arg_refused(const ReadOnlyProgram& p, std::string_view arg) {
    for (std::string_view r : p.refused)
        if (arg.starts_with(r)) return true;
    if (!p.refused_short.empty() && arg.size() > 1 && arg[0] == '-' && arg[1] != '-')
        return arg.find_first_of(p.refused_short) != std::string_view::npos;
    return false;
}

std::optional<std::string> command_refusal(std::vector<std::string> words) {
    if (!words.empty() && words.front() == "!") words.erase(words.begin());
    if (words.empty()) return std::nullopt;
    const std::string& program = words.front();
    const auto& programs = read_only_programs();
    auto known = std::ranges::find(programs, program, &ReadOnlyProgram::name);
    if (known == programs.end()) return backquoted(program);
    size_t first_arg = 1;
    if (program == "git") {
        if (words.size() < 2) return backquoted("git");
        if (std::ranges::find(kGitReads, words[1]) == kGitReads.end()) return backquoted("git " + words[1]);
        first_arg = 2;
    }
    for (size_t i = first_arg; i < words.size(); ++i)
        if (arg_refused(*known, words[i])) return backquoted(program + " " + words[i]);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> verify_cmd_not_read_only(std::string_view command) {
    const Split split = split_commands(command);
    if (split.refused) return split.refused;
    for (const auto& words : split.commands)
        if (auto refusal = command_refusal(words)) return refusal;
    return std::nullopt;
}

}  // namespace tarn::issue
