// Starting the program when the user signs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<program file name>.desktop) whose Exec line
// starts the program's full path.
#pragma once

#include <string>

namespace core {

class AutoStartMgr {
public:
    static AutoStartMgr& instance();

    // program_path: the program's full path ("" = /proc/self/exe). When it
    // cannot be read both texts stay empty and every operation gives false.
    explicit AutoStartMgr(const std::string& program_path = "");

    // Writes the entry (atomically); true when written.
    bool set_auto_start();
    // Deletes the entry; false when there was none or it could not be deleted.
    bool remove_auto_start();
    // True only when the entry exists, is not hidden and its Exec line starts
    // exactly full_path (case-sensitive) with no arguments.
    bool is_auto_start() const;

    // The entry's path; "" when the configuration folder is unknown.
    std::string entry_path() const;

    std::string file_name;
    std::string full_path;
};

// The Exec value for one program path (quoted as the desktop entry format
// asks) and back; exec_to_path gives false when the value is not exactly one
// quoted or plain argument.
std::string path_to_exec(const std::string& path);
bool exec_to_path(const std::string& exec, std::string* path);

}  // namespace core
