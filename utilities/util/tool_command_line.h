// The command line of a tool kept for use by hand (the labs, the local
// services, the screen and data-file tools, render_wnd): the options it
// knows, each with or without a value, and its operands. "--help" and "-h"
// print the usage on standard output; an option the tool does not know, or
// one whose value is missing, is refused on standard error with the usage.
// Either way the tool ends before it does anything: parse says with which
// status. Header only: some of the tools link nothing of the system.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace util {

class ToolCommandLine {
public:
    struct Option {
        std::string name;  // "--name"
        bool takes_value = false;
    };

    // usage: the usage text as printed ("usage: NAME ..."; may hold several
    // lines). refused_status: the tool's exit status for a refused command
    // line.
    ToolCommandLine(std::string name, std::string usage, std::vector<Option> options,
                    int refused_status = 2)
        : name_(std::move(name)),
          usage_(std::move(usage)),
          options_(std::move(options)),
          refused_status_(refused_status) {}

    // Reads argv[1] on; after "--" every word is an operand, "-" alone is
    // one. -1 when the tool goes on; else the status to end with: 0 after
    // the usage was asked for, the refused status after a refusal (both
    // printed here).
    int parse(int argc, char** argv) {
        bool options_end = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
                operands_.push_back(arg);
                continue;
            }
            if (arg == "--") {
                options_end = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                std::fprintf(stdout, "%s\n", usage_.c_str());
                std::fflush(stdout);
                return 0;
            }
            const Option* known = nullptr;
            for (const Option& o : options_)
                if (o.name == arg)
                    known = &o;
            if (known == nullptr)
                return refuse("unknown option " + arg);
            if (!known->takes_value) {
                given_.emplace_back(arg, std::string());
                continue;
            }
            if (i + 1 >= argc)
                return refuse(arg + " takes a value");
            given_.emplace_back(arg, argv[++i]);
        }
        return -1;
    }

    // Refuses the command line for why (a wrong number of operands, a value
    // the tool cannot take): printed with the usage; the refused status.
    int refuse(const std::string& why) const {
        std::fprintf(stderr, "%s: %s\n%s\n", name_.c_str(), why.c_str(), usage_.c_str());
        return refused_status_;
    }

    bool given(const std::string& name) const {
        for (const auto& [option, value] : given_)
            if (option == name)
                return true;
        return false;
    }
    // The option's last value; fallback when it was not given.
    std::string value(const std::string& name, const std::string& fallback = "") const {
        std::string found = fallback;
        for (const auto& [option, value] : given_)
            if (option == name)
                found = value;
        return found;
    }
    // Every value of an option that may be given several times, in order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [option, value] : given_)
            if (option == name)
                found.push_back(value);
        return found;
    }
    const std::vector<std::string>& operands() const { return operands_; }

private:
    std::string name_, usage_;
    std::vector<Option> options_;
    int refused_status_;
    std::vector<std::pair<std::string, std::string>> given_;
    std::vector<std::string> operands_;
};

}  // namespace util
