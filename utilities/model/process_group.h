// Named groups of per-process rules and of tips, shared by the catalogue, the
// games and the engine's start message. Namespace `model`.
#pragma once

#include <string>
#include <vector>

#include "utilities/model/process_acc_info.h"
#include "utilities/util/json.h"

namespace model {

// A named set of per-process rules ("dns_resolve_process" is looked for by
// the engine).
struct ProcessGroup {
    std::string name;
    std::vector<ProcessAccInfo> process_info;

    ProcessGroup() = default;
    ProcessGroup(const ProcessGroup&) = default;
    ProcessGroup& operator=(const ProcessGroup&) = default;
    // Moving leaves the source with an empty name and an empty list.
    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&& other) noexcept;
    bool operator==(const ProcessGroup&) const = default;
};

// One tip: "download" and "tutorial" kinds have icons of their own, any other
// kind is shown as a site link.
struct TipInfo {
    std::string type;
    std::string name;
    std::string info;
    bool operator==(const TipInfo&) const = default;
};

// A named set of tips.
struct AccTip {
    std::string name;
    std::vector<TipInfo> tip_info;

    AccTip() = default;
    AccTip(const AccTip&) = default;
    AccTip& operator=(const AccTip&) = default;
    // Moving leaves the source with an empty name and an empty list.
    AccTip(AccTip&& other) noexcept;
    AccTip& operator=(AccTip&& other) noexcept;
    bool operator==(const AccTip&) const = default;
};

void from_json(const util::Json& j, ProcessGroup& rec);
void from_json(const util::Json& j, TipInfo& rec);
void from_json(const util::Json& j, AccTip& rec);

void to_json(util::Json& j, const ProcessGroup& rec);
void to_json(util::Json& j, const TipInfo& rec);
void to_json(util::Json& j, const AccTip& rec);

}  // namespace model
